// Validator configuration files: a small JSON document that configures one
// ID-token validator completely (issuer, optional client ID, key set,
// optional expiry tolerance), and the holder that applies it.
//
//   ValidationConfigWatcher w{NewOIDCValidator(sys::Clock::System())};
//   if (Status s = w.UpdateValidatorConfig(bytes); !s) return s;
//   registry.AddValidator(name, w.ManagedValidator);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/jose/jose.h"
#include "validation/validator.h"

namespace zorvik::oidc {
struct OIDCConfig;
}

namespace zorvik::validation {

// The decoded file.
struct OIDCValidatorConfig {
  std::string IssuerURL;                           // "issuer_url"
  std::string ClientID;                            // "client_id"; empty: no audience check
  jose::JsonWebKeySet KeySet;                      // "keyset"
  std::optional<int64_t> IDTokenToleranceMinutes;  // "id_token_tolerance_minutes"
};

// Applies configuration to one validator; owns nothing else.
class ValidationConfigWatcher {
 public:
  std::shared_ptr<OIDCValidator> ManagedValidator;

  // Decodes the bytes and configures ManagedValidator from them; on error the
  // validator is untouched.
  Status UpdateValidatorConfig(std::string_view configBytes);

  // Decodes only. Member names match exactly or else without regard to case
  // (the last occurrence wins), null counts as absent, "keyset" is read by the
  // strict JWK-set reader, the tolerance must be an integer literal in the
  // int64 range. Malformed JSON, an empty text, trailing data or a member of
  // the wrong type fail; the literal null reads as an empty configuration.
  Result<OIDCValidatorConfig> loadConfig(std::string_view configBytes);

  // Configures ManagedValidator from an OpenID Connect provider's discovered
  // settings (defined with the discovery loader).
  void UpdateValidator(const oidc::OIDCConfig& c);
};

}  // namespace zorvik::validation
