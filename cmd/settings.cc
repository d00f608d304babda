#include "cmd/settings.h"

#include "base/format.h"
#include "certificates/keypair_reloader.h"
#include "cmd/shutdown.h"
#include "monitoring/monitoring.h"
#include "oidc/oidc_host_config.h"
#include "platform/httpserver/server.h"
#include "providers/refresher.h"

namespace zorvik {
namespace {

// Moves a parsed value into the record, or keeps the first failure.
template <typename T, typename U>
Status Take(Result<T> parsed, U* into) {
  if (!parsed) return parsed.error();
  *into = std::move(*parsed);
  return OkStatus();
}

}  // namespace

Result<Settings> ReadSettings(const EnvironmentLookup& lookup, std::string_view cgroup_root) {
  Settings s;
  // The order is the order in which start-up used to meet them, so that the
  // first invalid variable is still the one reported.
  if (Status st = Take(ParseShutdownDrainSeconds(lookup("SHUTDOWN_DRAIN_SECONDS")), &s.shutdown_drain); !st)
    return st.error();
  if (Status st =
          Take(web::ParseTokenReviewVersions(lookup(web::kTokenReviewVersionsEnvVar)), &s.token_review_versions);
      !st)
    return st.error();
  if (Status st = Take(web::ParseUnavailableKeysAsError(lookup(web::kUnavailableKeysAsErrorEnvVar)),
                       &s.unavailable_keys_as_error);
      !st)
    return st.error();
  if (Status st = Take(monitoring::ParseMetricsAddress(lookup("METRICS_ADDRESS")), &s.metrics_address); !st)
    return Errorf("Failed to start the metrics listener: %v", st.error());
  if (Status st = Take(providers::ParseProviderRefreshInterval(lookup("PROVIDER_REFRESH_INTERVAL")),
                       &s.provider_refresh_interval);
      !st)
    return st.error();
  for (const auto& [variable, into] :
       {std::pair{oidc::kPrimaryProviderAudiencesEnvVar, &s.primary_provider.audiences},
        std::pair{oidc::kAlternateProviderAudiencesEnvVar, &s.alternate_provider.audiences}}) {
    if (Status st = Take(oidc::ParseProviderAudiences(variable, lookup(variable)), into); !st) return st.error();
  }
  for (const auto& [variable, into] :
       {std::pair{oidc::kPrimaryProviderSigningAlgorithmsEnvVar, &s.primary_provider.signing_algorithms},
        std::pair{oidc::kAlternateProviderSigningAlgorithmsEnvVar, &s.alternate_provider.signing_algorithms}}) {
    if (Status st = Take(oidc::ParseProviderSigningAlgorithms(variable, lookup(variable)), into); !st)
      return st.error();
  }
  if (Status st = Take(certificates::ParseCertReloadInterval(lookup("CERT_RELOAD_INTERVAL")), &s.cert_reload_interval);
      !st)
    return Errorf("Failed to create keypair reloader: %v", st.error());
  if (Status st = Take(httpserver::ParseServerThreads(lookup("SERVER_THREADS")), &s.server_threads); !st)
    return st.error();
  if (Status st = Take(httpserver::ParseClientMemoryBudget(lookup("CLIENT_MEMORY_BUDGET"), cgroup_root),
                       &s.client_memory_budget);
      !st)
    return st.error();
  if (Status st = Take(httpserver::ParseConnectionErrorLogInterval(lookup("CONNECTION_ERROR_LOG_INTERVAL")),
                       &s.connection_error_log_interval);
      !st)
    return st.error();
  return s;
}

}  // namespace zorvik
