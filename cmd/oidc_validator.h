// Start-up entry point for validators configured from an OpenID Connect
// provider.
#pragma once

#include <string>

#include "base/result.h"
#include "oidc/oidc_client.h"
#include "oidc/oidc_host_config.h"
#include "validation/aggregated_validator.h"

namespace zorvik {

// The name a provider's validator is registered under: the configured
// OIDCDiscoveryEndpoint, or the Issuer when that is empty.
const std::string& OIDCHostValidatorName(const oidc::OIDCHostConfig& hostConfig);

// Fetches the provider's discovery document and key set (with retries),
// builds a validator for the announced issuer and registers it under the
// configured OIDCDiscoveryEndpoint, or the Issuer when that is empty
// (replacing one of that name). Returns the fetch's error unchanged on
// failure, with the registry untouched.
Status addValidatorConfigurationFromOIDCHost(const oidc::OIDCHostConfig& hostConfig,
                                             validation::MultiValidator& multiValidator,
                                             const oidc::FetchEnv& env = {});

}  // namespace zorvik
