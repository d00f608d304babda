// The ID-token validator: verifies the ID token in front of a bearer token's
// first colon against one issuer's settings and key set, applies its own
// expiry rule with a tolerance, and maps the claims to an AuthenticatedUser.
//
//   auto v = NewOIDCValidator();
//   v->UpdateOIDCConfig(settings);
//   v->UpdateIssuerURL("https://issuer.example");
//   v->UpdateKeySet(std::make_shared<OIDCKeySet>(keys));
//   Result<AuthenticatedUser, Refusal> user = v->ValidateCompositeJWT(ctx, bearer);
//
// Every update builds a new immutable verifier; validation only reads, so any
// number of validations may run at once once the updates are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "oidc/oidc_host_config.h"
#include "platform/jose/jose.h"
#include "platform/json/value.h"
#include "platform/sys/sys.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

inline constexpr std::string_view FailedJWTVerifyErrorMessage = "Could not verify JWT against any configured key.";
inline constexpr int64_t MaximumIDToleranceMinutes = 10;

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
  sys::Clock* Now = nullptr;  // the clock of the time checks; null: the system clock
};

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
  IDTokenVerifier(std::string issuer, std::shared_ptr<const VerifierSettings> settings,
                  std::shared_ptr<const OIDCKeySet> key_set);
  // The checks in their order; the first that fails refuses the token, with
  // its class.
  Result<std::shared_ptr<IDToken>, Refusal> Verify(const Context& ctx, const PreparedIDToken& prepared) const;

 private:
  std::string issuer_;
  std::shared_ptr<const VerifierSettings> settings_;
  std::shared_ptr<const OIDCKeySet> key_set_;
};

class OIDCValidator final : public OIDCValidatorIf {
 public:
  OIDCValidator();

  void UpdateOIDCConfig(VerifierSettings settings);
  void UpdateOIDCConfig(std::shared_ptr<const VerifierSettings> settings);
  void UpdateIssuerURL(std::string_view issuer_url);
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) override;
  // Accepts values up to MaximumIDToleranceMinutes (zero and negative
  // included); a larger value, or one whose nanoseconds overflow, is logged as
  // "Ignoring invalid ID token tolerance: %v" and leaves the tolerance as it is.
  void UpdateIDTokenToleranceMinutes(int64_t minutes);
  // Absent (null) means the default claim names.
  void SetClaimMappings(std::shared_ptr<const oidc::ClaimMappings> mappings);

  std::shared_ptr<const OIDCKeySet> GetKeySet() const { return keySet; }
  const std::string& GetIssuerURL() const { return oidcUrl; }
  // The getters that read the settings answer as for empty settings until set.
  const std::string& GetClientID() const;
  int64_t GetIDTokenToleranceMinutes() const;
  bool IsSkipExpiryCheck() const;
  bool IsSkipClientIDCheck() const;
  const std::shared_ptr<const oidc::ClaimMappings>& GetClaimMappings() const { return ClaimMappings; }

  // Verifies the ID token, then maps its claims; each refusal is logged
  // ("Invalid ID token: %+v", "Unable to extract claims from id token: %+v").
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context& ctx, std::string_view token,
                                                      const PreparedIDToken& prepared) const override;
  bool HasKeyID(std::string_view kid) const override;

 private:
  // Verifier checks, then the stale-token rule with the tolerance.
  Result<std::shared_ptr<IDToken>, Refusal> validateJWT(const Context& ctx, const PreparedIDToken& prepared) const;
  void rebuild();

  std::shared_ptr<const IDTokenVerifier> oidcVerifier;
  std::shared_ptr<const OIDCKeySet> keySet;
  std::shared_ptr<const VerifierSettings> oidcConfig;
  std::string oidcUrl;
  int64_t idTokenTolerance;  // nanoseconds
  std::shared_ptr<const oidc::ClaimMappings> ClaimMappings;
};

std::shared_ptr<OIDCValidator> NewOIDCValidator();

// A time as the service prints it: "2006-01-02 15:04:05.999999999 -0700 MST"
// in the local zone (exposed for tests).
std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds = 0);

}  // namespace zorvik::validation
