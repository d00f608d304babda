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

// Why a token was refused, for counting refusals by class. The classes are
// in the order of the checks, so that of several validators' refusals the
// one that got furthest with the token names the reason.
enum class RefusalReason {
  kNone,       // not refused, or no validator to ask
  kMalformed,  // not a JWS, or a claim set that does not decode
  kIssuer,
  kAudience,
  kExpired,  // expired beyond the tolerance, or not yet valid
  kAlgorithm,
  kSignature,
  kClaims,  // verified, but the user claims do not map
};

// The class of a validator's refusal message ("oidc: expected audience ..."
// is kAudience); an unknown message is kMalformed.
RefusalReason ClassifyRefusal(std::string_view message);

// What the review endpoint calls. Safe for concurrent use.
class Validator {
 public:
  virtual ~Validator() = default;
  // token: the bearer token exactly as received (colon and all).
  virtual Result<AuthenticatedUser> ValidateCompositeJWT(const Context& ctx, std::string_view token) const = 0;

  // The same check; on refusal also stores its class in *reason (when not
  // null). The default classifies the refusal's message.
  virtual Result<AuthenticatedUser> ValidateCompositeJWTWithReason(const Context& ctx, std::string_view token,
                                                                   RefusalReason* reason) const {
    Result<AuthenticatedUser> user = ValidateCompositeJWT(ctx, token);
    if (!user && reason != nullptr) *reason = ClassifyRefusal(user.error().message);
    return user;
  }
};

// A validator held by the registry.
class OIDCValidatorIf : public Validator {
 public:
  virtual void UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) = 0;

  // The same as ValidateCompositeJWTWithReason(ctx, token, reason), given the
  // ID token in front of the token's first colon already parsed: the registry
  // parses it once for all its validators and keeps the furthest reason.
  // Implementations that cannot use the parsed form keep this default.
  virtual Result<AuthenticatedUser> ValidatePrepared(const Context& ctx, std::string_view token,
                                                     const PreparedIDToken& /*prepared*/, RefusalReason* reason) const {
    return ValidateCompositeJWTWithReason(ctx, token, reason);
  }
};

}  // namespace zorvik::validation
