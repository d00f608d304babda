// Every environment variable the service knows, read once at start-up.
//
//   Settings settings = ReadSettings(std::getenv);
//   if (!settings.server_threads) LOG_FATAL("%v", settings.server_threads.error());
//
// Each value is parsed by its module's pure Parse… function and kept as its
// result: start-up ends on an invalid one at the point where that setting
// acts, so the lines before it stay what they always were.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/kube/rest_client.h"
#include "platform/metrics/listener.h"
#include "web/token_review_endpoint.h"

namespace zorvik {

// The checks a provider's tokens meet beyond its key set; kept beside the
// configuration file's records, which stay as the file gave them.
struct ProviderChecks {
  std::vector<std::string> audiences;           // empty: no audience check
  std::vector<std::string> signing_algorithms;  // empty: RS256 alone
};

// A provider's variables as read.
struct ProviderSettings {
  Result<std::vector<std::string>> audiences;           // {PRIMARY,ALTERNATE}_PROVIDER_AUDIENCES
  Result<std::vector<std::string>> signing_algorithms;  // {PRIMARY,ALTERNATE}_PROVIDER_SIGNING_ALGORITHMS
};

struct Settings {
  Result<std::optional<std::chrono::seconds>> shutdown_drain;                 // SHUTDOWN_DRAIN_SECONDS; none: no drain
  Result<web::TokenReviewVersions> token_review_versions;                     // TOKEN_REVIEW_VERSIONS
  Result<bool> unavailable_keys_as_error;                                     // UNAVAILABLE_KEYS_AS_ERROR
  Result<std::optional<metrics::ListenAddress>> metrics_address;              // METRICS_ADDRESS; none: no listener
  Result<std::optional<std::chrono::nanoseconds>> provider_refresh_interval;  // PROVIDER_REFRESH_INTERVAL
  ProviderSettings primary_provider;
  ProviderSettings alternate_provider;
  Result<std::chrono::nanoseconds> cert_reload_interval;        // CERT_RELOAD_INTERVAL
  Result<unsigned> server_threads;                              // SERVER_THREADS; 0: DefaultServerThreads()
  Result<httpserver::ClientMemoryBudget> client_memory_budget;  // CLIENT_MEMORY_BUDGET
  Result<std::chrono::seconds> connection_error_log_interval;   // CONNECTION_ERROR_LOG_INTERVAL
  // no_proxy, or NO_PROXY when that is unset or empty: the hosts the
  // outbound clients reach without a proxy.
  std::string no_proxy;
  // KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT and
  // SELVANE_SERVICEACCOUNT_DIR (their checks are the in-cluster
  // configuration's), with no_proxy for the API client.
  kube::InClusterOptions in_cluster;
};

// Looks a variable up; nullptr: unset (std::getenv's contract).
using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads and parses every variable; reading fails on none, each field holds
// its value or why it is invalid. `cgroup_root` is where the default client
// memory budget is looked up.
Settings ReadSettings(const EnvironmentLookup& lookup, std::string_view cgroup_root = "/sys/fs/cgroup");

}  // namespace zorvik
