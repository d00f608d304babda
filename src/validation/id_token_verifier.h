// The ID-token verifier: a token parsed once with the checks that depend on
// it alone (PreparedIDToken), then checked against one issuer's settings and
// key set (IDTokenVerifier), yielding the verified IDToken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/jose/jose.h"
#include "platform/json/document.h"
#include "platform/sys/sys.h"
#include "validation/oidc_key_set.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

// Settings of the ID-token verifier.
struct VerifierSettings {
  std::string ClientID;  // expected audience
  // Accepted audiences, one or several; when not empty it stands in place of
  // ClientID and a token must name at least one of them.
  std::vector<std::string> ClientIDs;
  std::vector<std::string> SupportedSigningAlgs;  // empty: RS256 alone
  bool SkipClientIDCheck = false;
  bool SkipExpiryCheck = false;
  bool SkipIssuerCheck = false;
};

struct DistributedClaimSource {
  std::string Endpoint;
  std::string AccessToken;
};

// A verified ID token.
class IDToken final : public TokenWithClaimsIf {
 public:
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> Expiry;    // seconds since the epoch; absent: the zero time
  std::optional<int64_t> IssuedAt;  // seconds since the epoch
  std::string Nonce;
  std::string AccessTokenHash;
  std::string SigAlgorithm;
  std::string RawClaims;  // the payload bytes
  std::unordered_map<std::string, DistributedClaimSource> DistributedClaims;

  // Decodes the claim set into `target`; "oidc: claims not set" when the
  // token has no payload, the JSON reader's error when the payload does not
  // decode (a claim that holds a number beyond the double range included).
  Status Claims(json::Document* target) const override;
};

// An ID token parsed once, with the verifier's checks that depend on the
// token alone (its JWS form, its payload and the types of its claims) done;
// any number of validators then check it against their own settings and
// keys. Immutable once made, except that the first validator to accept it
// completes its IDToken.
class PreparedIDToken {
 public:
  // raw: the ID token, that is the bearer token up to its first colon.
  explicit PreparedIDToken(std::string_view raw);
  PreparedIDToken(const PreparedIDToken&) = delete;
  PreparedIDToken& operator=(const PreparedIDToken&) = delete;

  // The "kid" of the token's one signature; empty when there is none.
  std::string_view kid() const;
  // The token's "iss"; empty when the token-only checks refused it.
  std::string_view issuer() const;

 private:
  friend class IDTokenVerifier;
  std::string_view payload() const;

  Status status_;  // the error of the token-only checks, which every validator reports alike
  std::optional<jose::JsonWebSignature> jws_;
  std::string payload_copy_;  // the payload when it had to be decoded apart
  bool own_payload_ = false;
  std::shared_ptr<IDToken> token_;
  std::optional<int64_t> nbf_;
};

// The ID-token verifier bound to one issuer, settings record and key set.
// Immutable; the update operations of OIDCValidator build a new one each time.
class IDTokenVerifier {
 public:
  // `clock` tells the time of the expiry checks; it outlives the verifier.
  IDTokenVerifier(std::string issuer, std::shared_ptr<const VerifierSettings> settings,
                  std::shared_ptr<const OIDCKeySet> key_set, const sys::Clock& clock);
  // The checks in their order; the first that fails refuses the token, with
  // its class.
  Result<std::shared_ptr<IDToken>, Refusal> Verify(const Context& ctx, const PreparedIDToken& prepared) const;

 private:
  std::string issuer_;
  std::shared_ptr<const VerifierSettings> settings_;
  std::shared_ptr<const OIDCKeySet> key_set_;
  const sys::Clock* clock_;
};

// Shared with the validator's own expiry rule.
inline constexpr int64_t kNanosPerMinute = 60'000'000'000;
// The settings of a validator not yet configured.
const VerifierSettings& EmptySettings();
// The clock's wall time, in nanoseconds since the epoch.
int64_t NowNanos(const sys::Clock& clock);
// A token's expiry as refusals print it; the zero time when it has none.
std::string FormatExpiry(const std::optional<int64_t>& exp);

}  // namespace zorvik::validation
