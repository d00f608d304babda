/*
 * Collects the service's environment variables into one Settings value. Each raw value goes
 * straight to the parser of the module that uses it, and the parser's result is stored without
 * being checked, so an invalid variable doesn't stop the others from being read. Plain text values
 * are copied as they are.
 */
#include "cmd/settings.h"

#include <string>
#include <string_view>

#include "certificates/keypair_reloader.h"
#include "cmd/shutdown.h"
#include "monitoring/monitoring.h"
#include "oidc/oidc_host_config.h"
#include "platform/httpserver/server.h"
#include "providers/refresher.h"

namespace zorvik {

Settings ReadSettings(const EnvironmentLookup& lookup, std::string_view cgroup_root) {
  // Shared by both providers, which differ just in the names of their variables.
  const auto provider = [&](const char* audiences, const char* algorithms) {
    return ProviderSettings{
        .audiences = oidc::ParseProviderAudiences(audiences, lookup(audiences)),
        .signing_algorithms = oidc::ParseProviderSigningAlgorithms(algorithms, lookup(algorithms)),
    };
  };
  // Unset and empty both come out as an empty string. The value is copied because the pointer
  // std::getenv returns isn't ours to keep, and the name is copied because a string_view needn't
  // end in a null byte.
  const auto text = [&](std::string_view name) {
    const char* value = lookup(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
  std::string no_proxy = text("no_proxy");
  // The lower-case name wins when both are set; NO_PROXY isn't even looked up then.
  if (no_proxy.empty()) no_proxy = text("NO_PROXY");
  // Designated initializers must follow the order in which Settings declares its fields, so a new
  // field goes at the same place in both. no_proxy is copied into two fields, so it can't be moved
  // into the first.
  return Settings{
      .shutdown_drain = ParseShutdownDrainSeconds(lookup("SHUTDOWN_DRAIN_SECONDS")),
      .token_review_versions = web::ParseTokenReviewVersions(lookup(web::kTokenReviewVersionsEnvVar)),
      .unavailable_keys_as_error = web::ParseUnavailableKeysAsError(lookup(web::kUnavailableKeysAsErrorEnvVar)),
      .metrics_address = monitoring::ParseMetricsAddress(lookup("METRICS_ADDRESS")),
      .provider_refresh_interval = providers::ParseProviderRefreshInterval(lookup("PROVIDER_REFRESH_INTERVAL")),
      .primary_provider =
          provider(oidc::kPrimaryProviderAudiencesEnvVar, oidc::kPrimaryProviderSigningAlgorithmsEnvVar),
      .alternate_provider =
          provider(oidc::kAlternateProviderAudiencesEnvVar, oidc::kAlternateProviderSigningAlgorithmsEnvVar),
      .cert_reload_interval = certificates::ParseCertReloadInterval(lookup("CERT_RELOAD_INTERVAL")),
      .server_threads = httpserver::ParseServerThreads(lookup("SERVER_THREADS")),
      .client_memory_budget = httpserver::ParseClientMemoryBudget(lookup("CLIENT_MEMORY_BUDGET"), cgroup_root),
      .connection_error_log_interval =
          httpserver::ParseConnectionErrorLogInterval(lookup("CONNECTION_ERROR_LOG_INTERVAL")),
      .no_proxy = no_proxy,
      .in_cluster =
          {
              .service_host = text("KUBERNETES_SERVICE_HOST"),
              .service_port = text("KUBERNETES_SERVICE_PORT"),
              .service_account_dir = text(kube::kServiceAccountDirEnv),
              .no_proxy = no_proxy,
          },
  };
}

}  // namespace zorvik
