/*
 * Checks the address parser against good and bad values, and ServiceMetrics through the text its
 * registry exposes. The metrics tests fire events on a fresh object, call Expose and look for
 * whole lines in the result, so they cover names, labels and label order as well as values. No
 * listener is started.
 */
#include "monitoring/monitoring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zorvik::monitoring {
namespace {

using std::chrono::microseconds;

TEST(MetricsAddressTest, UnsetEmptyValidAndInvalid) {
  EXPECT_FALSE(ParseMetricsAddress(nullptr)->has_value());
  EXPECT_FALSE(ParseMetricsAddress("")->has_value());
  auto any = ParseMetricsAddress(":9090");
  ASSERT_TRUE(any.ok());
  // A missing host is accepted and stays an empty string.
  EXPECT_EQ((*any)->host, "");
  EXPECT_EQ((*any)->port, 9090);
  // Port 0 parses like any other port.
  EXPECT_EQ((*ParseMetricsAddress("127.0.0.1:0"))->host, "127.0.0.1");
  // In turn: no colon, no port, a port that is not a number, a port above 65535, and a leading
  // space, which is not trimmed.
  for (const char* bad : {"9090", "localhost", ":http", ":99999", " :9090"}) {
    auto got = ParseMetricsAddress(bad);
    ASSERT_FALSE(got.ok()) << bad;
    // Compares the whole message, so a change of wording or quoting fails here.
    EXPECT_EQ(got.error().message, std::string("invalid METRICS_ADDRESS \"") + bad + "\": want host:port or :port");
  }
}

// Wants a newline on both sides, so that a line ending in " 1" does not match one ending in " 10".
// The very first line of the text has no newline before it and would not be found.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// All events go to one object and the text is taken once at the end, so each expected value is the
// sum or the last setting over all calls.
TEST(ServiceMetricsTest, EveryEventMovesItsSeries) {
  ServiceMetrics m;
  // The four times test the cumulative buckets: 50 and 10 microseconds fit under 0.0001 (2), 300
  // microseconds join at 0.0005 (3), and 3 seconds exceed the last bound of 2.5, so they show only
  // in +Inf (4).
  m.ReviewDone(ReviewOutcome::kAuthenticated, microseconds(300));
  m.ReviewDone(ReviewOutcome::kSignature, microseconds(50));
  m.ReviewDone(ReviewOutcome::kSignature, std::chrono::seconds(3));
  m.ReviewDone(ReviewOutcome::kBadRequest, microseconds(10));
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed();
  m.RequestServed("HTTP/2", 200);
  m.RequestServed("HTTP/2", 200);
  m.RequestServed("HTTP/1.1", 405);
  m.RequestServed("HTTP/1.1", 42);  // not a status: dropped
  // Two calls with one reason must add up to 5, while the other reason keeps its own 1.
  m.ConnectionsShed(httpserver::ShedReason::kMemoryBudget, 3);
  m.ConnectionsShed(httpserver::ShedReason::kMemoryBudget, 2);
  m.ConnectionsShed(httpserver::ShedReason::kConnectionCap, 1);
  // 5 << 20 is 5242880 and 64 << 20 is 67108864, as the lines below spell out in full digits.
  m.ClientMemory(5 << 20, 64 << 20);
  m.ValidatorLoaded(ValidatorSource::kAlternateFile);
  m.CertificateReload(true);
  m.CertificateReload(false);
  m.CertificateReload(false);
  m.ServingCertificateExpiry(1800000000);
  m.BrokerRegistration(true);
  m.SetBuildInfo("1.0.0", "7", "release");
  m.ProviderFetch(ValidatorSource::kPrimaryProvider, oidc::Document::kDiscovery, true);
  // A failed key set fetch must count as a failure and leave this provider's timestamp at 0.
  m.ProviderFetch(ValidatorSource::kPrimaryProvider, oidc::Document::kKeySet, false);
  m.ProviderFetch(ValidatorSource::kAlternateProvider, oidc::Document::kKeySet, true);
  m.ProviderFetch(ValidatorSource::kPrimaryFile, oidc::Document::kKeySet, true);  // not a provider: dropped
  m.ProviderKeys(ValidatorSource::kAlternateProvider, 3);
  const std::string text = m.registry().Expose();

  // Lines that end in 0 check that a series is there before any event has touched it.
  for (const char* line : {
           R"(zorvik_token_reviews_total{result="authenticated",reason="none"} 1)",
           R"(zorvik_token_reviews_total{result="unauthenticated",reason="signature"} 2)",
           R"(zorvik_token_reviews_total{result="unauthenticated",reason="bad_request"} 1)",
           R"(zorvik_token_reviews_total{result="unauthenticated",reason="issuer"} 0)",
           R"(zorvik_token_review_duration_seconds_bucket{le="0.0001"} 2)",
           R"(zorvik_token_review_duration_seconds_bucket{le="0.0005"} 3)",
           R"(zorvik_token_review_duration_seconds_bucket{le="2.5"} 3)",
           R"(zorvik_token_review_duration_seconds_bucket{le="+Inf"} 4)",
           R"(zorvik_token_review_duration_seconds_count 4)",
           R"(zorvik_http_open_connections 1)",
           R"(zorvik_http_requests_total{protocol="HTTP/1.1",status="405"} 1)",
           R"(zorvik_http_requests_total{protocol="HTTP/2",status="200"} 2)",
           R"(zorvik_http_connections_shed_total{reason="memory_budget"} 5)",
           R"(zorvik_http_connections_shed_total{reason="connection_cap"} 1)",
           R"(zorvik_http_connections_shed_total{reason="memory_budget_new_connection"} 0)",
           R"(zorvik_client_memory_in_use_bytes 5242880)",
           R"(zorvik_client_memory_budget_bytes 67108864)",
           R"(zorvik_validators_loaded{source="alternate_file"} 1)",
           R"(zorvik_validators_loaded{source="primary_provider"} 0)",
           R"(zorvik_certificate_reloads_total{result="success"} 1)",
           R"(zorvik_certificate_reloads_total{result="failure"} 2)",
           R"(zorvik_serving_certificate_expiry_timestamp_seconds 1800000000)",
           R"(zorvik_broker_registrations_total{result="success"} 1)",
           R"(zorvik_broker_registrations_total{result="failure"} 0)",
           R"(zorvik_build_info{version="1.0.0",buildnumber="7",buildtype="release"} 1)",
           R"(zorvik_provider_fetches_total{source="primary_provider",document="discovery",result="success"} 1)",
           R"(zorvik_provider_fetches_total{source="primary_provider",document="keyset",result="failure"} 1)",
           R"(zorvik_provider_fetches_total{source="primary_provider",document="keyset",result="success"} 0)",
           R"(zorvik_provider_fetches_total{source="alternate_provider",document="keyset",result="success"} 1)",
           R"(zorvik_provider_keyset_last_success_timestamp_seconds{source="primary_provider"} 0)",
           R"(zorvik_provider_keys{source="alternate_provider"} 3)",
           R"(zorvik_provider_keys{source="primary_provider"} 0)",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("status=\"42\""), std::string::npos);
  // Source comes before document in the fetch labels, so this text would appear if a file source
  // had been given a fetch series.
  EXPECT_EQ(text.find("primary_file\",document"), std::string::npos);
  // A key set fetched stamps its provider with the time now.
  const std::string stamp = R"(zorvik_provider_keyset_last_success_timestamp_seconds{source="alternate_provider"} )";
  const size_t at = text.find(stamp);
  // Must stop the test here: with npos, the offset computed next would be meaningless.
  ASSERT_NE(at, std::string::npos);
  // stod stops at the newline after the number, so the rest of the text does not matter.
  const double when = std::stod(text.substr(at + stamp.size()));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The stamp cannot be compared exactly; the wide window still tells the present time from 0 or
  // from a value in other units.
  EXPECT_GT(when, now - 600);
  EXPECT_LE(when, now + 1);
  EXPECT_EQ(text.find("keys_unavailable"), std::string::npos);  // only with the setting that gives it
}

// The flag registers the extra counter, so the same two calls that a default object would not
// count by reason give 2 here.
TEST(ServiceMetricsTest, KeysUnavailableIsCountedWhenItsSettingIsOn) {
  ServiceMetrics m(true);
  m.ReviewDone(ReviewOutcome::kKeysUnavailable, microseconds(10));
  m.ReviewDone(ReviewOutcome::kKeysUnavailable, microseconds(10));
  EXPECT_TRUE(Has(m.registry().Expose(),
                  R"(zorvik_token_reviews_total{result="unauthenticated",reason="keys_unavailable"} 2)"));
}

}  // namespace
}  // namespace zorvik::monitoring
