// Every environment variable the service knows, read once at start-up.
//
//   Result<Settings> settings = ReadSettings(std::getenv);
//   if (!settings) LOG_FATAL("%v", settings.error());
//
// Each value is parsed by its module's pure Parse… function; the record
// carries the results to where they act, through the options records.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/metrics/listener.h"
#include "web/token_review_endpoint.h"

namespace zorvik {

// The checks a provider's tokens meet beyond its key set; kept beside the
// configuration file's records, which stay as the file gave them.
struct ProviderChecks {
  std::vector<std::string> audiences;           // empty: no audience check
  std::vector<std::string> signing_algorithms;  // empty: RS256 alone
};

struct Settings {
  std::optional<std::chrono::seconds> shutdown_drain;                 // SHUTDOWN_DRAIN_SECONDS; none: no drain
  web::TokenReviewVersions token_review_versions;                     // TOKEN_REVIEW_VERSIONS
  bool unavailable_keys_as_error = false;                             // UNAVAILABLE_KEYS_AS_ERROR
  std::optional<metrics::ListenAddress> metrics_address;              // METRICS_ADDRESS; none: no listener
  std::optional<std::chrono::nanoseconds> provider_refresh_interval;  // PROVIDER_REFRESH_INTERVAL
  ProviderChecks primary_provider;    // PRIMARY_PROVIDER_AUDIENCES, PRIMARY_PROVIDER_SIGNING_ALGORITHMS
  ProviderChecks alternate_provider;  // ALTERNATE_PROVIDER_AUDIENCES, ALTERNATE_PROVIDER_SIGNING_ALGORITHMS
  std::chrono::nanoseconds cert_reload_interval{0};       // CERT_RELOAD_INTERVAL
  unsigned server_threads = 0;                            // SERVER_THREADS; 0: DefaultServerThreads()
  httpserver::ClientMemoryBudget client_memory_budget;    // CLIENT_MEMORY_BUDGET
  std::chrono::seconds connection_error_log_interval{0};  // CONNECTION_ERROR_LOG_INTERVAL
};

// Looks a variable up; nullptr: unset (std::getenv's contract).
using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads the variables in the order start-up acts on them and fails with the
// first invalid one's error, exactly the line start-up ends with.
// `cgroup_root` is where the default client memory budget is looked up.
Result<Settings> ReadSettings(const EnvironmentLookup& lookup, std::string_view cgroup_root = "/sys/fs/cgroup");

}  // namespace zorvik
