#include "tuskeno/tuskeno_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "test/support/apiserver_double.h"
#include "test/support/log_capture.h"
#include "test/support/peer_suites.h"

namespace zorvik::tuskeno {
namespace {

using testing::ApiServerDouble;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::JsonAt;
using testing::JsonEqual;
using testing::JsonTextAt;
using testing::JsonWithout;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ServiceAccountDir;
using ::testing::StartsWith;

constexpr char kToken[] = "zorvik-sa-token-8f14e45fceea167a";
constexpr char kCollection[] = "/apis/authentication.tuskeno.dev/v1alpha1/webhookauthenticators";
constexpr char kUrl[] = "https://selvane.zorvik-selvane.svc:8443/authenticate";

class TuskenoConfigurerTest : public testing::ApiServerSuite<TuskenoConfigurerTest> {
 public:
  static std::vector<std::string> Tokens() { return {kToken}; }
  static std::string AccountToken() { return kToken; }

 protected:
  // A configurer for the resource `name` as start-up makes it; `cluster`
  // defaults to the double's in-cluster settings.
  std::shared_ptr<TuskenoConfigurer> Make(const std::string& name, std::string cert = "", std::string url = kUrl,
                                          const kube::CallTimeouts& timeouts = {},
                                          std::optional<kube::InClusterOptions> cluster = std::nullopt) {
    config::ZorvikServiceConfig conf;
    conf.TuskenoConfig = std::make_shared<config::TuskenoConfig>(config::TuskenoConfig{name, std::move(url)});
    auto c = CreateTuskenoConfigurer(conf, std::move(cert), cluster.value_or(InCluster()), timeouts);
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : nullptr;
  }

  void ExpectNoSecrets(const testing::ScopedCapture& capture, const std::string& error = "") {
    EXPECT_THAT(capture.Text(), Not(HasSubstr(kToken)));
    EXPECT_THAT(error, Not(HasSubstr(kToken)));
  }
};

TEST_F(TuskenoConfigurerTest, CreatesAMissingResource) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto c = Make("selvane-create", cert);
  ASSERT_TRUE(c);
  testing::ScopedCapture capture;
  Status s = c->Configure();
  ASSERT_TRUE(s) << s.error().message;

  EXPECT_THAT(capture.Messages(),
              ElementsAre(Sprintf("Creating Tuskeno WebhookAuthenticator: name=selvane-create, URL=%s", kUrl),
                          "Successfully created WebhookAuthenticator selvane-create"));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, std::string(kCollection) + "/selvane-create");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, kCollection);
  EXPECT_TRUE(JsonEqual(reqs[1].body, Sprintf(R"({"kind":"WebhookAuthenticator",
      "apiVersion":"authentication.tuskeno.dev/v1alpha1", "metadata":{"name":"selvane-create"},
      "spec":{"endpoint":%q,"tls":{"certificateAuthorityData":%q}}})",
                                              kUrl, Base64Encode(cert))))
      << reqs[1].body;
  EXPECT_EQ(reqs[1].headers.at("authorization"), std::string("Bearer ") + kToken);
  ExpectNoSecrets(capture);
}

TEST_F(TuskenoConfigurerTest, EveryRegistrationIsReportedToTheObserver) {
  struct Recording final : RegistrationObserverIf {
    void BrokerRegistration(bool ok) override { results.push_back(ok); }
    std::vector<bool> results;
  };
  auto observer = std::make_shared<Recording>();
  config::ZorvikServiceConfig conf;
  conf.TuskenoConfig = std::make_shared<config::TuskenoConfig>(config::TuskenoConfig{"selvane-observed", kUrl});
  auto c = CreateTuskenoConfigurer(conf, "", InCluster(), {}, observer);
  ASSERT_TRUE(c) << c.error().message;
  testing::ScopedCapture capture;
  EXPECT_TRUE((*c)->Configure());
  ASSERT_TRUE(api_->Configure(R"({"forbidden":["update"]})"));
  EXPECT_FALSE((*c)->Configure());
  ASSERT_TRUE(api_->Configure(R"({"forbidden":[]})"));
  EXPECT_THAT(observer->results, ElementsAre(true, false));
}

TEST_F(TuskenoConfigurerTest, RegistrationWithoutCertificateLeavesTheBundleOut) {
  // Created: the endpoint is written even when empty, the TLS part is empty.
  auto created = Make("selvane-empty", "", "");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->Configure());
  auto stored = api_->GetObject("selvane-empty");
  ASSERT_TRUE(stored);
  EXPECT_EQ(JsonAt(*stored, "/spec"), R"({"endpoint":"","tls":{}})");

  // Updated: an existing CA bundle is dropped.
  ASSERT_TRUE(api_->PutObject("selvane-had-ca", R"({"kind":"WebhookAuthenticator",
      "apiVersion":"authentication.tuskeno.dev/v1alpha1",
      "spec":{"endpoint":"https://old","tls":{"certificateAuthorityData":"b2xk"}}})"));
  ASSERT_TRUE(api_->ClearRequests());
  auto updated = Make("selvane-had-ca");
  ASSERT_TRUE(updated);
  ASSERT_TRUE(updated->Configure());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(JsonAt(reqs[1].body, "/spec/tls"), "{}");
  stored = api_->GetObject("selvane-had-ca");
  ASSERT_TRUE(stored);
  EXPECT_EQ(JsonAt(*stored, "/spec/tls"), "{}");
  EXPECT_EQ(JsonTextAt(*stored, "/spec/endpoint"), kUrl);
}

TEST_F(TuskenoConfigurerTest, UpdatePreservesEverythingRead) {
  ASSERT_TRUE(api_->PutObject("selvane-keep", R"({
    "apiVersion": "authentication.tuskeno.dev/v1alpha1", "kind": "WebhookAuthenticator",
    "metadata": {"labels": {"app": "selvane"}, "annotations": {"owner": "team-a"},
                 "finalizers": ["cleanup.example/x"], "uid": "1234", "generation": 7,
                 "ownerReferences": [{"apiVersion": "v1", "kind": "Namespace", "name": "ns", "uid": "9"}]},
    "spec": {"endpoint": "https://old", "tls": {"certificateAuthorityData": "b2xk", "unknownTLS": 1},
             "futureField": {"x": [1, 2]}},
    "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "Ok"}]}})"));
  auto before = api_->GetObject("selvane-keep");
  ASSERT_TRUE(before);
  ASSERT_TRUE(api_->ClearRequests());

  auto c = Make("selvane-keep");
  ASSERT_TRUE(c);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nUEVN\n-----END CERTIFICATE-----\n";
  c->SetCertificate(pem);
  testing::ScopedCapture capture;
  Status s = c->Configure();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_THAT(capture.Messages(),
              ElementsAre(Sprintf("Updating existing Tuskeno WebhookAuthenticator: name=selvane-keep, URL=%s", kUrl),
                          "Successfully updated WebhookAuthenticator selvane-keep"));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, std::string(kCollection) + "/selvane-keep");
  const std::string& sent = reqs[1].body;
  EXPECT_TRUE(JsonEqual(JsonWithout(sent, {"/spec/endpoint", "/spec/tls"}),
                        JsonWithout(*before, {"/spec/endpoint", "/spec/tls"})))
      << sent;
  EXPECT_EQ(JsonTextAt(sent, "/spec/endpoint"), kUrl);
  EXPECT_EQ(JsonAt(sent, "/spec/tls"), Sprintf(R"({"certificateAuthorityData":%q})", Base64Encode(pem)));
  ExpectNoSecrets(capture);

  // Sent again even when nothing changed.
  ASSERT_TRUE(c->Configure());
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(TuskenoConfigurerTest, OnlyTheCertificateBlocksOfTheFileArePublished) {
  // A combined file as some tools write it: comment, chain with CRLF and LF
  // lines, the private key between and after the certificates.
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSECRETSECRETSECRET\n"
      "-----END PRIVATE KEY-----\n";
  const std::string ec_key = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIKEYKEYKEY\n-----END EC PRIVATE KEY-----\n";
  std::string crlf;
  for (char ch : api_->ca_pem()) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string file = "# serving chain\n" + api_->ca_pem() + key + crlf + "\n" + ec_key + api_->ca_pem();
  auto c = Make("selvane-chain");
  ASSERT_TRUE(c);
  c->SetCertificate(file);
  EXPECT_EQ(c->TlsCertificate(), file);
  ASSERT_TRUE(c->Configure());

  auto stored = api_->GetObject("selvane-chain");
  ASSERT_TRUE(stored);
  auto data = JsonTextAt(*stored, "/spec/tls/certificateAuthorityData");
  ASSERT_TRUE(data);
  Result<std::string> decoded = Base64Decode(*data);
  ASSERT_TRUE(decoded);
  // The double's CA file is in the standard form, so each block comes back as it was.
  EXPECT_EQ(*decoded, api_->ca_pem() + api_->ca_pem() + api_->ca_pem());
  EXPECT_THAT(*decoded, Not(HasSubstr("PRIVATE")));
  EXPECT_THAT(*decoded, Not(HasSubstr("SECRET")));
  EXPECT_THAT(*decoded, Not(HasSubstr("KEYKEY")));
  for (const auto& r : Requests()) EXPECT_THAT(r.body, Not(HasSubstr(Base64Encode(key).substr(0, 40))));
}

TEST(CertificateBlocksTest, KeepsCertificatesOnlyInStandardForm) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  // 48 bytes encode to 64 characters: one full line.
  const std::string long_der(49, 'x');
  const std::string long_b64 = Base64Encode(long_der);
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"one block", cert, cert},
      {"CRLF, trailing blanks, no final newline",
       "-----BEGIN CERTIFICATE-----  \r\nAQ\r\nID\r\n-----END CERTIFICATE-----", cert},
      {"lines rewrapped at 64",
       "-----BEGIN CERTIFICATE-----\n" + long_b64.substr(0, 10) + "\n" + long_b64.substr(10) +
           "\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\n" + long_b64.substr(0, 64) + "\n" + long_b64.substr(64) +
           "\n-----END CERTIFICATE-----\n"},
      {"keys and other blocks left out",
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n" + cert +
           "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"
           "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n" +
           cert,
       cert + cert},
      {"a key inside an unterminated certificate block",
       "-----BEGIN CERTIFICATE-----\nAQID\n-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n" + cert,
       cert},
      {"headers or non-base64 content",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nAQID\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
           cert,
       cert},
      {"headers before a blank line",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\nAQID\n"
       "-----END CERTIFICATE-----\n" +
           cert,
       cert},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + cert, cert},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAQID\n", ""},
      {"BEGIN not at a line start", "x-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CertificateBlocks(tc.text), tc.want) << tc.what;
  }
}

TEST_F(TuskenoConfigurerTest, FailuresAreReturnedWithTheirContext) {
  const std::string q = "webhookauthenticators.authentication.tuskeno.dev";
  struct Case {
    const char* what;
    const char* name;
    const char* setup;
    const char* error_prefix;
    std::vector<const char*> methods;
  } cases[] = {
      {"get forbidden",
       "selvane-f1",
       R"({"forbidden":["get"]})",
       "Failure getting WebhookAuthenticator selvane-f1: webhookauthenticators.authentication.tuskeno.dev "
       "\"selvane-f1\" is forbidden: User ",
       {"GET"}},
      {"create forbidden",
       "selvane-f2",
       R"({"forbidden":["create"]})",
       "Failure creating WebhookAuthenticator selvane-f2: webhookauthenticators.authentication.tuskeno.dev is "
       "forbidden: User ",
       {"GET", "POST"}},
      {"update forbidden",
       "selvane-f4",
       R"({"forbidden":["update"]})",
       "Failure updating WebhookAuthenticator selvane-f4: webhookauthenticators.authentication.tuskeno.dev "
       "\"selvane-f4\" is forbidden: User ",
       {"GET", "PUT"}},
      {"stale on every try",
       "selvane-f5",
       R"({"writeAfterGet":["selvane-f5","selvane-f5","selvane-f5"]})",
       "Failure updating WebhookAuthenticator selvane-f5: Operation cannot be fulfilled on "
       "webhookauthenticators.authentication.tuskeno.dev \"selvane-f5\": the object has been modified",
       {"GET", "PUT", "GET", "PUT", "GET", "PUT"}},
  };
  ASSERT_TRUE(api_->PutObject("selvane-f4", R"({"spec":{}})"));
  ASSERT_TRUE(api_->PutObject("selvane-f5", R"({"spec":{}})"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(api_->Configure(R"({"forbidden":[],"createOnGetMiss":{},"writeAfterGet":[],"hang":false})"));
    ASSERT_TRUE(api_->Configure(tc.setup));
    ASSERT_TRUE(api_->ClearRequests());
    auto c = Make(tc.name);
    ASSERT_TRUE(c);
    testing::ScopedCapture capture;
    Status s = c->Configure();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, StartsWith(tc.error_prefix));
    std::vector<std::string> methods;
    for (const auto& r : Requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, std::vector<std::string>(tc.methods.begin(), tc.methods.end()));
    // The lines before the failure only; the failure itself is the caller's to log.
    for (const auto& line : capture.Messages()) EXPECT_THAT(line, Not(HasSubstr("Successfully")));
    ExpectNoSecrets(capture, s.error().message);
  }
}

TEST_F(TuskenoConfigurerTest, ConflictsAreReadAgainAndRetried) {
  const std::string modified =
      "Operation cannot be fulfilled on webhookauthenticators.authentication.tuskeno.dev \"%s\": the object has been "
      "modified; please apply your changes to the latest version and try again";
  struct Case {
    const char* what;
    const char* name;
    bool exists;
    const char* setup;
    std::vector<const char*> methods;
    std::vector<std::string> lines;
  } cases[] = {
      {"create race lost: AlreadyExists, then an update",
       "selvane-c1",
       false,
       R"({"createOnGetMiss":{"selvane-c1":{"spec":{"endpoint":"https://other"}}}})",
       {"GET", "POST", "GET", "PUT"},
       {Sprintf("Creating Tuskeno WebhookAuthenticator: name=selvane-c1, URL=%s", kUrl),
        "Conflict writing WebhookAuthenticator selvane-c1, reading it again: Failure creating WebhookAuthenticator "
        "selvane-c1: webhookauthenticators.authentication.tuskeno.dev \"selvane-c1\" already exists",
        Sprintf("Updating existing Tuskeno WebhookAuthenticator: name=selvane-c1, URL=%s", kUrl),
        "Successfully updated WebhookAuthenticator selvane-c1"}},
      {"stale update twice, third try lands",
       "selvane-c2",
       true,
       R"({"writeAfterGet":["selvane-c2","selvane-c2"]})",
       {"GET", "PUT", "GET", "PUT", "GET", "PUT"},
       {Sprintf("Updating existing Tuskeno WebhookAuthenticator: name=selvane-c2, URL=%s", kUrl),
        "Conflict writing WebhookAuthenticator selvane-c2, reading it again: Failure updating WebhookAuthenticator "
        "selvane-c2: " +
            Sprintf(modified, "selvane-c2"),
        Sprintf("Updating existing Tuskeno WebhookAuthenticator: name=selvane-c2, URL=%s", kUrl),
        "Conflict writing WebhookAuthenticator selvane-c2, reading it again: Failure updating WebhookAuthenticator "
        "selvane-c2: " +
            Sprintf(modified, "selvane-c2"),
        Sprintf("Updating existing Tuskeno WebhookAuthenticator: name=selvane-c2, URL=%s", kUrl),
        "Successfully updated WebhookAuthenticator selvane-c2"}},
  };
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    if (tc.exists) {
      ASSERT_TRUE(api_->PutObject(tc.name, R"({"metadata":{"labels":{"a":"b"}},"spec":{}})"));
    }
    ASSERT_TRUE(api_->Configure(tc.setup));
    ASSERT_TRUE(api_->ClearRequests());
    auto c = Make(tc.name, cert);
    ASSERT_TRUE(c);
    testing::ScopedCapture capture;
    Status s = c->Configure();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(capture.Messages(), tc.lines);
    std::vector<std::string> methods;
    for (const auto& r : Requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, std::vector<std::string>(tc.methods.begin(), tc.methods.end()));
    // The last write wins with our endpoint and bundle.
    auto stored = api_->GetObject(tc.name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(JsonTextAt(*stored, "/spec/endpoint"), kUrl);
    EXPECT_EQ(JsonTextAt(*stored, "/spec/tls/certificateAuthorityData"), Base64Encode(cert));
  }
}

TEST_F(TuskenoConfigurerTest, TwoConfigurersRacingBothSucceed) {
  // Two replicas starting together: both may read "not found" and create.
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  for (int round = 0; round < 5; ++round) {
    const std::string name = Sprintf("selvane-race-%d", round);
    auto a = Make(name, cert);
    auto b = Make(name, cert);
    ASSERT_TRUE(a && b);
    testing::ScopedCapture capture;
    Status results[2];
    std::atomic<int> ready{0};
    auto run = [&](TuskenoConfigurer* c, Status* out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      *out = c->Configure();
    };
    std::thread ta(run, a.get(), &results[0]);
    std::thread tb(run, b.get(), &results[1]);
    ta.join();
    tb.join();
    EXPECT_TRUE(results[0]) << results[0].error().message;
    EXPECT_TRUE(results[1]) << results[1].error().message;
    auto stored = api_->GetObject(name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(JsonTextAt(*stored, "/spec/endpoint"), kUrl);
    EXPECT_EQ(JsonTextAt(*stored, "/spec/tls/certificateAuthorityData"), Base64Encode(cert));
  }
}

TEST_F(TuskenoConfigurerTest, UnreachableApiServer) {
  int closed = testing::UnusedPort();
  kube::InClusterOptions cluster = InCluster();
  cluster.service_port = std::to_string(closed);
  auto c = Make("selvane-down", "", kUrl, {}, cluster);
  ASSERT_TRUE(c);
  testing::ScopedCapture capture;
  Status s = c->Configure();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message,
              StartsWith(Sprintf("Failure getting WebhookAuthenticator selvane-down: Get \"https://127.0.0.1:%d%s/"
                                 "selvane-down\": ",
                                 closed, kCollection)));
  EXPECT_TRUE(capture.Messages().empty());
  ExpectNoSecrets(capture, s.error().message);
}

TEST_F(TuskenoConfigurerTest, ApiServerThatNeverAnswersIsAnErrorLikeAnyOther) {
  ASSERT_TRUE(api_->Configure(R"({"hang":true})"));
  auto c = Make("selvane-silent", "", kUrl,
                {std::chrono::milliseconds(10000), std::chrono::milliseconds(1000), std::chrono::seconds(0)});
  ASSERT_TRUE(c);
  testing::ScopedCapture capture;
  Status s = c->Configure();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message,
              StartsWith(Sprintf("Failure getting WebhookAuthenticator selvane-silent: Get \"https://127.0.0.1:%d%s/"
                                 "selvane-silent\": Operation timed out after ",
                                 api_->port(), kCollection)));
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(Requests().size(), 1u);
  ExpectNoSecrets(capture, s.error().message);

  // The same configurer goes on working once the server answers again.
  ASSERT_TRUE(api_->Configure(R"({"hang":false})"));
  EXPECT_TRUE(c->Configure());
}

TEST_F(TuskenoConfigurerTest, CreationFailures) {
  config::ZorvikServiceConfig conf;
  conf.TuskenoConfig = std::make_shared<config::TuskenoConfig>(config::TuskenoConfig{"n", kUrl});
  {
    kube::InClusterOptions no_host = InCluster();
    no_host.service_host = "";
    auto c = CreateTuskenoConfigurer(conf, "", no_host);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message,
              "Unable to load in-cluster REST config: unable to load in-cluster configuration, "
              "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  {
    kube::InClusterOptions elsewhere = InCluster();
    elsewhere.service_account_dir = "/nonexistent/serviceaccount";
    auto c = CreateTuskenoConfigurer(conf, "", elsewhere);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message,
              "Unable to load in-cluster REST config: open /nonexistent/serviceaccount/token: no such file or "
              "directory");
  }
  {
    ServiceAccountDir no_ca(kToken, "not a certificate");
    kube::InClusterOptions cluster = InCluster();
    cluster.service_account_dir = no_ca.path();
    auto c = CreateTuskenoConfigurer(conf, "", cluster);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message, StartsWith("Unable to create Tuskeno clientset: "));
    EXPECT_THAT(c.error().message, Not(HasSubstr(kToken)));
  }
  EXPECT_TRUE(Requests().empty());
}

TEST(TuskenoConfigurerEmptyTest, EmptyConfigurerDoesNotRegister) {
  TuskenoConfigurer empty;
  EXPECT_EQ(empty.Settings(), nullptr);
  EXPECT_EQ(empty.TlsCertificate(), "");
  EXPECT_FALSE(ConfigureTuskeno(empty));
}

}  // namespace
}  // namespace zorvik::tuskeno
