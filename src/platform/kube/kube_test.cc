#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/webhook_authenticator.h"
#include "test/support/apiserver_double.h"
#include "test/support/fake_clock.h"
#include "test/support/log_capture.h"
#include "test/support/peer_suites.h"

namespace zorvik::kube {
namespace {

using testing::ApiServerDouble;
using ::testing::HasSubstr;
using testing::JsonAt;
using testing::JsonEqual;
using testing::JsonWithout;
using ::testing::Not;
using testing::ServiceAccountDir;
using ::testing::StartsWith;

// Both tokens begin with the same prefix, which the rotation test searches for in the log to show
// that neither was printed.
constexpr char kToken1[] = "sa-token-1-3e7c9a0f1b";
constexpr char kToken2[] = "sa-token-2-5d2b8e4c6a";
constexpr char kCollection[] = "/apis/authentication.tuskeno.dev/v1alpha1/webhookauthenticators";

// Each test uses its own resource names.
class KubeClientTest : public testing::ApiServerSuite<KubeClientTest> {
 public:
  static std::vector<std::string> Tokens() { return {kToken1, kToken2}; }
  // White space around the token is not part of it.
  static std::string AccountToken() { return std::string("  ") + kToken1 + "\n"; }

 protected:
  RestConfig Config() { return Config(InCluster()); }
  RestConfig Config(const InClusterOptions& options) {
    Result<RestConfig> c = InClusterConfig(options);
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : RestConfig{};
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it.
  std::unique_ptr<WebhookAuthenticatorClient> Client(const RestConfig& config) {
    auto c = WebhookAuthenticatorClient::NewForConfig(config);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(KubeClientTest, InClusterConfigReadsItsSettingsAndServiceAccount) {
  InClusterOptions options = InCluster();
  options.no_proxy = "proxyless.test";
  RestConfig c = Config(options);
  EXPECT_EQ(c.host, Sprintf("https://127.0.0.1:%d", api_->port()));
  EXPECT_EQ(c.bearer_token, kToken1);  // surrounding white space dropped
  EXPECT_EQ(c.bearer_token_file, service_account().path() + "/token");
  EXPECT_EQ(c.ca_file, service_account().path() + "/ca.crt");
  EXPECT_EQ(c.no_proxy, "proxyless.test");

  options.service_host = "fd00:10:96::1";
  options.service_port = "443";
  EXPECT_EQ(Config(options).host, "https://[fd00:10:96::1]:443");
}

TEST_F(KubeClientTest, InClusterConfigFailures) {
  const std::string kNotInCluster =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
  // Start-up reads an unset variable as empty.
  for (std::string InClusterOptions::*missing : {&InClusterOptions::service_host, &InClusterOptions::service_port}) {
    InClusterOptions options = InCluster();
    options.*missing = "";
    Result<RestConfig> c = InClusterConfig(options);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, kNotInCluster);
  }

  service_account().RemoveToken();
  Result<RestConfig> c = InClusterConfig(InCluster());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "open " + service_account().path() + "/token: no such file or directory");

  service_account().WriteToken(" \n");
  c = InClusterConfig(InCluster());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, Sprintf("read empty token from file %q", service_account().path() + "/token"));

  // A line break inside would split the Authorization header.
  service_account().WriteToken("abc\r\nX-Injected: 1");
  c = InClusterConfig(InCluster());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, Not(HasSubstr("abc")));
}

TEST_F(KubeClientTest, RequestsCarryTokenAndMediaTypes) {
  auto client = Client(Config());
  ASSERT_TRUE(client);
  auto created = client->Create(WebhookAuthenticator::New("hdr", "https://svc/authenticate", "Q0E="));
  ASSERT_TRUE(created) << created.error().message;
  // The returned object is the server's answer and not the one sent, which had no resourceVersion
  // yet.
  EXPECT_FALSE(created->ResourceVersion().empty());
  auto got = client->Get("hdr");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Endpoint(), "https://svc/authenticate");
  EXPECT_EQ(got->TLSCertificateAuthorityData(), "Q0E=");
  auto updated = client->Update(*got);
  ASSERT_TRUE(updated) << updated.error().message;
  // Update sent the version that Get had read; the server accepted it and assigned a new one,
  // which the returned object carries.
  EXPECT_NE(updated->ResourceVersion(), got->ResourceVersion());

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kCollection);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, std::string(kCollection) + "/hdr");
  EXPECT_EQ(reqs[1].body, "");
  // A GET has no body, so the header must be absent altogether and not merely empty.
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].path, std::string(kCollection) + "/hdr");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kToken1);
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    if (r.method != "GET") {
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
    }
  }
}

TEST_F(KubeClientTest, UpdateSendsBackEverythingThatWasRead) {
  // The object is filled with members this client has no accessors for, such as finalizers, a
  // status and an unknown top-level member. An update replaces the whole stored object, so
  // whatever the client dropped on reading would be lost on the server.
  const std::string stored = R"({
    "apiVersion": "authentication.tuskeno.dev/v1alpha1", "kind": "WebhookAuthenticator",
    "metadata": {"name": "keep", "labels": {"a": "1"}, "annotations": {"note": "x\u00e9"},
                 "finalizers": ["f.example/x"], "uid": "u-1",
                 "ownerReferences": [{"apiVersion": "v1", "kind": "ConfigMap", "name": "o", "uid": "u-0"}]},
    "spec": {"endpoint": "https://old", "tls": {"certificateAuthorityData": "b2xk", "extra": true},
             "audience": "aud", "weight": 1.5, "big": 18446744073709551615},
    "status": {"conditions": [{"type": "Ready", "status": "True"}]},
    "unknownTopLevel": {"n": null}})";
  ASSERT_TRUE(api_->PutObject("keep", stored));
  auto client = Client(Config());
  ASSERT_TRUE(client);
  auto got = client->Get("keep");
  ASSERT_TRUE(got) << got.error().message;
  WebhookAuthenticator copy = *got;
  copy.SetEndpoint("https://new");
  copy.SetTLSCertificateAuthorityData("bmV3");
  EXPECT_EQ(got->Endpoint(), "https://old");  // the copy is deep
  ASSERT_TRUE(client->Update(copy));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request is the GET, the second the PUT whose body is examined here.
  const std::string& sent = reqs[1].body;
  EXPECT_EQ(JsonAt(sent, "/spec/endpoint"), R"("https://new")");
  // Setting the CA data replaces the whole tls object, so its "extra" member is gone. That is why
  // /spec/tls is left out of the comparison below along with the endpoint.
  EXPECT_EQ(JsonAt(sent, "/spec/tls"), R"({"certificateAuthorityData":"bmV3"})");
  // Everything else as the double answered the GET (resourceVersion included).
  EXPECT_TRUE(JsonEqual(JsonWithout(sent, {"/spec/endpoint", "/spec/tls"}),
                        JsonWithout(got->ToJSON(), {"/spec/endpoint", "/spec/tls"})))
      << sent;
  EXPECT_EQ(JsonAt(sent, "/metadata/resourceVersion"), JsonAt(got->ToJSON(), "/metadata/resourceVersion"));
  // This integer is 2^64-1, which a double can't hold: a trip through one would give
  // 18446744073709551616. It survives because numbers are written back as their literal text.
  EXPECT_EQ(JsonAt(sent, "/spec/big"), "18446744073709551615");
}

TEST_F(KubeClientTest, ApiErrorsCarryStatusReasonAndMessage) {
  auto client = Client(Config());
  ASSERT_TRUE(client);
  const std::string q = "webhookauthenticators.authentication.tuskeno.dev";

  auto missing = client->Get("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().code, 404);
  EXPECT_EQ(missing.error().message, q + R"( "absent" not found)");
  EXPECT_EQ(Sprintf("%v", missing.error()), q + R"( "absent" not found)");

  ASSERT_TRUE(api_->Configure(R"({"forbidden":["get"]})"));
  auto forbidden = client->Get("absent");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().reason, "Forbidden");
  EXPECT_EQ(forbidden.error().code, 403);
  EXPECT_THAT(forbidden.error().message, StartsWith(q + R"( "absent" is forbidden: User )"));
  ASSERT_TRUE(api_->Configure(R"({"forbidden":[]})"));

  ASSERT_TRUE(client->Create(WebhookAuthenticator::New("dup", "e", "")));
  auto exists = client->Create(WebhookAuthenticator::New("dup", "e", ""));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().reason, "AlreadyExists");
  EXPECT_EQ(exists.error().message, q + R"( "dup" already exists)");

  auto fresh = client->Get("dup");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(client->Update(*fresh));
  auto stale = client->Update(*fresh);  // resourceVersion of before the first update
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().reason, "Conflict");
  EXPECT_EQ(stale.error().code, 409);
  EXPECT_THAT(stale.error().message, HasSubstr("the object has been modified"));

  auto no_version = WebhookAuthenticator::Parse(JsonWithout(fresh->ToJSON(), {"/metadata/resourceVersion"}));
  ASSERT_TRUE(no_version);
  auto invalid = client->Update(*no_version);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().reason, "Invalid");
  EXPECT_EQ(invalid.error().code, 422);

  ASSERT_TRUE(api_->Configure(Sprintf(R"({"tokens":[%q]})", kToken2)));
  auto unauthorized = client->Get("dup");
  ASSERT_TRUE(api_->Configure(Sprintf(R"({"tokens":[%q,%q]})", kToken1, kToken2)));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().reason, "Unauthorized");
  EXPECT_EQ(unauthorized.error().code, 401);
  EXPECT_THAT(unauthorized.error().message, Not(HasSubstr(kToken1)));
}

TEST_F(KubeClientTest, InvalidNamesAreRefusedWithoutARequest) {
  auto client = Client(Config());
  ASSERT_TRUE(client);
  // Names go into the URL path, where a slash, a dot segment or a percent escape could address
  // something else, and an empty name would address the collection. The refusal happens before any
  // request, so there is no Status reason.
  for (const char* name : {"", "a/b", "..", "a%2Fb"}) {
    auto r = client->Get(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().reason, "") << name;
  }
  // Update takes the name from the object, so one that was never given a name is refused in the
  // same way.
  EXPECT_FALSE(client->Update(WebhookAuthenticator()));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(KubeClientTest, TransportFailuresCarryNoReason) {
  int closed = testing::UnusedPort();
  InClusterOptions options = InCluster();
  options.service_port = std::to_string(closed);
  auto client = Client(Config(options));
  ASSERT_TRUE(client);
  auto r = client->Get("any");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "");
  EXPECT_EQ(r.error().code, 0);
  EXPECT_THAT(r.error().message, StartsWith(Sprintf("Get \"https://127.0.0.1:%d%s/any\": ", closed, kCollection)));
  EXPECT_THAT(r.error().message, Not(HasSubstr(kToken1)));
}

TEST_F(KubeClientTest, CallsThatGetNoAnswerFailWithinTheirBounds) {
  // Each bound alone ends a call that would otherwise wait for ever; the
  // others are set far beyond it (or off), so the bound under test is the
  // one that fires.
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    CallTimeouts timeouts;
    bool silent_listener;  // no TLS handshake at all, instead of a silent API server
    const char* cause;
  } cases[] = {
      {"whole-call deadline", {milliseconds(60000), milliseconds(1000), seconds(0)}, false, "timed out after"},
      {"stalled transfer", {milliseconds(60000), milliseconds(0), seconds(1)}, false, "too slow"},
      {"connect, handshake included",
       {milliseconds(1000), milliseconds(0), seconds(0)},
       true,
       "SSL connection timeout"},
  };
  ASSERT_TRUE(api_->Configure(R"({"hang":true})"));
  testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(api_->ClearRequests());
    const int port = tc.silent_listener ? silent.port() : api_->port();
    InClusterOptions options = InCluster();
    options.service_port = std::to_string(port);
    RestConfig config = Config(options);
    config.timeouts = tc.timeouts;
    auto client = Client(config);
    ASSERT_TRUE(client);
    auto r = client->Get("silent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "");
    EXPECT_THAT(r.error().message, StartsWith(Sprintf("Get \"https://127.0.0.1:%d%s/silent\": ", port, kCollection)));
    EXPECT_THAT(r.error().message, HasSubstr(tc.cause));
    // The API server did get the request; it just never answered.
    EXPECT_EQ(Requests().size(), tc.silent_listener ? 0u : 1u);
  }
  ASSERT_TRUE(api_->Configure(R"({"hang":false})"));
}

TEST_F(KubeClientTest, ConnectsToAnIPv6ServiceAddress) {
  auto v6 = ApiServerDouble::Start({kToken1}, /*ipv6=*/true);
  ASSERT_TRUE(v6) << v6.error().message;
  ServiceAccountDir sa(kToken1, (*v6)->ca_pem());
  auto client = Client(Config({.service_host = "::1",
                               .service_port = std::to_string((*v6)->port()),
                               .service_account_dir = sa.path(),
                               .no_proxy = ""}));
  ASSERT_TRUE(client);
  auto r = client->Get("v6");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().message;
  auto reqs = (*v6)->Requests();
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
}

TEST_F(KubeClientTest, OnlyTheClusterCaIsTrusted) {
  // The double's certificate does not chain to another CA, whatever the
  // system trusts.
  auto second = ApiServerDouble::Start({kToken1});
  ASSERT_TRUE(second) << second.error().message;
  ServiceAccountDir wrong_ca(kToken1, (*second)->ca_pem());
  InClusterOptions options = InCluster();
  options.service_account_dir = wrong_ca.path();
  auto client = Client(Config(options));
  ASSERT_TRUE(client);
  auto r = client->Get("any");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "");
  EXPECT_TRUE(Requests().empty());

  ServiceAccountDir no_ca(kToken1, "");
  options.service_account_dir = no_ca.path();
  auto none = WebhookAuthenticatorClient::NewForConfig(Config(options));
  EXPECT_FALSE(none);
}

TEST_F(KubeClientTest, RotatedTokenIsReadAfterTheRefreshPeriod) {
  RestConfig config = Config();
  // The client keeps using this clock through a pointer. It is declared before the client so that
  // it is destroyed after it.
  testing::FakeClock clock;
  config.clock = &clock;
  auto client = Client(config);
  ASSERT_TRUE(client);
  testing::ScopedCapture capture;

  service_account().WriteToken(kToken2);
  // No object named "rot" exists, so the calls fail by design; what matters is the token each
  // request carried.
  ASSERT_FALSE(client->Get("rot"));  // NotFound, with the cached token
  clock.Advance(std::chrono::seconds(59));
  ASSERT_FALSE(client->Get("rot"));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(client->Get("rot"));  // older than a minute: read again

  // A failed re-read keeps the last good token and tries again next time.
  service_account().RemoveToken();
  // The clock now stands at 181 seconds, two minutes after the last successful read, so a re-read
  // is due and finds no file.
  clock.Advance(std::chrono::minutes(2));
  ASSERT_FALSE(client->Get("rot"));
  service_account().WriteToken(kToken1);
  // The clock has not moved since the failed read, yet the file is read again: a failure doesn't
  // start a new refresh period.
  ASSERT_FALSE(client->Get("rot"));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // By clock time: the first token at 0 and 59 seconds, the second at 61, the second again at 181
  // while the file is missing, then the first once the file is back.
  const char* expected[] = {kToken1, kToken1, kToken2, kToken2, kToken1};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].headers.at("authorization"), std::string("Bearer ") + expected[i]) << i;
  }
  std::vector<std::string> lines = capture.Messages();
  // Only the failed read is logged; the two successful changes of token leave no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unable to rotate token: open " + service_account().path() + "/token: no such file or directory");
  EXPECT_THAT(capture.Text(), Not(HasSubstr("sa-token")));
}

TEST(ErrorFromResponseTest, BodiesWithoutStatusGetTheCodesReason) {
  // Must be longer than kUntrustedMaxBytes, or the rows that expect shortened text would not be
  // shortened.
  const std::string flood(2000, 'x');
  const std::string mark(kShortenedMark);
  // A body that is a Status supplies reason and message itself; otherwise both follow from the
  // HTTP code, and "{}" counts as no Status although it is valid JSON. The \n in the raw string is
  // a JSON escape that decodes to a real line break, which must come out again as a backslash and
  // an n. In the 502 row the shortening mark stands after the closing quote, outside the quoted
  // body.
  struct Case {
    long code;
    std::string body;
    std::string reason;
    std::string message;
  } cases[] = {
      {404, "404 page not found", "NotFound", "the server could not find the requested resource"},
      {409, "", "Conflict", "the server reported a conflict"},
      {500, "boom", "InternalError", "an error on the server (\"boom\") has prevented the request from succeeding"},
      {418, "{}", "Unknown", "the server responded with the status code 418 but did not return more information"},
      {403, R"({"kind":"Status","status":"Failure","reason":"Forbidden","message":"no","code":403})", "Forbidden",
       "no"},
      // The server's words end up in log lines: no line breaks, no floods.
      {409, R"({"kind":"Status","status":"Failure","reason":"Conflict","message":"a\nI1216 forged","code":409})",
       "Conflict", "a\\nI1216 forged"},
      {409, R"({"kind":"Status","status":"Failure","reason":"Conflict","message":")" + flood + R"(","code":409})",
       "Conflict", flood.substr(0, kUntrustedMaxBytes) + mark},
      {502, flood, "InternalError",
       "an error on the server (\"" + flood.substr(0, kUntrustedMaxBytes) + "\"" + mark +
           ") has prevented the request from succeeding"},
  };
  for (const auto& c : cases) {
    KubeError e = ErrorFromResponse(c.code, c.body);
    EXPECT_EQ(e.reason, c.reason) << c.code;
    EXPECT_EQ(e.message, c.message) << c.code;
    EXPECT_EQ(e.code, c.code);
  }
}

TEST(WebhookAuthenticatorTest, NewHoldsOnlyTheRegisteredFields) {
  // The two empty arguments are treated differently: an empty endpoint is still written, while
  // empty CA data leaves tls as an empty object.
  EXPECT_TRUE(JsonEqual(WebhookAuthenticator::New("n", "", "").ToJSON(),
                        R"({"kind":"WebhookAuthenticator","apiVersion":"authentication.tuskeno.dev/v1alpha1",
                            "metadata":{"name":"n"},"spec":{"endpoint":"","tls":{}}})"));
  EXPECT_FALSE(WebhookAuthenticator::Parse("[]"));
  EXPECT_FALSE(WebhookAuthenticator::Parse("{"));
  // A null spec is accepted on reading, and the setter then replaces it with an object. Nothing
  // else is filled in, so the text has no kind or metadata.
  auto odd = WebhookAuthenticator::Parse(R"({"spec":null})");
  ASSERT_TRUE(odd);
  odd->SetEndpoint("e");
  EXPECT_EQ(odd->ToJSON(), R"({"spec":{"endpoint":"e"}})");
}

TEST(WebhookAuthenticatorTest, WritesBackMembersInTheirOrderWithRepeatsAndLiterals) {
  auto stored = WebhookAuthenticator::Parse(
      R"({"z":1.50,"spec":{"tls":{"x":1},"endpoint":"a","endpoint":"b","q":[1e2,null]},"a":"\u003c"})");
  ASSERT_TRUE(stored);
  // Reading a repeated member takes the last one, "b" here.
  EXPECT_EQ(stored->Endpoint(), "b");
  // Both endpoint members are overwritten, so a reader that takes the first and one that takes the
  // last see the same new value.
  stored->SetEndpoint("e");
  stored->SetTLSCertificateAuthorityData("Y2E=");
  // The replaced tls object keeps its place at the front of spec, and 1.50 and 1e2 keep their
  // spelling. The last string was decoded to '<' and is escaped again on the way out, which gives
  // the same text.
  EXPECT_EQ(stored->ToJSON(),
            R"({"z":1.50,"spec":{"tls":{"certificateAuthorityData":"Y2E="},"endpoint":"e","endpoint":"e",)"
            R"("q":[1e2,null]},"a":"\u003c"})");
}

}  // namespace
}  // namespace zorvik::kube
