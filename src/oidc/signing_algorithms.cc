#include <algorithm>

#include "base/format.h"
#include "base/split.h"
#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {
namespace {

constexpr std::string_view kAsymmetric[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                            "PS512", "ES256", "ES384", "ES512", "EdDSA"};
constexpr std::string_view kSymmetric[] = {"HS256", "HS384", "HS512"};

bool OneOf(std::string_view name, const auto& names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

Result<std::vector<std::string>> ParseProviderSigningAlgorithms(std::string_view variable, const char* value) {
  if (value == nullptr || *value == '\0') return std::vector<std::string>();
  const std::string_view text(value);
  std::vector<std::string> out;
  for (std::string_view entry : SplitCommaList(text)) {
    // With an HMAC algorithm, a key set that anyone may read would verify
    // tokens that anyone could sign.
    if (OneOf(entry, kSymmetric)) {
      return Errorf("invalid %s %q: %s is a symmetric algorithm, which a published key set must never verify", variable,
                    text, entry);
    }
    // An empty entry or a name given twice is most likely a slip in the
    // value: ending start-up shows it.
    if (!OneOf(entry, kAsymmetric) || OneOf(entry, out)) {
      return Errorf(
          "invalid %s %q: want algorithms from RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 and "
          "EdDSA, separated by commas, each once",
          variable, text);
    }
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace zorvik::oidc
