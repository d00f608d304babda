// The service's metrics: what is counted, under which names, and the opt-in
// listener that serves them (environment variable METRICS_ADDRESS). One
// ServiceMetrics observes every object that counts; start-up makes it and
// hands it to each through its options.
//
//   auto metrics = std::make_shared<ServiceMetrics>();
//   server_options.observer = metrics;            // and the handler, reloader, ...
//
//   auto address = ParseMetricsAddress(value);   // unset: no listener
//   if (!address) LOG_FATAL("...: %v", address.error());
//   if (*address) listener = StartMetricsListener(**address, metrics);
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
#include "certificates/keypair_reloader.h"
#include "platform/httpserver/server_options.h"
#include "platform/metrics/listener.h"
#include "platform/metrics/metrics.h"
#include "providers/refresher.h"
#include "tuskeno/tuskeno_config.h"
#include "web/token_review_endpoint.h"

namespace zorvik::monitoring {

using providers::ValidatorSource;
using web::ReviewOutcome;

class ServiceMetrics final : public httpserver::ServerObserverIf,
                             public web::ReviewObserverIf,
                             public providers::ProviderObserverIf,
                             public certificates::ReloaderObserverIf,
                             public tuskeno::RegistrationObserverIf {
 public:
  // Every series registered, every count zero; the refusal class
  // keys_unavailable only when `keys_unavailable_reason` (reviews are
  // answered in that class only with UNAVAILABLE_KEYS_AS_ERROR).
  explicit ServiceMetrics(bool keys_unavailable_reason = false);
  ~ServiceMetrics() override;

  void ReviewDone(ReviewOutcome outcome, std::chrono::nanoseconds elapsed) override;

  // The HTTPS server's events.
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void RequestServed(std::string_view protocol, int status) override;
  void ConnectionsShed(httpserver::ShedReason reason, size_t connections) override;
  void ClientMemory(int64_t in_use_bytes, int64_t budget_bytes) override;

  void ValidatorLoaded(ValidatorSource source) override;
  // A provider's fetch of one document, its retries included, ended; a key
  // set fetched also stamps the provider's last success with the time now.
  // `source` is one of the two provider sources.
  void ProviderFetch(ValidatorSource source, oidc::Document document, bool ok) override;
  // The number of keys in the set the provider's validator holds now.
  void ProviderKeys(ValidatorSource source, size_t keys) override;
  void CertificateReload(bool ok) override;
  // The serving certificate's notAfter, as seconds since the epoch.
  void ServingCertificateExpiry(int64_t unix_seconds) override;
  void BrokerRegistration(bool ok) override;
  // The build information shown in the banner, as zorvik_build_info's labels.
  void SetBuildInfo(std::string_view version, std::string_view build_number, std::string_view build_type);

  metrics::Registry& registry() { return registry_; }

 private:
  struct Series;
  metrics::Registry registry_;
  std::unique_ptr<Series> s_;
};

// METRICS_ADDRESS's value (nullptr stands for "unset"): unset or empty gives
// no address; otherwise "host:port" or ":port". Any other value is an error
// naming the variable and the value.
Result<std::optional<metrics::ListenAddress>> ParseMetricsAddress(const char* value);

// Serves the metrics (with the process metrics, added to them here: once per
// ServiceMetrics) on the address; the listener keeps them alive.
Result<std::unique_ptr<metrics::Listener>> StartMetricsListener(const metrics::ListenAddress& address,
                                                                std::shared_ptr<ServiceMetrics> service_metrics);

}  // namespace zorvik::monitoring
