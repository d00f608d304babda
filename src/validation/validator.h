// The ID-token validator: verifies the ID token in front of a bearer token's
// first colon against one issuer's settings and key set, applies its own
// expiry rule with a tolerance, and maps the claims to an AuthenticatedUser.
//
//   auto v = NewOIDCValidator(sys::Clock::System());
//   v->UpdateOIDCConfig(settings);
//   v->UpdateIssuerURL("https://issuer.example");
//   v->UpdateKeySet(std::make_shared<OIDCKeySet>(keys));
//   Result<AuthenticatedUser, Refusal> user = v->ValidateCompositeJWT(ctx, bearer);
//
// Every update builds a new immutable verifier; validation only reads, so any
// number of validations may run at once once the updates are done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "oidc/oidc_host_config.h"
#include "validation/id_token_verifier.h"
#include "validation/oidc_key_set.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

inline constexpr int64_t MaximumIDToleranceMinutes = 10;

class OIDCValidator final : public OIDCValidatorIf {
 public:
  // `clock` tells the time of the expiry checks; it outlives the validator.
  explicit OIDCValidator(const sys::Clock& clock);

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
  const sys::Clock* clock;
};

std::shared_ptr<OIDCValidator> NewOIDCValidator(const sys::Clock& clock);

}  // namespace zorvik::validation
