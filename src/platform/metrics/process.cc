// process_* metrics from /proc/self, read at each exposition.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/metrics.h"

namespace zorvik::metrics {
namespace {

// One reading of the process's stat line, converted to seconds and bytes.
struct Stat {
  double cpu_seconds = 0;
  double start_seconds_since_boot = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  // Set only once the last field needed has been read; the collectors write no sample without it.
  bool ok = false;
};

Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after it start behind its last ')'.
  size_t close = text.rfind(')');
  // Also covers a file that couldn't be opened, as the text is then empty.
  if (close == std::string::npos) return s;
  // Skips the parenthesis and the blank after it, so the first word read is field 3, as the loop's
  // numbering requires.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Field 3 is the first after the name; utime 14, stime 15, starttime 22,
  // vsize 23, rss 24 (pages).
  for (int n = 3; n <= 24 && rest >> field; ++n) {
    // User and system time add up: at 100 ticks a second, 150 and 50 ticks give 2 seconds.
    if (n == 14 || n == 15) s.cpu_seconds += std::stod(field) / ticks;
    if (n == 22) s.start_seconds_since_boot = std::stod(field) / ticks;
    if (n == 23) s.virtual_bytes = std::stod(field);
    // A line that ends early never gets here, so ok stays false.
    if (n == 24) {
      s.resident_bytes = std::stod(field) * page;
      s.ok = true;
    }
  }
  return s;
}

// Takes the boot time, in seconds since the epoch, from the "btime" line of /proc/stat; 0 if there
// is none.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

// Each collector reads /proc afresh, so values in one exposition come from slightly different
// moments. When a read fails, the family's HELP and TYPE lines still appear, but without a sample.
void AddProcessMetrics(Registry& registry) {
  registry.AddCollector("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter,
                        [](SampleSinkIf& sink) {
                          Stat s = ReadStat();
                          if (s.ok) sink.Add({}, s.cpu_seconds);
                        });
  registry.AddCollector("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                        [](SampleSinkIf& sink) {
                          Stat s = ReadStat();
                          if (s.ok) sink.Add({}, s.resident_bytes);
                        });
  registry.AddCollector("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                        [](SampleSinkIf& sink) {
                          Stat s = ReadStat();
                          if (s.ok) sink.Add({}, s.virtual_bytes);
                        });
  registry.AddCollector("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                        [](SampleSinkIf& sink) { sink.Add({}, OpenFds()); });
  registry.AddCollector("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
                        [](SampleSinkIf& sink) {
                          // rlim_cur is the soft limit, the one the kernel enforces.
                          rlimit r{};
                          if (getrlimit(RLIMIT_NOFILE, &r) == 0) sink.Add({}, static_cast<double>(r.rlim_cur));
                        });
  // Fixed for the life of the process: read once.
  Stat s = ReadStat();
  // The stat line counts from boot, so the boot time is added: boot at 1000 and 5000 ticks at 100
  // a second give 1050.
  const double start = BootTime() + s.start_seconds_since_boot;
  registry.AddCollector("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        Type::kGauge, [start](SampleSinkIf& sink) { sink.Add({}, start); });
}

}  // namespace zorvik::metrics
