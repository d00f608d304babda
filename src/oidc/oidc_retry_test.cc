/*
 * Checks the retry code from the bottom up: bounded random integers, the fractions made from them,
 * the delay computed from a fraction, and then whole fetches against an HTTPS stub. FakeRandom
 * feeds chosen bytes through Intn and Float64 into nextBackOffMillis, so the expected delays can
 * be worked out by hand. RecordingSleeper notes the waits instead of blocking. The fetch tests
 * compare the returned status, the retry log lines and the recorded waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

#include "oidc/oidc_client.h"
#include "platform/tls/certificate.h"
#include "test/support/log_capture.h"
#include "test/support/peer_process.h"
#include "test/support/peer_suites.h"

namespace zorvik::oidc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zorvik::testing::HttpsStubSuite;

// Hands out queued bytes; fails when the queue runs dry or failing is set.
class FakeRandom final : public sys::RandomSource {
 public:
  Status Read(uint8_t* buf, size_t n) override {
    // Counted before the check below, so failed reads show in the count too. A failing read takes
    // nothing from the queue.
    ++reads;
    if (failing || bytes.size() < n) return Errorf("no randomness");
    for (size_t i = 0; i < n; ++i) {
      buf[i] = bytes.front();
      bytes.pop_front();
    }
    return OkStatus();
  }
  // Queues the 7 bytes from which Float64 makes fraction index `n` (n < 2^53).
  void QueueFraction(uint64_t n) {
    // Most significant byte first, the order in which Intn puts the bytes together. With n below
    // 2^53 the first byte is under 32, so Intn's five-bit mask leaves it unchanged and no draw is
    // rejected.
    for (int i = 6; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  std::deque<uint8_t> bytes;
  bool failing = false;
  int reads = 0;
};

class RecordingSleeper final : public sys::Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override { waits.push_back(d.count()); }
  std::vector<int64_t> waits;
};

constexpr uint64_t kLargestFraction = (uint64_t{1} << 53) - 1;

TEST(IntnTest, UniformByRejectionSampling) {
  FakeRandom r;
  // max 5: three bits of one byte; 7, 6 and 5 are rejected, 3 is taken.
  r.bytes = {0xFF, 0xFE, 0x0D, 0x03};
  Result<int64_t> n = Intn(5, r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  // One read per queued byte: masked with 7 they give 7, 6, 5 and 3, and Intn draws again while
  // the value is above 4.
  EXPECT_EQ(r.reads, 4);

  // max 1 needs no randomness.
  FakeRandom none;
  none.failing = true;
  // Zero is the only possible result, so Intn returns before it reads and the failing source goes
  // unnoticed.
  EXPECT_EQ(*Intn(1, none), 0);

  // 2^53: seven bytes, the five low bits of the first one used.
  FakeRandom all_ones;
  all_ones.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*Intn(int64_t{1} << 53, all_ones), int64_t(kLargestFraction));

  EXPECT_FALSE(Intn(0, r));
  EXPECT_FALSE(Intn(-3, r));
  FakeRandom broken;
  broken.failing = true;
  EXPECT_FALSE(Intn(100, broken));
}

// Intn(3) draws two bits and rejects the value 3, about one draw in four, so 200 rounds almost
// surely exercise the rejection loop as well.
TEST(IntnTest, SystemSourceStaysInRange) {
  for (int i = 0; i < 200; ++i) {
    Result<int64_t> n = Intn(3);
    ASSERT_TRUE(n);
    EXPECT_GE(*n, 0);
    EXPECT_LT(*n, 3);
    Result<double> f = Float64();
    ASSERT_TRUE(f);
    EXPECT_GE(*f, 0.0);
    EXPECT_LT(*f, 1.0);
  }
}

TEST(Float64Test, ExactMultiplesOfTwoToTheMinus53) {
  FakeRandom r;
  r.QueueFraction(0);
  r.QueueFraction(kLargestFraction);
  r.QueueFraction(uint64_t{1} << 52);
  EXPECT_EQ(*Float64(r), 0.0);
  EXPECT_EQ(*Float64(r), 1.0 - 1.1102230246251565e-16);
  EXPECT_EQ(*Float64(r), 0.5);
}

// The drawn point lies between half the current delay and one and a half times it plus 1, and is
// then multiplied by 1.5. For 1126 and the largest fraction that is a hair under 563 + 1127 =
// 1690, times 1.5 just under 2535, cut to 2534.
TEST(NextBackOffMillisTest, WindowEndsAndLimit) {
  struct Case {
    double current;
    uint64_t fraction;
    int64_t want;
  } cases[] = {
      {500, 0, 375},                     // 1.5 * 250
      {500, kLargestFraction, 1126},     // 1.5 * (250 + 501 - tiny)
      {375, 0, 281},                     // one truncation, after * 1.5
      {1126, kLargestFraction, 2534},    // largest third delay
      {750, uint64_t{1} << 52, 1125},    // 1.5 * (375 + 751 / 2) = 1125.75
      {40000, kLargestFraction, 60000},  // above the limit
      {80000, 0, 60000},                 // lowest point already above it
      {1e300, 0, 60000},                 // far beyond int64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    FakeRandom r;
    r.QueueFraction(c.fraction);
    EXPECT_EQ(nextBackOffMillis(c.current, r), c.want);
  }
}

TEST(NextBackOffMillisTest, FailingRandomSourceTakesTheLowerEnd) {
  FakeRandom r;
  r.failing = true;
  EXPECT_EQ(nextBackOffMillis(500, r), 375);
  EXPECT_EQ(nextBackOffMillis(1000, r), 750);
}

class RetryTest : public HttpsStubSuite<RetryTest> {
 public:
  static std::string Routes() {
    return R"({
      "/doc": {"body": "{\"issuer\": \"https://issuer.test\", \"jwks_uri\": \"https://issuer.test/keys\"}"},
      "/flaky": {"fail_first": 1, "body": "{\"issuer\": \"https://flaky.test\"}"},
      "/flaky-slow": {"fail_first": 1, "body": "{\"issuer\": \"https://slow.test\"}"}
    })";
  }

 protected:
  static CertPoolRef Pool() {
    auto pool = httpclient::CertPool::New();
    pool->AddCert((*tls::Certificate::ParsePEMBundle(pki_->ca_pem()))[0]);
    return pool;
  }
  static std::vector<std::string> RetryLines(const testing::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& m : capture.Messages()) {
      if (m.starts_with("Failure accessing")) out.push_back(m);
    }
    return out;
  }

  FakeRandom random_;
  RecordingSleeper sleeper_;
  // Unused: every fetch here names its pool.
  std::unique_ptr<httpclient::Client> client_ = std::move(*httpclient::Client::Create({}));
  // Must stay declared after client_: members are initialized in declaration order, and
  // client_.get() needs the finished client.
  FetchEnv env_{.client = client_.get(), .sleeper = &sleeper_, .random = &random_};
};

TEST_F(RetryTest, FirstAttemptSucceedsWithoutWaitOrRandomness) {
  testing::ScopedCapture capture;
  oidcDiscoveryDocument doc;
  ASSERT_TRUE(loadDataFromUrlWithRetry(stub_->base_url() + "/doc", Pool(), &doc, env_));
  EXPECT_EQ(doc.IssuerUrl, "https://issuer.test");
  EXPECT_THAT(RetryLines(capture), IsEmpty());
  EXPECT_THAT(sleeper_.waits, IsEmpty());
  EXPECT_EQ(random_.reads, 0);
}

TEST_F(RetryTest, SecondAttemptSucceedsAfterOneWaitOf500) {
  testing::ScopedCapture capture;
  // Used up after the 500 ms wait, when the loop computes the next delay before it knows that the
  // second attempt will succeed.
  random_.QueueFraction(0);
  const std::string url = stub_->base_url() + "/flaky";
  oidcDiscoveryDocument doc;
  ASSERT_TRUE(loadDataFromUrlWithRetry(url, Pool(), &doc, env_));
  EXPECT_EQ(doc.IssuerUrl, "https://flaky.test");
  EXPECT_THAT(RetryLines(capture),
              ElementsAre("Failure accessing " + url + ": GET " + url +
                          " failed with HTTP status: 500 Internal Server Error - attempt 1 of 3 with delay 500 "
                          "milliseconds"));
  EXPECT_THAT(sleeper_.waits, ElementsAre(500));
}

// A fetch that is not a background one also logs and waits after its last attempt, hence three
// waits for three attempts. The logged delay is the one about to be slept. The second draw gives
// 1.5 * (187.5 + 376) = 845.25, cut to 845.
TEST_F(RetryTest, ThreeFailuresThreeWaitsAndTheLastError) {
  testing::ScopedCapture capture;
  random_.QueueFraction(0);                 // 500 -> 375
  random_.QueueFraction(kLargestFraction);  // 375 -> 845
  random_.QueueFraction(0);                 // computed after the third wait, unused
  const std::string url = stub_->base_url() + "/missing";
  oidcDiscoveryDocument doc;
  Status s = loadDataFromUrlWithRetry(url, Pool(), &doc, env_);
  ASSERT_FALSE(s);
  const std::string error = "GET " + url + " failed with HTTP status: 404 Not Found";
  EXPECT_EQ(s.error().message, error);
  const std::string prefix = "Failure accessing " + url + ": " + error + " - attempt ";
  EXPECT_THAT(RetryLines(capture),
              ElementsAre(prefix + "1 of 3 with delay 500 milliseconds", prefix + "2 of 3 with delay 375 milliseconds",
                          prefix + "3 of 3 with delay 845 milliseconds"));
  EXPECT_THAT(sleeper_.waits, ElementsAre(500, 375, 845));
}

TEST_F(RetryTest, TransportErrorsAreRetriedAlike) {
  testing::ScopedCapture capture;
  random_.failing = true;  // every delay falls back to 0.75 x the current one
  oidcDiscoveryDocument doc;
  Status s = loadDataFromUrlWithRetry("https://127.0.0.1:1/doc", Pool(), &doc, env_);
  ASSERT_FALSE(s);
  // Only the prefix is compared, because the cause after it is worded by the transport library and
  // the system.
  EXPECT_THAT(s.error().message, ::testing::StartsWith("Get \"https://127.0.0.1:1/doc\": "));
  EXPECT_EQ(RetryLines(capture).size(), 3u);
  EXPECT_THAT(sleeper_.waits, ElementsAre(500, 375, 281));
}

// The one test that waits for real: the system sleeper blocks for the delay.
TEST_F(RetryTest, SystemSleeperReallyWaits) {
  oidcDiscoveryDocument doc;
  const auto start = std::chrono::steady_clock::now();
  // Leaves sleeper and random source at their defaults. The first delay is the fixed initial
  // interval, not a random one, so 500 ms is a firm lower bound; an upper bound would depend on
  // the load of the machine.
  ASSERT_TRUE(loadDataFromUrlWithRetry(stub_->base_url() + "/flaky-slow", Pool(), &doc, {.client = client_.get()}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(doc.IssuerUrl, "https://slow.test");
}

}  // namespace
}  // namespace zorvik::oidc
