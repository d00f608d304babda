/*
 * Judges an ID token for one issuer in two stages: validateJWT runs the verifier and then the
 * expiry rule with its tolerance, and ValidatePrepared hands the verified token to ParseClaims.
 * Settings, issuer URL and key set are kept as separate members, and changing one of them goes
 * through rebuild, which makes the verifier that validateJWT uses. The tolerance and the claim
 * mappings are read during validation instead, so changing them builds nothing. No member is
 * guarded by a lock.
 */
#include "validation/validator.h"

#include <limits>

#include "base/format.h"
#include "platform/log/log.h"
#include "validation/claims.h"

namespace zorvik::validation {

namespace {

constexpr int64_t kDefaultToleranceMinutes = 5;

}  // namespace

// ---------------------------------------------------------------------------
// OIDCValidator

OIDCValidator::OIDCValidator(const sys::Clock& clock)
    : idTokenTolerance(kDefaultToleranceMinutes * kNanosPerMinute),
      ClaimMappings(std::make_shared<const oidc::ClaimMappings>()),
      clock(&clock) {}

std::shared_ptr<OIDCValidator> NewOIDCValidator(const sys::Clock& clock) {
  return std::make_shared<OIDCValidator>(clock);
}

// Each of the three setters ends here, so they may come in any order; until the last has run, the
// verifier holds an empty URL or a null pointer for what is still unset.
void OIDCValidator::rebuild() {
  oidcVerifier = std::make_shared<const IDTokenVerifier>(oidcUrl, oidcConfig, keySet, *clock);
}

void OIDCValidator::UpdateOIDCConfig(VerifierSettings settings) {
  UpdateOIDCConfig(std::make_shared<const VerifierSettings>(std::move(settings)));
}

void OIDCValidator::UpdateOIDCConfig(std::shared_ptr<const VerifierSettings> settings) {
  oidcConfig = std::move(settings);
  rebuild();
}

void OIDCValidator::UpdateIssuerURL(std::string_view issuer_url) {
  oidcUrl = std::string(issuer_url);
  rebuild();
}

void OIDCValidator::UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) {
  keySet = std::move(key_set);
  rebuild();
}

void OIDCValidator::UpdateIDTokenToleranceMinutes(int64_t minutes) {
  // Both bounds keep the product below within int64_t; the lowest value accepted is -153722867,
  // the quotient rounded toward zero. A negative tolerance puts the cutoff in the future.
  if (minutes > MaximumIDToleranceMinutes || minutes < std::numeric_limits<int64_t>::min() / kNanosPerMinute) {
    LOG_ERROR("Ignoring invalid ID token tolerance: %v", minutes);
    return;
  }
  idTokenTolerance = minutes * kNanosPerMinute;
}

void OIDCValidator::SetClaimMappings(std::shared_ptr<const oidc::ClaimMappings> mappings) {
  ClaimMappings = std::move(mappings);
}

bool OIDCValidator::HasKeyID(std::string_view kid) const {
  if (!keySet) return false;
  for (const jose::JsonWebKey& key : keySet->Keys()) {
    if (key.kid() == kid) return true;
  }
  return false;
}

Result<std::shared_ptr<IDToken>, Refusal> OIDCValidator::validateJWT(const Context& ctx,
                                                                     const PreparedIDToken& prepared) const {
  if (!oidcVerifier) return Refusal(RefusalReason::kIssuer, Error{"oidc: validator is not configured"});
  auto token = oidcVerifier->Verify(ctx, prepared);
  if (!token) return token.error();
  // Exact arithmetic: the cutoff may lie before 1970 or after 2262.
  __int128 cutoff = static_cast<__int128>(NowNanos(*clock)) - idTokenTolerance;
  const auto& exp = (*token)->Expiry;
  // A missing expiry counts as stale. An expiry equal to the cutoff passes: exp 1000 s, now 1300 s
  // and 5 minutes of tolerance give a cutoff of 1000 s.
  if (!exp || static_cast<__int128>(*exp) * 1'000'000'000 < cutoff) {
    double minutes = static_cast<double>(idTokenTolerance) / static_cast<double>(kNanosPerMinute);
    return Refusal(RefusalReason::kExpired,
                   Errorf("oidc-validator: stale ID token (expired at %v, before tolerance-cutoff of %v minutes ago)",
                          FormatExpiry(exp), minutes));
  }
  return token;
}

Result<AuthenticatedUser, Refusal> OIDCValidatorIf::ValidateCompositeJWT(const Context& ctx,
                                                                         std::string_view token) const {
  // Without a colon, find gives npos and substr takes the whole token; a leading colon leaves an
  // empty ID token, which is refused as malformed.
  return ValidatePrepared(ctx, token, PreparedIDToken(token.substr(0, token.find(':'))));
}

Result<AuthenticatedUser, Refusal> OIDCValidator::ValidatePrepared(const Context& ctx, std::string_view /*token*/,
                                                                   const PreparedIDToken& prepared) const {
  auto verified = validateJWT(ctx, prepared);
  if (!verified) {
    // The verifier's texts quote the token's own values (issuer, algorithm, ...).
    LOG_ERROR("Invalid ID token: %+v", Untrusted(verified.error()));
    return verified.error();
  }
  auto mapped = ParseClaims(std::shared_ptr<const TokenWithClaimsIf>(std::move(*verified)), ClaimMappings.get());
  if (!mapped) {
    LOG_ERROR("Unable to extract claims from id token: %+v", Untrusted(mapped.error()));
    return Refusal(RefusalReason::kClaims, mapped.error());
  }
  return std::move(*mapped);
}

}  // namespace zorvik::validation
