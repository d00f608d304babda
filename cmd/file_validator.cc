#include "cmd/file_validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/log/log.h"
#include "validation/config.h"
#include "validation/validator.h"

namespace zorvik {

namespace {

// The system's reason in the lower-case form of Go's error texts.
std::string Reason(int err) {
  if (err == EISDIR) return "is a directory";
  std::string r = strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// Whole-file read with the error texts operators know ("open <path>: ...",
// "read <path>: is a directory").
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, Reason(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, Reason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Status addValidatorConfigurationFromFile(const std::string& path, validation::MultiValidator& registry) {
  validation::ValidationConfigWatcher watcher{validation::NewOIDCValidator()};
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Errorf("Unable to read %s : %v", path, bytes.error());
  if (Status s = watcher.UpdateValidatorConfig(*bytes); !s) {
    return Errorf("Error while parsing data from config file '%s': %v", path, s.error());
  }
  std::string name = BaseName(path);
  registry.AddValidator(name, watcher.ManagedValidator);
  LOG_INFO("Config loaded from file: %s", name);
  return OkStatus();
}

}  // namespace zorvik
