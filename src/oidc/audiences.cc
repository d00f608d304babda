#include <cstdlib>

#include "base/format.h"
#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {

Result<std::vector<std::string>> parseProviderAudiences(std::string_view variable, const char* value) {
  if (value == nullptr || *value == '\0') return std::vector<std::string>();
  const std::string_view text(value);
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const size_t first = entry.find_first_not_of(kBlanks);
    // An empty entry is refused rather than skipped: it is most likely a slip
    // in the value, which a start-up that ends shows and a skip would hide.
    if (first == std::string_view::npos) {
      return Errorf("invalid %s %q: want client IDs separated by commas, none of them empty", variable, text);
    }
    entry = entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1);
    out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<std::string>> GetProviderAudiences(const char* variable) {
  return parseProviderAudiences(variable, std::getenv(variable));
}

}  // namespace zorvik::oidc
