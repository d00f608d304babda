#include "base/format.h"
#include "base/split.h"
#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {

Result<std::vector<std::string>> ParseProviderAudiences(std::string_view variable, const char* value) {
  if (value == nullptr || *value == '\0') return std::vector<std::string>();
  const std::string_view text(value);
  std::vector<std::string> out;
  for (std::string_view entry : SplitCommaList(text)) {
    // An empty entry is refused rather than skipped: it is most likely a slip
    // in the value, which a start-up that ends shows and a skip would hide.
    if (entry.empty()) {
      return Errorf("invalid %s %q: want client IDs separated by commas, none of them empty", variable, text);
    }
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace zorvik::oidc
