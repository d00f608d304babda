#include "platform/log/log.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvik::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

SinkIf* g_sink = nullptr;             // guarded by Mu()
std::atomic<bool> g_sink_set{false};  // whether g_sink is set, read without Mu()

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Line(Severity severity, const char* file, int line, std::string_view message) {
  std::string out = Header(severity, file, line);
  out.append(message);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void Emit(std::string_view text) {
  if (g_sink != nullptr) {
    g_sink->Write(text);
  } else {
    WriteAll(STDOUT_FILENO, text);
  }
}

// Stack traces of the other threads: each is asked through a signal to write
// its own frames while the fatal thread waits.
std::atomic<int> g_dump_done{0};

void DumpHandler(int) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char head[64];
  int len = std::snprintf(head, sizeof head, "\nthread %ld:\n", static_cast<long>(syscall(SYS_gettid)));
  WriteAll(STDOUT_FILENO, std::string_view(head, static_cast<size_t>(len)));
  backtrace_symbols_fd(frames, n, STDOUT_FILENO);
  g_dump_done.fetch_add(1);
}

void DumpAllThreads() {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  {
    void* frames[64];
    int n = backtrace(frames, 64);
    char head[64];
    int len = std::snprintf(head, sizeof head, "\nthread %ld [fatal]:\n", static_cast<long>(self));
    WriteAll(STDOUT_FILENO, std::string_view(head, static_cast<size_t>(len)));
    backtrace_symbols_fd(frames, n, STDOUT_FILENO);
  }
  struct sigaction sa {};
  sa.sa_handler = DumpHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGURG, &sa, nullptr);
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    if (tid == self) continue;
    int before = g_dump_done.load();
    if (syscall(SYS_tgkill, getpid(), tid, SIGURG) != 0) continue;
    // Bounded wait: a thread blocked with the signal masked must not hang the exit.
    for (int i = 0; i < 200 && g_dump_done.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  closedir(dir);
}

// backtrace() loads its unwinder on first use; do that before a signal
// handler ever needs it.
[[maybe_unused]] const bool g_primed = [] {
  void* frames[2];
  backtrace(frames, 2);
  return true;
}();

}  // namespace

void AppendHeader(std::string* out, Severity severity, std::string_view file, int line) {
  static const char kLetters[] = {'I', 'W', 'E', 'F'};
  // The process never forks, so its id is rendered once: right-aligned in
  // seven characters and followed by a blank.
  // Never destroyed, for threads that still log while the process exits.
  static const std::string& pid_field = *new std::string([] {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, static_cast<long>(getpid()));
    std::string_view d(digits, static_cast<size_t>(r.ptr - digits));
    std::string field(d.size() < 7 ? 7 - d.size() : 0, ' ');
    field.append(d);
    field += ' ';
    return field;
  }());
  // Date and time of day change once a second; keep the last rendering per thread.
  thread_local time_t cached_sec = -1;
  thread_local char cached_time[16];  // "mmdd hh:mm:ss."
  timeval tv{};
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != cached_sec) {
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    const int parts[] = {(t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100};
    static const char kSeparators[] = {'\0', ' ', ':', ':', '.'};
    char* p = cached_time;
    for (int k = 0; k < 5; ++k) {
      *p++ = static_cast<char>('0' + parts[k] / 10);
      *p++ = static_cast<char>('0' + parts[k] % 10);
      if (kSeparators[k] != '\0') *p++ = kSeparators[k];
    }
    // p - cached_time == 14
    cached_sec = tv.tv_sec;
  }
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);

  char fixed[22];  // letter, "mmdd hh:mm:ss.", six digits of microseconds, blank
  fixed[0] = kLetters[static_cast<int>(severity)];
  std::memcpy(fixed + 1, cached_time, 14);
  long usec = static_cast<long>(tv.tv_usec);
  for (int i = 20; i >= 15; --i, usec /= 10) fixed[i] = static_cast<char>('0' + usec % 10);
  fixed[21] = ' ';
  out->append(fixed, sizeof fixed);
  out->append(pid_field);
  out->append(file);
  out->push_back(':');
  char digits[16];
  out->append(digits, std::to_chars(digits, digits + sizeof digits, line).ptr);
  out->append("] ", 2);
}

std::string Header(Severity severity, std::string_view file, int line) {
  std::string out;
  AppendHeader(&out, severity, file, line);
  return out;
}

namespace {

// The line being written by this thread: header, message and newline go into
// one buffer that is handed to one write(2), without further copies.
std::string& LineBuffer() {
  thread_local std::string buffer;
  return buffer;
}

constexpr size_t kBatchBytes = 64 << 10;

// The lines a thread's open batches hold. `mu` is taken only for a moment,
// never while waiting for Mu(), so that a FATAL line (which holds Mu()) can
// always take what every thread holds.
struct Held {
  std::mutex mu;
  std::string text;   // guarded by mu
  std::string spare;  // the owner's: lines on their way out
  int depth = 0;      // the owner's: batches open

  Held();
  ~Held();
};

std::mutex& AllHeldMu() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: a thread still running when the process exits ends its
// Held after static destructors have run.
std::vector<Held*>& AllHeld() {
  static auto* all = new std::vector<Held*>;
  return *all;
}

void Flush(Held& held) {
  {
    std::lock_guard lock(held.mu);
    if (held.text.empty()) return;
    held.text.swap(held.spare);
  }
  {
    std::lock_guard lock(Mu());
    Emit(held.spare);
  }
  held.spare.clear();
  if (held.spare.capacity() > 2 * kBatchBytes) std::string().swap(held.spare);
}

Held::Held() {
  std::lock_guard lock(AllHeldMu());
  AllHeld().push_back(this);
}

Held::~Held() {
  Flush(*this);
  std::lock_guard lock(AllHeldMu());
  std::erase(AllHeld(), this);
}

Held& ThisThreadHeld() {
  thread_local Held held;
  return held;
}

void FinishAndEmit(std::string& buf) {
  if (buf.empty() || buf.back() != '\n') buf += '\n';
  Held& held = ThisThreadHeld();
  if (held.depth > 0 && !g_sink_set.load(std::memory_order_relaxed)) {
    bool full;
    {
      std::lock_guard lock(held.mu);
      held.text.append(buf);
      full = held.text.size() >= kBatchBytes;
    }
    if (full) Flush(held);
  } else {
    std::lock_guard<std::mutex> lock(Mu());
    Emit(buf);
  }
  // A rare huge line (a long configuration echo) should not pin its buffer.
  constexpr size_t kKeep = 16 << 10;
  if (buf.capacity() > kKeep) std::string().swap(buf);
}

// Under Mu(), which the caller keeps until the process ends.
void EmitAllHeld() {
  std::lock_guard lock(AllHeldMu());
  for (Held* held : AllHeld()) {
    std::lock_guard held_lock(held->mu);
    Emit(held->text);
    held->text.clear();
  }
}

}  // namespace

Batch::Batch() { ++ThisThreadHeld().depth; }

Batch::~Batch() {
  Held& held = ThisThreadHeld();
  if (--held.depth == 0) Flush(held);
}

void Write(Severity severity, const char* file, int line, std::string_view message) {
  if (severity == Severity::kFatal) WriteFatal(file, line, message);
  std::string& buf = LineBuffer();
  buf.clear();
  AppendHeader(&buf, severity, file, line);
  buf.append(message);
  FinishAndEmit(buf);
}

void Writef(Severity severity, const char* file, int line, std::string_view format, std::span<const FormatArg> args) {
  if (severity == Severity::kFatal) WriteFatal(file, line, VSprintf(format, args));
  std::string& buf = LineBuffer();
  buf.clear();
  AppendHeader(&buf, severity, file, line);
  AppendSprintf(&buf, format, args);
  FinishAndEmit(buf);
}

void WritePrint(Severity severity, const char* file, int line, std::span<const FormatArg> args) {
  if (severity == Severity::kFatal) WriteFatal(file, line, VSprint(args));
  std::string& buf = LineBuffer();
  buf.clear();
  AppendHeader(&buf, severity, file, line);
  AppendSprint(&buf, args);
  FinishAndEmit(buf);
}

void WriteFatal(const char* file, int line, std::string_view message) {
  std::string text = Line(Severity::kFatal, file, line, message);
  Mu().lock();  // held until exit: no other line may follow the traces
  bool captured = g_sink != nullptr;
  EmitAllHeld();
  Emit(text);
  if (captured) {
    // Under test capture the line is also shown, so death tests can match it.
    WriteAll(STDOUT_FILENO, text);
  }
  DumpAllThreads();
  std::_Exit(255);
}

void Exit(int status) {
  Mu().lock();  // held until exit: no line may be cut in half
  EmitAllHeld();
  std::_Exit(status);
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

SinkIf* SetSink(SinkIf* sink) {
  std::lock_guard<std::mutex> lock(Mu());
  SinkIf* previous = g_sink;
  g_sink = sink;
  g_sink_set.store(sink != nullptr, std::memory_order_relaxed);
  return previous;
}

}  // namespace zorvik::log
