#include "cmd/oidc_validator.h"

#include "platform/log/log.h"
#include "validation/config.h"
#include "validation/validator.h"

namespace zorvik {

const std::string& OIDCHostValidatorName(const oidc::OIDCHostConfig& hostConfig) {
  // The configured names, never the derived discovery URL, name the validator.
  return hostConfig.OIDCDiscoveryEndpoint.empty() ? hostConfig.Issuer : hostConfig.OIDCDiscoveryEndpoint;
}

Status addValidatorConfigurationFromOIDCHost(const oidc::OIDCHostConfig& hostConfig,
                                             validation::MultiValidator& multiValidator, const oidc::FetchEnv& env) {
  Result<oidc::OIDCConfig> loaded = oidc::LoadOIDCConfiguration(hostConfig, env);
  if (!loaded) return loaded.error();

  validation::ValidationConfigWatcher watcher{validation::NewOIDCValidator()};
  watcher.UpdateValidator(*loaded);

  const std::string& name = OIDCHostValidatorName(hostConfig);
  multiValidator.AddValidator(name, watcher.ManagedValidator);
  LOG_INFO("Config loaded from: %s", name);
  return OkStatus();
}

}  // namespace zorvik
