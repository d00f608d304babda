// The service's metrics: what is counted, under which names, and the opt-in
// listener that serves them (environment variable METRICS_ADDRESS).
//
//   ServiceMetrics& m = ServiceMetrics::Get();
//   m.ReviewDone(ReviewOutcome::kSignature, elapsed);
//
//   auto address = GetMetricsAddress();          // unset: no listener
//   if (!address) LOG_FATAL("...: %v", address.error());
//   if (*address) listener = StartMetricsListener(**address);
//
// Counting is always on and costs a relaxed atomic add; only the listener is
// optional. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpserver/server.h"
#include "platform/metrics/listener.h"
#include "platform/metrics/metrics.h"

namespace zorvik::monitoring {

// How a token review ended: authenticated, or the class of the refusal.
enum class ReviewOutcome {
  kAuthenticated,
  kBadRequest,  // unreadable body, not a review, wrong apiVersion or kind, no token
  kMalformedToken,
  kIssuer,  // no validator for the token's issuer
  kAudience,
  kExpired,  // expired beyond the tolerance, or not yet valid
  kAlgorithm,
  kSignature,
  kClaims,
  kCount
};

// Where a validator came from.
enum class ValidatorSource { kPrimaryProvider, kAlternateProvider, kPrimaryFile, kAlternateFile, kCount };

// The two documents fetched from a provider.
enum class ProviderDocument { kDiscovery, kKeySet };

class ServiceMetrics final : public httpserver::ServerObserverIf {
 public:
  // The process-wide instance, with every series registered.
  static ServiceMetrics& Get();
  // A separate instance for tests.
  ServiceMetrics();
  ~ServiceMetrics() override;

  void ReviewDone(ReviewOutcome outcome, std::chrono::nanoseconds elapsed);

  // The HTTPS server's events.
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void RequestServed(std::string_view protocol, int status) override;

  void ValidatorLoaded(ValidatorSource source);
  // A provider's fetch of one document, its retries included, ended; a key
  // set fetched also stamps the provider's last success with the time now.
  // `source` is one of the two provider sources.
  void ProviderFetch(ValidatorSource source, ProviderDocument document, bool ok);
  // The number of keys in the set the provider's validator holds now.
  void ProviderKeys(ValidatorSource source, size_t keys);
  void CertificateReload(bool ok);
  // The serving certificate's notAfter, as seconds since the epoch.
  void ServingCertificateExpiry(int64_t unix_seconds);
  void BrokerRegistration(bool ok);
  // The build information shown in the banner, as zorvik_build_info's labels.
  void SetBuildInfo(std::string_view version, std::string_view build_number, std::string_view build_type);

  metrics::Registry& registry() { return registry_; }

 private:
  struct Series;
  metrics::Registry registry_;
  std::unique_ptr<Series> s_;
};

// The process-wide instance as a server observer (shares Get()).
std::shared_ptr<httpserver::ServerObserverIf> ServerObserver();

// Reads METRICS_ADDRESS: unset or empty gives no address; otherwise
// "host:port" or ":port". Any other value is an error naming the variable
// and the value.
Result<std::optional<metrics::ListenAddress>> GetMetricsAddress();
Result<std::optional<metrics::ListenAddress>> parseMetricsAddress(const char* value);

// Serves ServiceMetrics::Get() (with the process metrics) on the address.
Result<std::unique_ptr<metrics::Listener>> StartMetricsListener(const metrics::ListenAddress& address);

}  // namespace zorvik::monitoring
