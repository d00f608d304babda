// Test suites served by one loopback peer, started once per suite (peers
// generate their keys at start, which is too slow to repeat for every test).
// `Suite` is the deriving fixture; it names what the peer serves.
//
//   class LoaderTest : public testing::HttpsStubSuite<LoaderTest> {
//    public:
//     static std::string Routes() { return R"({"/doc": {"body": "{}"}})"; }
//   };
//   // In a test: Url("/doc") on the stub, pki_->ca_pem() its CA, OtherPKI() an unrelated one.
//
//   class KubeTest : public testing::ApiServerSuite<KubeTest> {
//    public:
//     static std::vector<std::string> Tokens() { return {"t1", "t2"}; }   // accepted
//     static std::string AccountToken() { return "t1"; }                  // the token file
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test/support/apiserver_double.h"
#include "test/support/peer_process.h"

namespace zorvik::testing {

// The scripted HTTPS stub serving `Suite::Routes()` with a certificate of
// the suite's own test PKI.
template <typename Suite>
class HttpsStubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = std::move(*pki);
    auto stub = HttpsStub::Start(*pki_, Suite::Routes());
    ASSERT_TRUE(stub) << stub.error().message;
    stub_ = std::move(*stub);
  }
  static void TearDownTestSuite() {
    stub_.reset();
    pki_.reset();
    other_pki_.reset();
  }

  static std::string Url(const std::string& path) { return stub_->base_url() + path; }

  // A second PKI that has nothing to do with the stub, made on first use.
  static const TestPKI& OtherPKI() {
    if (!other_pki_) {
      auto other = TestPKI::Create();
      EXPECT_TRUE(other) << other.error().message;
      if (other) other_pki_ = std::move(*other);
    }
    return *other_pki_;
  }

  static inline std::unique_ptr<TestPKI> pki_;
  static inline std::unique_ptr<HttpsStub> stub_;

 private:
  static inline std::unique_ptr<TestPKI> other_pki_;
};

// The API-server double accepting `Suite::Tokens()`; every test starts from
// its default behaviour and an empty request record, with the in-cluster
// settings pointing at it and `Suite::AccountToken()` in the token file.
template <typename Suite>
class ApiServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = ApiServerDouble::Start(Suite::Tokens());
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
  }
  static void TearDownTestSuite() { api_.reset(); }

  void SetUp() override {
    ASSERT_NE(api_, nullptr);
    ASSERT_TRUE(api_->Configure(R"({"forbidden":[],"createOnGetMiss":{},"writeAfterGet":[],"hang":false})"));
    ASSERT_TRUE(api_->ClearRequests());
    cluster_ = std::make_unique<InClusterEnv>(*api_, Suite::AccountToken());
  }

  // The requests the double has answered since the test began.
  std::vector<RecordedRequest> Requests() {
    auto r = api_->Requests();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<RecordedRequest>{};
  }

  ServiceAccountDir& service_account() { return cluster_->service_account(); }
  // The in-cluster settings naming the double and the test's service account.
  kube::InClusterOptions InCluster() const { return cluster_->options(); }

  static inline std::unique_ptr<ApiServerDouble> api_;
  std::unique_ptr<InClusterEnv> cluster_;
};

}  // namespace zorvik::testing
