#include "monitoring/monitoring.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::monitoring {
namespace {

using std::chrono::microseconds;

TEST(MetricsAddressTest, UnsetEmptyValidAndInvalid) {
  EXPECT_FALSE(parseMetricsAddress(nullptr)->has_value());
  EXPECT_FALSE(parseMetricsAddress("")->has_value());
  auto any = parseMetricsAddress(":9090");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->host, "");
  EXPECT_EQ((*any)->port, 9090);
  EXPECT_EQ((*parseMetricsAddress("127.0.0.1:0"))->host, "127.0.0.1");
  for (const char* bad : {"9090", "localhost", ":http", ":99999", " :9090"}) {
    auto got = parseMetricsAddress(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message, std::string("invalid METRICS_ADDRESS \"") + bad + "\": want host:port or :port");
  }
}

bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceMetricsTest, EveryEventMovesItsSeries) {
  ServiceMetrics m;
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
  m.ValidatorLoaded(ValidatorSource::kAlternateFile);
  m.CertificateReload(true);
  m.CertificateReload(false);
  m.CertificateReload(false);
  m.ServingCertificateExpiry(1800000000);
  m.BrokerRegistration(true);
  m.SetBuildInfo("1.0.0", "7", "release");
  const std::string text = m.registry().Expose();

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
           R"(zorvik_validators_loaded{source="alternate_file"} 1)",
           R"(zorvik_validators_loaded{source="primary_provider"} 0)",
           R"(zorvik_certificate_reloads_total{result="success"} 1)",
           R"(zorvik_certificate_reloads_total{result="failure"} 2)",
           R"(zorvik_serving_certificate_expiry_timestamp_seconds 1800000000)",
           R"(zorvik_broker_registrations_total{result="success"} 1)",
           R"(zorvik_broker_registrations_total{result="failure"} 0)",
           R"(zorvik_build_info{version="1.0.0",buildnumber="7",buildtype="release"} 1)",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("status=\"42\""), std::string::npos);
}

}  // namespace
}  // namespace zorvik::monitoring
