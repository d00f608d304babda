// Configuring a validator from an OpenID Connect provider's discovered
// issuer and keys.
#include <memory>

#include "oidc/oidc_client.h"
#include "validation/config.h"

namespace zorvik::validation {

void ValidationConfigWatcher::UpdateValidator(const oidc::OIDCConfig& c) {
  // Tokens from a provider are checked for an audience only when its settings
  // name the accepted ones, and signed with RS256 unless they name the
  // accepted algorithms; their expiry is judged by the validator's own
  // rule with its tolerance.
  VerifierSettings settings;
  settings.ClientID = "";
  settings.ClientIDs = c.Audiences;
  settings.SkipClientIDCheck = c.Audiences.empty();
  settings.SupportedSigningAlgs = c.SigningAlgorithms;
  settings.SkipExpiryCheck = true;
  settings.SkipIssuerCheck = false;
  ManagedValidator->UpdateOIDCConfig(std::move(settings));
  ManagedValidator->UpdateIssuerURL(c.IssuerURL);
  ManagedValidator->UpdateKeySet(std::make_shared<OIDCKeySet>(c.KeySet));
  if (c.Claims) ManagedValidator->SetClaimMappings(c.Claims);
}

}  // namespace zorvik::validation
