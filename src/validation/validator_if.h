// The interfaces through which the review endpoint, the validator registry and
// the validators meet, and the record of a successful validation.
#pragma once

#include <functional>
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

// A provider whose key set can be fetched again while the service serves
// (only when providers are followed).
class KeySetRefreshIf {
 public:
  virtual ~KeySetRefreshIf() = default;
  // A token named the key `kid`, which the provider's set lacks. False when
  // the provider has no fetch in flight and may not start one now: judge the
  // token against the keys held. True when a fetch is in flight or starts
  // now: `done` is then called exactly once, from another thread, with
  // whether the fetch brought a changed key set (already in the registry
  // when it is called), or with false when the wait ran out first.
  virtual bool AwaitKeySet(std::string_view kid, std::function<void(bool changed)> done) = 0;
};

// A review's refusal: its class, and the providers whose key set may have
// gained the token's key since (the token names a key their set lacks and
// their validator refused it at the signature check).
struct Refusal {
  RefusalReason reason = RefusalReason::kNone;
  std::string kid;  // the token's "kid", when some provider lacks it
  std::vector<std::shared_ptr<KeySetRefreshIf>> refreshable;
};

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

  // The same check for a review; on refusal fills *refusal (not null). The
  // default leaves refusal->refreshable empty.
  virtual Result<AuthenticatedUser> ValidateForReview(const Context& ctx, std::string_view token,
                                                      Refusal* refusal) const {
    return ValidateCompositeJWTWithReason(ctx, token, &refusal->reason);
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

  // Whether the validator's key set holds a key whose "kid" is `kid`.
  // Validators without a key set answer true.
  virtual bool HasKeyID(std::string_view /*kid*/) const { return true; }
};

}  // namespace zorvik::validation
