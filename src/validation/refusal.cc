/*
 * Sorts a refusal text into a RefusalReason by comparing its beginning with a fixed table. The
 * table depends on the wording used where the errors are made, so a reworded text needs its entry
 * changed too.
 */
#include <string_view>

#include "validation/validator_if.h"

namespace zorvik::validation {

RefusalReason ClassifyRefusal(std::string_view message) {
  // The verifier's and the validator's own refusal texts, by their fixed
  // beginnings; the variable parts (values, inner errors) follow them.
  struct Prefix {
    // No entry here is the beginning of another, so their order does not affect the result. A new
    // entry that begins like an existing one but is longer must stand before it.
    std::string_view text;
    RefusalReason reason;
  };
  static constexpr Prefix kPrefixes[] = {
      {"oidc: malformed jwt", RefusalReason::kMalformed},
      {"oidc: failed to unmarshal claims", RefusalReason::kMalformed},
      {"oidc: failed to obtain source from claim name", RefusalReason::kMalformed},
      {"oidc: source does not exist", RefusalReason::kMalformed},
      {"oidc: id token issued by a different provider", RefusalReason::kIssuer},
      {"oidc: validator is not configured", RefusalReason::kIssuer},
      {"oidc: expected audience", RefusalReason::kAudience},
      {"oidc: invalid configuration, clientID must be provided", RefusalReason::kAudience},
      {"oidc: token is expired", RefusalReason::kExpired},
      {"oidc: current time", RefusalReason::kExpired},  // before the nbf time
      {"oidc-validator: stale ID token", RefusalReason::kExpired},
      {"oidc: id token signed with unsupported algorithm", RefusalReason::kAlgorithm},
      {"oidc: id token not signed", RefusalReason::kSignature},
      {"oidc: multiple signatures on id token not supported", RefusalReason::kSignature},
      {"failed to verify signature", RefusalReason::kSignature},
      {"oidc: internal error, payload parsed did not match", RefusalReason::kSignature},
  };
  for (const Prefix& p : kPrefixes) {
    // substr stops at the end of a short message, which then simply compares unequal.
    if (message.substr(0, p.text.size()) == p.text) return p.reason;
  }
  // A text that matches no entry, the empty one included, counts as malformed.
  return RefusalReason::kMalformed;
}

}  // namespace zorvik::validation
