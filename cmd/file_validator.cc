/*
 * Turns one configuration file into a registered validator; reading and parsing both come before
 * the registry call, so either failure returns with nothing registered.
 */
#include "cmd/file_validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "platform/log/log.h"
#include "validation/config.h"
#include "validation/validator.h"

namespace zorvik {

namespace {

// Trailing slashes go first, so "/etc/conf/corp.json/" still gives "corp.json"; a path without a
// slash is returned whole.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Status addValidatorConfigurationFromFile(const std::string& path, validation::MultiValidator& registry) {
  validation::ValidationConfigWatcher watcher{validation::NewOIDCValidator(sys::Clock::System())};
  auto bytes = ReadFile(path);
  if (!bytes) return Errorf("Unable to read %s : %v", path, bytes.error());
  if (Status s = watcher.UpdateValidatorConfig(*bytes); !s) {
    return Errorf("Error while parsing data from config file '%s': %v", path, s.error());
  }
  // Directories don't count: "/a/corp.json" and "/b/corp.json" share one name, and the file loaded
  // second replaces the first.
  std::string name = BaseName(path);
  registry.AddValidator(name, watcher.ManagedValidator);
  LOG_INFO("Config loaded from file: %s", name);
  return OkStatus();
}

}  // namespace zorvik
