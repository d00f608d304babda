// The interfaces through which the review endpoint, the validator registry and
// the validators meet, and the record of a successful validation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/json/value.h"

namespace zorvik::validation {

class OIDCKeySet;
class PreparedIDToken;

// A verified token. Claims decodes its claim set (a JSON object) into the
// target map; fails with "oidc: claims not set" when the token has no payload.
class TokenWithClaimsIf {
 public:
  virtual ~TokenWithClaimsIf() = default;
  virtual Status Claims(json::Object* target) const = 0;
};

struct AuthenticatedUser {
  std::vector<std::string> GroupNames;
  std::string UserName;
  std::string Domain;
  std::shared_ptr<const TokenWithClaimsIf> RawToken;
};

// What the review endpoint calls. Safe for concurrent use.
class Validator {
 public:
  virtual ~Validator() = default;
  // token: the bearer token exactly as received (colon and all).
  virtual Result<AuthenticatedUser> ValidateCompositeJWT(const Context& ctx, std::string_view token) const = 0;
};

// A validator held by the registry.
class OIDCValidatorIf : public Validator {
 public:
  virtual void UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) = 0;

  // The same as ValidateCompositeJWT(ctx, token), given the ID token in front
  // of the token's first colon already parsed: the registry parses it once
  // for all its validators. Implementations that cannot use the parsed form
  // keep this default.
  virtual Result<AuthenticatedUser> ValidatePrepared(const Context& ctx, std::string_view token,
                                                     const PreparedIDToken& /*prepared*/) const {
    return ValidateCompositeJWT(ctx, token);
  }
};

}  // namespace zorvik::validation
