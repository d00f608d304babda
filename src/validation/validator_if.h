// The interfaces through which the review endpoint, the validator registry and
// the validators meet, the record of a successful validation and the error of
// a refused one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/json/document.h"

namespace zorvik::validation {

class OIDCKeySet;
class PreparedIDToken;

// A verified token. Claims decodes its claim set (a JSON object) into the
// target document; fails with "oidc: claims not set" when the token has no
// payload.
class TokenWithClaimsIf {
 public:
  virtual ~TokenWithClaimsIf() = default;
  virtual Status Claims(json::Document* target) const = 0;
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
  kMalformed,  // not a JWS, or a claim set that does not decode
  kIssuer,     // another issuer, or no validator to ask
  kAudience,
  kExpired,  // expired beyond the tolerance, or not yet valid
  kAlgorithm,
  kSignature,
  kClaims,  // verified, but the user claims do not map
};

// How a review's wait for a provider's key set ended, for that review.
enum class KeySetFetch {
  kFound,        // the latest set holds the key, already in the registry
  kNotFound,     // the set the review waited for answered without the key
  kUnavailable,  // the fetch failed, or the wait ran out before it answered
};

// A provider whose key set can be fetched again while the service serves
// (only when providers are followed).
class KeySetRefreshIf {
 public:
  virtual ~KeySetRefreshIf() = default;
  // A token named the key `kid`, which the provider's set lacked when the
  // token was judged. False when the provider dropped that key (or is not
  // followed any more): judge the token against the keys held. True
  // otherwise: `done` is then called exactly once, with kFound when the
  // provider's latest set holds the key (judge the token again), kNotFound
  // when the fetch the token waited for answered without it, kUnavailable
  // when that fetch failed or the wait ran out. It may be called before
  // AwaitKeySet returns (the key arrived meanwhile), else from another
  // thread. `kid` and `ctx` must stay valid until `done` has been called.
  // Once `ctx` is cancelled (nobody will read the review's answer), the wait
  // ends soon with kUnavailable, so that what it keeps is freed.
  virtual bool AwaitKeySet(const Context& ctx, std::string_view kid, std::function<void(KeySetFetch)> done) = 0;
};

// The error of a refused token: its text (as any Error, so that it formats
// as %v) with the class of the check that refused it beside it. The registry
// adds the providers whose key set may have gained the token's key since
// (the token names a key their set lacks and their validator refused it at
// the signature check).
struct Refusal : Error {
  RefusalReason reason;
  std::string kid;  // the token's "kid", when some provider lacks it
  std::vector<std::shared_ptr<KeySetRefreshIf>> refreshable;
  // The keys that could have accepted the token could not be obtained: its
  // issuer is a configured provider that is not loaded, or the fetch for its
  // unknown key failed or did not answer in time. `reason` stays the class
  // the checks gave.
  bool keys_unavailable = false;

  Refusal(RefusalReason why, Error error) : Error(std::move(error)), reason(why) {}
};

// What the review endpoint calls. Safe for concurrent use.
class Validator {
 public:
  virtual ~Validator() = default;
  // token: the bearer token exactly as received (colon and all).
  virtual Result<AuthenticatedUser, Refusal> ValidateCompositeJWT(const Context& ctx, std::string_view token) const = 0;
};

// A validator held by the registry. Its one way in is ValidatePrepared: the
// registry parses the ID token once for all its validators, and
// ValidateCompositeJWT parses it for a validator asked alone.
class OIDCValidatorIf : public Validator {
 public:
  virtual void UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) = 0;

  // Judges the token, given the ID token in front of its first colon
  // already parsed; implementations that cannot use the parsed form judge
  // `token`.
  virtual Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context& ctx, std::string_view token,
                                                              const PreparedIDToken& prepared) const = 0;

  // Whether the validator's key set holds a key whose "kid" is `kid`.
  virtual bool HasKeyID(std::string_view kid) const = 0;

  // ValidatePrepared on the token's ID token, parsed here.
  Result<AuthenticatedUser, Refusal> ValidateCompositeJWT(const Context& ctx, std::string_view token) const final;
};

}  // namespace zorvik::validation
