// The key set of one issuer: the JSON Web Keys against which its tokens'
// signatures are checked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/jose/jose.h"

namespace zorvik::validation {

inline constexpr std::string_view FailedJWTVerifyErrorMessage = "Could not verify JWT against any configured key.";

// A JSON Web Key Set against which token signatures are checked. Immutable.
class OIDCKeySet {
 public:
  OIDCKeySet() = default;
  explicit OIDCKeySet(std::shared_ptr<const jose::JsonWebKeySet> keys);
  explicit OIDCKeySet(jose::JsonWebKeySet keys);

  const std::vector<jose::JsonWebKey>& Keys() const;

  // Parses the token as a JWS (its parse error is returned unchanged) and
  // tries every key, whatever its "alg" or "use": first the keys whose "kid"
  // equals the token's, then the others, each group in stored order; returns
  // the payload verified by the first key that verifies, or
  // FailedJWTVerifyErrorMessage.
  Result<std::string> VerifySignature(const Context& ctx, std::string_view token) const;

  // The same on an already parsed JWS; returns a view into `jws`.
  Result<std::string_view> VerifyParsed(const jose::JsonWebSignature& jws) const;

  // Every key whose "kid" equals `kid`, in stored order.
  std::vector<jose::JsonWebKey> Key(std::string_view kid) const;

 private:
  std::shared_ptr<const jose::JsonWebKeySet> keys_;
};

}  // namespace zorvik::validation
