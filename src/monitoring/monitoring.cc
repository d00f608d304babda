/*
 * Registers the service's metric series in one registry and turns the events that other objects
 * report into updates of them. The constructor takes the counters, gauges and the histogram from
 * the registry and keeps pointers to them in Series, so an event method only picks a pointer and
 * updates it. Request counts take another path: they sit in an array of atomics that a collector
 * turns into samples. The label tables are indexed by enum value, which ties their order to the
 * enums. Apart from this, two free functions parse the listener's address and start serving the
 * registry's text.
 */
#include "monitoring/monitoring.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace zorvik::monitoring {
namespace {

// Index 0 is HTTP/1.1 and index 1 is HTTP/2; RequestServed and the collector both rely on that
// order.
constexpr int kProtocols = 2;  // HTTP/1.1, HTTP/2
constexpr int kFirstStatus = 100;
// A status takes slot status - 100, so 200 is slot 100 and 599 is slot 499, the last one.
constexpr int kStatuses = 500;  // 100 to 599

// Reviews take from tens of microseconds (a refusal before any signature
// check) to milliseconds (an RSA verify on a busy node).
const std::vector<double> kReviewBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// The two label values of one review outcome. A success carries the reason "none", so that both
// results have the same label set.
struct OutcomeLabel {
  const char* result;
  const char* reason;
};
// Indexed by the numeric value of ReviewOutcome, so the entries must keep the enum's order. The
// assert below compares lengths only: it stops the build when an outcome is added without its
// labels, but two swapped entries would still compile and count under each other's reason.
constexpr OutcomeLabel kOutcomeLabels[] = {
    {"authenticated", "none"},
    {"unauthenticated", "bad_request"},
    {"unauthenticated", "malformed_token"},
    {"unauthenticated", "issuer"},
    {"unauthenticated", "audience"},
    {"unauthenticated", "expired"},
    {"unauthenticated", "algorithm"},
    {"unauthenticated", "signature"},
    {"unauthenticated", "claims"},
    {"unauthenticated", "keys_unavailable"},
};
static_assert(std::size(kOutcomeLabels) == static_cast<size_t>(ReviewOutcome::kCount));

// In the order of ValidatorSource. The provider series take their source label from here too, with
// the same index.
constexpr const char* kSourceLabels[] = {"primary_provider", "alternate_provider", "primary_file", "alternate_file"};
static_assert(std::size(kSourceLabels) == static_cast<size_t>(ValidatorSource::kCount));

// In the order of ShedReason, which indexes both this table and the counters.
constexpr const char* kShedLabels[] = {"connection_cap", "memory_budget_new_connection", "memory_budget"};
static_assert(std::size(kShedLabels) == static_cast<size_t>(httpserver::ShedReason::kCount));

// The sources that are providers come first.
constexpr size_t kProviderSources = 2;
// Indexed by oidc::Document. The assert pins the two values themselves, because they are also used
// as array indexes in ProviderFetch.
constexpr const char* kDocumentLabels[] = {"discovery", "keyset"};
static_assert(static_cast<size_t>(oidc::Document::kDiscovery) == 0 &&
              static_cast<size_t>(oidc::Document::kKeySet) == 1);

// Gives the source's index into the provider arrays, or kProviderSources for a source that is no
// provider: index 1 stays 1, while 2 and 3 both become 2. That value is one past the arrays' end,
// so callers must compare before they index.
size_t ProviderIndex(ValidatorSource source) {
  const size_t i = static_cast<size_t>(source);
  return i < kProviderSources ? i : kProviderSources;
}

}  // namespace

// Holds pointers into the registry, which hands out the metrics by reference; nothing here deletes
// them. The object itself lives on the heap at a fixed address, which the request collector needs
// because it captures a raw pointer to it.
struct ServiceMetrics::Series {
  // The slot of kKeysUnavailable stays null when the constructor's flag is off, so a reader must
  // check before use.
  std::array<metrics::Counter*, static_cast<size_t>(ReviewOutcome::kCount)> reviews{};
  metrics::Histogram* review_seconds = nullptr;
  metrics::Gauge* open_connections = nullptr;
  std::array<metrics::Counter*, static_cast<size_t>(httpserver::ShedReason::kCount)> shed{};
  metrics::Gauge* client_memory = nullptr;
  metrics::Gauge* client_memory_budget = nullptr;
  // One row of 500 slots per protocol, 1000 in all. Keeping plain counts here lets the collector
  // leave out the many pairs that never occur.
  std::array<std::atomic<uint64_t>, kProtocols * kStatuses> requests{};
  std::array<metrics::Gauge*, static_cast<size_t>(ValidatorSource::kCount)> validators{};
  metrics::Counter* reload_ok = nullptr;
  metrics::Counter* reload_failed = nullptr;
  metrics::Gauge* certificate_expiry = nullptr;
  metrics::Counter* broker_ok = nullptr;
  metrics::Counter* broker_failed = nullptr;
  metrics::Gauge* build_info = nullptr;
  // [source][document][ok]
  std::array<std::array<std::array<metrics::Counter*, 2>, 2>, kProviderSources> provider_fetches{};
  std::array<metrics::Gauge*, kProviderSources> keyset_success{};
  std::array<metrics::Gauge*, kProviderSources> provider_keys{};
};

// Registers the series up front, so that a counter shows as 0 before its first event instead of
// being absent. The addresses of the returned references are kept, so the metrics must stay where
// they are for the registry's lifetime.
ServiceMetrics::ServiceMetrics(bool keys_unavailable_reason) : s_(std::make_unique<Series>()) {
  for (size_t i = 0; i < s_->reviews.size(); ++i) {
    // A class that only an opt-in setting gives shows only with it.
    if (i == static_cast<size_t>(ReviewOutcome::kKeysUnavailable) && !keys_unavailable_reason) continue;
    s_->reviews[i] = &registry_.AddCounter(
        "zorvik_token_reviews_total", "Token reviews answered, by result and, for refusals, the class of the reason.",
        {{"result", kOutcomeLabels[i].result}, {"reason", kOutcomeLabels[i].reason}});
  }
  s_->review_seconds =
      &registry_.AddHistogram("zorvik_token_review_duration_seconds",
                              "Time from receiving a token review to its answer written.", kReviewBuckets);
  registry_.AddCollector(
      "zorvik_http_requests_total", "HTTPS requests answered, by protocol and status.", metrics::Type::kCounter,
      [s = s_.get()](metrics::SampleSinkIf& sink) {
        for (int p = 0; p < kProtocols; ++p) {
          for (int i = 0; i < kStatuses; ++i) {
            // Relaxed is enough, since each count stands alone: a scrape may catch one request and
            // miss another, but no single count is torn.
            uint64_t n = s->requests[p * kStatuses + i].load(std::memory_order_relaxed);
            // A pair of protocol and status appears only from its first request on, unlike the
            // review counters, which show at zero.
            if (n == 0) continue;
            sink.Add({{"protocol", p == 0 ? "HTTP/1.1" : "HTTP/2"}, {"status", std::to_string(kFirstStatus + i)}},
                     static_cast<double>(n));
          }
        }
      });
  s_->open_connections =
      &registry_.AddGauge("zorvik_http_open_connections", "HTTPS connections currently open (handshakes included).");
  for (size_t i = 0; i < s_->shed.size(); ++i) {
    s_->shed[i] = &registry_.AddCounter("zorvik_http_connections_shed_total",
                                        "HTTPS connections the server closed to make room, by reason.",
                                        {{"reason", kShedLabels[i]}});
  }
  s_->client_memory = &registry_.AddGauge("zorvik_client_memory_in_use_bytes",
                                          "Bytes all HTTPS clients together make the server hold, against the "
                                          "client memory budget.");
  s_->client_memory_budget =
      &registry_.AddGauge("zorvik_client_memory_budget_bytes", "The client memory budget (CLIENT_MEMORY_BUDGET).");
  for (size_t i = 0; i < s_->validators.size(); ++i) {
    s_->validators[i] = &registry_.AddGauge("zorvik_validators_loaded",
                                            "Validators loaded, by source (1 once loaded, at start-up or, for a "
                                            "provider followed while serving, later; 0: not configured or failed).",
                                            {{"source", kSourceLabels[i]}});
  }
  s_->reload_ok = &registry_.AddCounter("zorvik_certificate_reloads_total",
                                        "Reloads of the serving certificate after its file changed, by result.",
                                        {{"result", "success"}});
  // Same name as the success counter with another result label; the help text was given there, so
  // it is left empty here.
  s_->reload_failed = &registry_.AddCounter("zorvik_certificate_reloads_total", "", {{"result", "failure"}});
  s_->certificate_expiry = &registry_.AddGauge("zorvik_serving_certificate_expiry_timestamp_seconds",
                                               "Expiry (notAfter) of the serving certificate the reloader holds, "
                                               "in seconds since the epoch.");
  s_->broker_ok =
      &registry_.AddCounter("zorvik_broker_registrations_total",
                            "Registrations with the authentication broker, by result.", {{"result", "success"}});
  s_->broker_failed = &registry_.AddCounter("zorvik_broker_registrations_total", "", {{"result", "failure"}});
  for (size_t i = 0; i < kProviderSources; ++i) {
    for (size_t d = 0; d < 2; ++d) {
      for (bool ok : {true, false}) {
        // `ok` is the last index: false is 0 and true is 1, the same mapping ProviderFetch uses.
        // Two sources, two documents and two results make eight counters.
        s_->provider_fetches[i][d][ok] = &registry_.AddCounter(
            "zorvik_provider_fetches_total",
            "Fetches of a provider's documents (retries included), at start-up and while serving, by result.",
            {{"source", kSourceLabels[i]}, {"document", kDocumentLabels[d]}, {"result", ok ? "success" : "failure"}});
      }
    }
  }
  for (size_t i = 0; i < kProviderSources; ++i) {
    s_->keyset_success[i] = &registry_.AddGauge("zorvik_provider_keyset_last_success_timestamp_seconds",
                                                "When a provider's key set was last fetched, in seconds since the "
                                                "epoch (0: never).",
                                                {{"source", kSourceLabels[i]}});
  }
  for (size_t i = 0; i < kProviderSources; ++i) {
    s_->provider_keys[i] = &registry_.AddGauge(
        "zorvik_provider_keys", "Keys in the set a provider's validator holds now.", {{"source", kSourceLabels[i]}});
  }
}

// Defined here because Series is incomplete in the header, and unique_ptr needs the full type to
// delete it.
ServiceMetrics::~ServiceMetrics() = default;

// The time is observed even where the outcome has no counter, so the histogram's count can exceed
// the sum of the review counters.
void ServiceMetrics::ReviewDone(ReviewOutcome outcome, std::chrono::nanoseconds elapsed) {
  if (metrics::Counter* reviews = s_->reviews[static_cast<size_t>(outcome)]) reviews->Inc();
  // duration<double> counts in seconds, the unit of the buckets: 300 microseconds become 0.0003
  // and land in the 0.0005 bucket.
  s_->review_seconds->Observe(std::chrono::duration<double>(elapsed).count());
}

void ServiceMetrics::ConnectionOpened() { s_->open_connections->Add(1); }
// Must be called once for each ConnectionOpened, or the gauge drifts for good.
void ServiceMetrics::ConnectionClosed() { s_->open_connections->Add(-1); }

// The range check keeps the index inside the array: 42 or 600 is dropped. Any protocol string
// other than "HTTP/2" counts as HTTP/1.1.
void ServiceMetrics::RequestServed(std::string_view protocol, int status) {
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  const int p = protocol == "HTTP/2" ? 1 : 0;
  // For HTTP/2 and 404 this is 1 * 500 + 304 = slot 804.
  s_->requests[p * kStatuses + (status - kFirstStatus)].fetch_add(1, std::memory_order_relaxed);
}

// Adds the number of connections, not one per call: calls with 3 and 2 leave 5.
void ServiceMetrics::ConnectionsShed(httpserver::ShedReason reason, size_t connections) {
  const size_t i = static_cast<size_t>(reason);
  if (i < s_->shed.size()) s_->shed[i]->Inc(connections);
}

void ServiceMetrics::ClientMemory(int64_t in_use_bytes, int64_t budget_bytes) {
  s_->client_memory->Set(static_cast<double>(in_use_bytes));
  s_->client_memory_budget->Set(static_cast<double>(budget_bytes));
}

// Sets rather than adds, so a repeated call leaves the gauge at 1.
void ServiceMetrics::ValidatorLoaded(ValidatorSource source) { s_->validators[static_cast<size_t>(source)]->Set(1); }

// Every provider fetch is counted, but only a successful key set fetch moves the timestamp. A
// failure leaves the earlier stamp standing, so its age tells how old the last good fetch is.
void ServiceMetrics::ProviderFetch(ValidatorSource source, oidc::Document document, bool ok) {
  const size_t i = ProviderIndex(source);
  if (i == kProviderSources) return;
  s_->provider_fetches[i][static_cast<size_t>(document)][ok]->Inc();
  if (ok && document == oidc::Document::kKeySet) {
    // The wall clock, because the gauge is read as seconds since the epoch; a steady clock has no
    // such meaning.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    s_->keyset_success[i]->Set(std::chrono::duration<double>(now).count());
  }
}

void ServiceMetrics::ProviderKeys(ValidatorSource source, size_t keys) {
  const size_t i = ProviderIndex(source);
  if (i == kProviderSources) return;
  s_->provider_keys[i]->Set(static_cast<double>(keys));
}

void ServiceMetrics::CertificateReload(bool ok) { (ok ? s_->reload_ok : s_->reload_failed)->Inc(); }

void ServiceMetrics::ServingCertificateExpiry(int64_t unix_seconds) {
  s_->certificate_expiry->Set(static_cast<double>(unix_seconds));
}

void ServiceMetrics::BrokerRegistration(bool ok) { (ok ? s_->broker_ok : s_->broker_failed)->Inc(); }

void ServiceMetrics::SetBuildInfo(std::string_view version, std::string_view build_number,
                                  std::string_view build_type) {
  // Registered only now, as the label values are not known in the constructor. The facts are in
  // the labels; the value is a constant 1.
  registry_
      .AddGauge("zorvik_build_info", "Build information of the running binary (value 1).",
                {{"version", std::string(version)},
                 {"buildnumber", std::string(build_number)},
                 {"buildtype", std::string(build_type)}})
      .Set(1);
}

// An empty optional is a success, not an error, so callers check the result first and then whether
// it holds an address.
Result<std::optional<metrics::ListenAddress>> ParseMetricsAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<metrics::ListenAddress>();
  Result<metrics::ListenAddress> address = metrics::ParseListenAddress(value);
  if (!address) return Errorf("invalid METRICS_ADDRESS %q: %v", value, address.error());
  return std::optional<metrics::ListenAddress>(*address);
}

Result<std::unique_ptr<metrics::Listener>> StartMetricsListener(const metrics::ListenAddress& address,
                                                                std::shared_ptr<ServiceMetrics> service_metrics) {
  // Comes before the move below, which empties service_metrics, and before the start, so that the
  // first scrape already has the process metrics.
  metrics::AddProcessMetrics(service_metrics->registry());
  return metrics::Listener::Start(address, [m = std::move(service_metrics)] { return m->registry().Expose(); });
}

}  // namespace zorvik::monitoring
