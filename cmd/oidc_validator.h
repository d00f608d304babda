// Start-up entry point for validators configured from an OpenID Connect
// provider.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "cmd/settings.h"
#include "oidc/oidc_client.h"
#include "oidc/oidc_host_config.h"
#include "providers/refresher.h"
#include "validation/multi_validator.h"
#include "validation/validator.h"

namespace zorvik {

// The name a provider's validator is registered under: the configured
// OIDCDiscoveryEndpoint, or the Issuer when that is empty.
const std::string& OIDCHostValidatorName(const oidc::OIDCHostConfig& hostConfig);

// Fetches the provider's discovery document and key set (with retries),
// builds a validator for the announced issuer and registers it under the
// configured OIDCDiscoveryEndpoint, or the Issuer when that is empty
// (replacing one of that name). Returns the fetch's error unchanged on
// failure, with the registry untouched. When `followed` is given, it
// receives what following the provider later needs (its name and access
// also on failure).
Status addValidatorConfigurationFromOIDCHost(const oidc::OIDCHostConfig& hostConfig, const ProviderChecks& checks,
                                             validation::MultiValidator& multiValidator, const oidc::FetchEnv& env,
                                             providers::Provider* followed = nullptr);

// A provider's validator, built from the checks its tokens meet and what its
// load fetched: the one way, at start-up and while serving.
std::shared_ptr<validation::OIDCValidator> newProviderValidator(const ProviderChecks& checks,
                                                                const oidc::OIDCConfig& loaded);

}  // namespace zorvik
