/*
 * Builds a validator from what a provider publishes and registers it under its configured name.
 * The load runs first and decides everything: on failure the registry isn't reached. On success
 * the same validator object goes to the registry and, when asked for, to the followed record, so a
 * later update through that record acts on the validator in use.
 */
#include "cmd/oidc_validator.h"

#include "platform/log/log.h"
#include "validation/config.h"
#include "validation/validator.h"

namespace zorvik {

const std::string& OIDCHostValidatorName(const oidc::OIDCHostConfig& hostConfig) {
  // The configured names, never the derived discovery URL, name the validator.
  return hostConfig.OIDCDiscoveryEndpoint.empty() ? hostConfig.Issuer : hostConfig.OIDCDiscoveryEndpoint;
}

std::shared_ptr<validation::OIDCValidator> newProviderValidator(const ProviderChecks& checks,
                                                                const oidc::OIDCConfig& loaded) {
  // Works on a copy, so the loaded configuration stays as fetched and the caller can still store
  // it.
  oidc::OIDCConfig checked = loaded;
  checked.Audiences = checks.audiences;
  checked.SigningAlgorithms = checks.signing_algorithms;
  validation::ValidationConfigWatcher watcher{validation::NewOIDCValidator(sys::Clock::System())};
  watcher.UpdateValidator(checked);
  return watcher.ManagedValidator;
}

Status addValidatorConfigurationFromOIDCHost(const oidc::OIDCHostConfig& hostConfig, const ProviderChecks& checks,
                                             validation::MultiValidator& multiValidator, const oidc::FetchEnv& env,
                                             providers::Provider* followed) {
  oidc::ProviderAccess access;
  std::string jwksUri;
  Result<oidc::OIDCConfig> loaded = oidc::LoadOIDCConfiguration(hostConfig, env, &access, &jwksUri);
  const std::string& name = OIDCHostValidatorName(hostConfig);
  // Filled before the load's result is looked at, so a failed provider can still be followed. The
  // record keeps a pointer to hostConfig, which must therefore outlive it.
  if (followed != nullptr) {
    followed->host_config = &hostConfig;
    followed->name = name;
    followed->access = access;
  }
  if (!loaded) return loaded.error();

  std::shared_ptr<validation::OIDCValidator> validator = newProviderValidator(checks, *loaded);
  multiValidator.AddValidator(name, validator);
  LOG_INFO("Config loaded from: %s", name);
  if (followed != nullptr) {
    // Moved from last, since the validator was built from this value above.
    followed->loaded = std::move(*loaded);
    followed->jwks_uri = std::move(jwksUri);
    followed->validator = std::move(validator);
  }
  return OkStatus();
}

}  // namespace zorvik
