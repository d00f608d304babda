#include "oidc/oidc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/jose/jose.h"
#include "platform/json/value.h"
#include "test/support/log_capture.h"
#include "test/support/peer_process.h"
#include "test/support/peer_suites.h"

namespace zorvik::oidc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorvik::testing::HttpsStubSuite;
using zorvik::testing::OidcProvider;
using zorvik::testing::TestPKI;

constexpr char kEcKey[] = R"({"kty":"EC","crv":"P-256","kid":"k1","x":"rjfEuDI9tcpag1y0nEWvNYiNF2ootpeztdJhDR3Q1rM",)"
                          R"("y":"72zitI5sUP5MkmB_Y5B3FtbxvOr2YyiObngmLm0SKp0"})";

class NoWait final : public sys::Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override { waits.push_back(d.count()); }
  std::vector<int64_t> waits;
};

// A client as start-up makes it for the providers without a CA of their own.
std::unique_ptr<httpclient::Client> SystemRootsClient() {
  Result<std::unique_ptr<httpclient::Client>> client = httpclient::Client::Create({});
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

std::vector<std::string> Lines(const testing::ScopedCapture& c, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& m : c.Messages()) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

TEST(NewOIDCHostTest, EffectiveDiscoveryURLAndCAData) {
  struct Case {
    const char* issuer;
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://idp.test", "", "https://idp.test/.well-known/openid-configuration"},
      {"https://idp.test/", "", "https://idp.test//.well-known/openid-configuration"},
      {"https://idp.test", "https://other.test/disco", "https://other.test/disco"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newOIDCHost({.Issuer = c.issuer, .OIDCDiscoveryEndpoint = c.endpoint}).OIDCDiscoveryEndpoint, c.want);
  }

  testing::ScopedCapture capture;
  OIDCHostConfig with_ca{.Issuer = "https://idp.test"};
  with_ca.TLS = std::make_shared<TLSConfig>();
  with_ca.TLS->CertificateAuthorityData = "LS0t\r\nLS1C\nRUdJ\nTg==";  // "-----BEGIN", wrapped
  EXPECT_EQ(newOIDCHost(with_ca).TlsCertificate, "-----BEGIN");
  EXPECT_THAT(capture.Messages(), IsEmpty());

  for (const char* bad : {"not base64!", "LS0tLS1CRUdJTg"}) {  // bad alphabet; missing padding
    with_ca.TLS->CertificateAuthorityData = bad;
    EXPECT_EQ(newOIDCHost(with_ca).TlsCertificate, "");
  }
  EXPECT_THAT(capture.Messages(), ElementsAre("Failed to decode base64 certificate data for endpoint "
                                              "https://idp.test/.well-known/openid-configuration",
                                              "Failed to decode base64 certificate data for endpoint "
                                              "https://idp.test/.well-known/openid-configuration"));
}

TEST(ParseJsonResponseTest, DiscoveryDocument) {
  struct Case {
    const char* body;
    bool ok;
    const char* issuer;
    const char* jwks;
    const char* error = "";  // checked exactly when given
  } cases[] = {
      {R"({"issuer":"https://a","jwks_uri":"https://a/k","other":[1,{}]})", true, "https://a", "https://a/k"},
      {R"({"ISSUER":"https://b","Jwks_Uri":"https://b/k"})", true, "https://b", "https://b/k"},
      {R"({"issuer":"https://c","issuer":"https://d"})", true, "https://d", "old-jwks"},
      {R"({"Issuer":"https://folded","issuer":"https://exact"})", true, "https://exact", "old-jwks"},
      {R"({"issuer":null})", true, "old-issuer", "old-jwks"},
      {"null", true, "old-issuer", "old-jwks"},
      {" null \n", true, "old-issuer", "old-jwks"},
      {R"({})", true, "old-issuer", "old-jwks"},
      {R"({"issuer":5})", false, "", "",
       "json: cannot unmarshal number into Go struct field oidcDiscoveryDocument.issuer of type string"},
      {R"({"JWKS_URI":{}})", false, "", "",
       "json: cannot unmarshal object into Go struct field oidcDiscoveryDocument.jwks_uri of type string"},
      {R"(["issuer"])", false, "", "", "json: cannot unmarshal array into Go value of type oidc.oidcDiscoveryDocument"},
      {"<html>not json</html>", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    oidcDiscoveryDocument doc{.IssuerUrl = "old-issuer", .JwksUri = "old-jwks"};
    Status s = parseJsonResponse({.status_code = 200, .body = c.body}, &doc);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok && c.error[0] != '\0') {
      EXPECT_EQ(s.error().message, c.error);
    }
    if (c.ok) {
      EXPECT_EQ(doc.IssuerUrl, c.issuer);
      EXPECT_EQ(doc.JwksUri, c.jwks);
    }
  }
}

TEST(ParseJsonResponseTest, KeySet) {
  const std::string key = kEcKey;
  struct Case {
    std::string body;
    bool ok;
    size_t keys;
  } cases[] = {
      {R"({"keys":[)" + key + "]}", true, 1},
      {R"({"KEYS":[)" + key + "," + key + "]}", true, 2},
      {R"({"keys":[]})", true, 0},
      {"null", true, 7},  // unchanged: the sentinel count below
      {R"({"keys":[)" + key + R"(,{"kty":"XYZ","k":"AAAA"}]})", false, 0},
      {R"({"keys":{"kty":"EC"}})", false, 0},
      {R"([1])", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    jose::JsonWebKeySet set;
    set.keys.assign(7, *jose::ParseJsonWebKey(kEcKey));
    Status s = parseJsonResponse({.status_code = 200, .body = c.body}, &set);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().message);
    if (c.ok) {
      EXPECT_EQ(set.keys.size(), c.keys);
    }
  }
}

TEST(ParseJsonResponseTest, KeySetOfMoreThan128KeysIsRefusedBeforeItsKeysAreRead) {
  auto body = [](size_t n, const std::string& key) {
    std::string text = R"({"keys":[)";
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + key;
    return text + "]}";
  };
  jose::JsonWebKeySet set;
  ASSERT_TRUE(parseJsonResponse({.status_code = 200, .body = body(kMaxKeySetKeys, kEcKey)}, &set));
  EXPECT_EQ(set.keys.size(), 128u);
  // Even keys that would not parse: the count is checked first.
  for (const std::string& key : {std::string(kEcKey), std::string(R"({"kty":"XYZ"})")}) {
    jose::JsonWebKeySet unchanged;
    Status s = parseJsonResponse({.status_code = 200, .body = body(kMaxKeySetKeys + 1, key)}, &unchanged);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "key set of 129 keys exceeds the limit of 128 keys");
    EXPECT_TRUE(unchanged.keys.empty());
  }
}

TEST(MakeGetRequestTest, OneAcceptHeaderAndURLCheck) {
  Result<httpclient::Request> r = makeGetRequest("https://idp.test/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->body, "");
  EXPECT_THAT(r->headers, ElementsAre(std::pair<std::string, std::string>("Accept", "application/json")));
  EXPECT_FALSE(makeGetRequest(""));
  EXPECT_FALSE(makeGetRequest("::bad"));
}

class LoaderTest : public HttpsStubSuite<LoaderTest> {
 public:
  static std::string Routes() {
    std::string key;
    for (char c : std::string(kEcKey)) {
      if (c == '"') key += "\\";
      key += c;
    }
    return std::string(R"({
      "/good/.well-known/openid-configuration":
        {"body": "{\"issuer\": \"https://announced.test\", \"jwks_uri\": \"{BASE}/keys\"}"},
      "/keys": {"body": "{\"keys\": [)") +
           key + R"(]}"},
      "/nojwks/.well-known/openid-configuration": {"body": "{\"issuer\": \"https://nojwks.test\"}"},
      "/nulldoc": {"body": "null"},
      "/badkey/.well-known/openid-configuration": {"body": "{\"issuer\": \"x\", \"jwks_uri\": \"{BASE}/badkeys\"}"},
      "/badkeys": {"body": "{\"keys\": [{\"kty\": \"XYZ\", \"k\": \"AAAA\"}]}"},
      "/notjson": {"body": "<html>hello</html>"},
      "/endless/.well-known/openid-configuration": {"endless": true, "body": "{\"issuer\": "},
      "/endlesskeys/.well-known/openid-configuration":
        {"body": "{\"issuer\": \"x\", \"jwks_uri\": \"{BASE}/endless-keys\"}"},
      "/endless-keys": {"endless": true, "body": "{\"keys\": ["},
      "/boom": {"status": 500, "body": "boom"},
      "/emptykeys": {"body": "{\"keys\": []}"},
      "/nokeys": {"body": "{}"},
      "/moved": {"status": 301, "headers": {"Location": "{BASE}/good/.well-known/openid-configuration"}}
    })";
  }

 protected:
  static OIDCHostConfig Host(const std::string& path, const std::string& ca_pem) {
    OIDCHostConfig h{.Issuer = stub_->base_url() + path};
    if (!ca_pem.empty()) {
      h.TLS = std::make_shared<TLSConfig>();
      h.TLS->CertificateAuthorityData = Base64Encode(ca_pem);
    }
    return h;
  }

  NoWait sleeper_;
  std::unique_ptr<httpclient::Client> client_ = SystemRootsClient();
  FetchEnv env_{.client = client_.get(), .sleeper = &sleeper_};
};

TEST_F(LoaderTest, GetCertPoolFailuresAreLoggedAndGiveNoPool) {
  const std::string endpoint = "https://idp.test/.well-known/openid-configuration";
  const std::string key_pem = "-----BEGIN PRIVATE KEY-----\nAQIDBA==\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string pem;
    bool pool;
    std::string line;
  } cases[] = {
      {"", false, ""},
      {"no pem here", false, "Failed to parse certificate PEM for endpoint " + endpoint},
      {key_pem + pki_->ca_pem(), false, "Failed to parse certificate for endpoint " + endpoint + ": x509: "},
      {pki_->ca_pem(), true, "Able to add certificate into the system cert pool for endpoint " + endpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pem);
    testing::ScopedCapture capture;
    CertPoolRef pool = getCertPool({.OIDCDiscoveryEndpoint = endpoint, .TlsCertificate = c.pem});
    EXPECT_EQ(pool != nullptr, c.pool);
    if (c.line.empty()) {
      EXPECT_THAT(capture.Messages(), IsEmpty());
    } else {
      ASSERT_EQ(capture.Messages().size(), 1u);
      EXPECT_THAT(capture.Messages()[0], StartsWith(c.line));
    }
    if (pool) {
      EXPECT_TRUE(pool->includes_system_roots());
      EXPECT_EQ(pool->added().size(), 1u);
    }
  }
}

TEST_F(LoaderTest, LoadsDocumentAndKeysThroughTheConfiguredCA) {
  testing::ScopedCapture capture;
  OIDCHostConfig host = Host("/good", pki_->ca_pem());
  host.Claims = std::make_shared<ClaimMappings>(ClaimMappings{.Username = "sub"});
  Result<OIDCConfig> c = LoadOIDCConfiguration(host, env_);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->IssuerURL, "https://announced.test");  // as announced, not as configured
  ASSERT_EQ(c->KeySet.keys.size(), 1u);
  EXPECT_EQ(c->KeySet.keys[0].kid(), "k1");
  EXPECT_EQ(c->Claims.get(), host.Claims.get());  // shared, not copied
  const std::string endpoint = host.Issuer + "/.well-known/openid-configuration";
  EXPECT_THAT(capture.Messages(),
              ElementsAre("Begin: Load configuration from endpoint: " + endpoint,
                          "Able to add certificate into the system cert pool for endpoint " + endpoint,
                          "End: Successfully loaded configuration from endpoint: " + endpoint));
  EXPECT_THAT(sleeper_.waits, IsEmpty());

  // Each fetch carried one header of its own besides Host: Accept.
  auto client = httpclient::Client::Create({.trust = httpclient::Trust::kOnly, .extra_ca_pem = pki_->ca_pem()});
  ASSERT_TRUE(client);
  Result<httpclient::Response> seen = (*client)->Do({.url = stub_->base_url() + "/__requests"});
  ASSERT_TRUE(seen);
  Result<json::Value> requests = json::Parse(seen->body);
  ASSERT_TRUE(requests && requests->is_array());
  ASSERT_GE(requests->as_array().size(), 2u);
  for (size_t i = requests->as_array().size() - 2; i < requests->as_array().size(); ++i) {
    const json::Value& r = requests->as_array()[i];
    EXPECT_EQ(r.as_array()[0].as_string(), "GET");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : r.as_array()[2].as_object()) headers.emplace_back(name, value.as_string());
    EXPECT_THAT(headers,
                ElementsAre(std::pair<std::string, std::string>("Host", "127.0.0.1:" + std::to_string(stub_->port())),
                            std::pair<std::string, std::string>("Accept", "application/json")));
  }
}

TEST_F(LoaderTest, FollowsARedirectToTheDocument) {
  OIDCHostConfig host = Host("/ignored", pki_->ca_pem());
  host.OIDCDiscoveryEndpoint = stub_->base_url() + "/moved";
  Result<OIDCConfig> c = LoadOIDCConfiguration(host, env_);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->IssuerURL, "https://announced.test");
  EXPECT_EQ(c->Claims, nullptr);
}

TEST_F(LoaderTest, FailedFetchesReturnTheLastAttemptsError) {
  const std::string base = stub_->base_url();
  struct Case {
    std::string issuer_path;
    std::string endpoint;
    std::string error_prefix;
    std::string failing_url;
  } cases[] = {
      {"/none", "", "GET " + base + "/none/.well-known/openid-configuration failed with HTTP status: 404 Not Found",
       base + "/none/.well-known/openid-configuration"},
      {"/x", base + "/boom", "GET " + base + "/boom failed with HTTP status: 500 Internal Server Error",
       base + "/boom"},
      {"/x", base + "/notjson", "invalid character '<' looking for beginning of value", base + "/notjson"},
      {"/nojwks", "", "parse \"\": ", ""},
      {"/x", base + "/nulldoc", "parse \"\": ", ""},
      {"/badkey", "", "", base + "/badkeys"},
      // Bodies that never end fail at the cap instead of at the deadline.
      {"/endless", "",
       "Get \"" + base +
           "/endless/.well-known/openid-configuration\": response body exceeds the limit of 4194304 bytes",
       base + "/endless/.well-known/openid-configuration"},
      {"/endlesskeys", "", "Get \"" + base + "/endless-keys\": response body exceeds the limit of 4194304 bytes",
       base + "/endless-keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issuer_path + " " + c.endpoint);
    testing::ScopedCapture capture;
    sleeper_.waits.clear();
    OIDCHostConfig host = Host(c.issuer_path, pki_->ca_pem());
    host.OIDCDiscoveryEndpoint = c.endpoint;
    Result<OIDCConfig> r = LoadOIDCConfiguration(host, env_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(c.error_prefix));
    const auto retries = Lines(capture, "Failure accessing " + c.failing_url + ": ");
    EXPECT_EQ(retries.size(), 3u);
    EXPECT_EQ(sleeper_.waits.size(), 3u);
    EXPECT_THAT(Lines(capture, "End:"), IsEmpty());
  }
}

TEST_F(LoaderTest, WithoutTheCATheServerIsRefusedOnEveryAttempt) {
  testing::ScopedCapture capture;
  Result<OIDCConfig> r = LoadOIDCConfiguration(Host("/good", ""), env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("Get \"" + stub_->base_url() + "/good/.well-known/openid-configuration\": "));
  EXPECT_EQ(Lines(capture, "Cert pool is nil, use default http client").size(), 3u);

  // CA data that does not decode: logged once, then the default client.
  capture.Clear();
  OIDCHostConfig bad = Host("/good", "");
  bad.TLS = std::make_shared<TLSConfig>(TLSConfig{"%%%"});
  ASSERT_FALSE(LoadOIDCConfiguration(bad, env_));
  EXPECT_EQ(Lines(capture, "Failed to decode base64 certificate data for endpoint").size(), 1u);
  EXPECT_EQ(Lines(capture, "Cert pool is nil, use default http client").size(), 3u);
}

// A provider without a CA of its own is fetched through the caller's client,
// whatever that client trusts.
TEST_F(LoaderTest, WithoutACAThePassedClientFetchesBothDocuments) {
  auto trusting = httpclient::Client::Create({.trust = httpclient::Trust::kOnly, .extra_ca_pem = pki_->ca_pem()});
  ASSERT_TRUE(trusting) << trusting.error().message;
  FetchEnv env{.client = trusting->get(), .sleeper = &sleeper_};
  testing::ScopedCapture capture;
  Result<OIDCConfig> c = LoadOIDCConfiguration(Host("/good", ""), env);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->IssuerURL, "https://announced.test");
  EXPECT_EQ(c->KeySet.keys.size(), 1u);
  EXPECT_EQ(Lines(capture, "Cert pool is nil, use default http client").size(), 2u);
  EXPECT_THAT(sleeper_.waits, IsEmpty());
}

TEST_F(LoaderTest, BackgroundFetchesLogNothingAndReportEachDocument) {
  testing::ScopedCapture capture;
  const OIDCHostConfig host = Host("/good", pki_->ca_pem());
  ProviderAccess access;
  std::string jwksUri;
  ASSERT_TRUE(LoadOIDCConfiguration(host, env_, &access, &jwksUri));
  EXPECT_EQ(access.host.OIDCDiscoveryEndpoint, host.Issuer + "/.well-known/openid-configuration");
  EXPECT_NE(access.pool, nullptr);
  EXPECT_EQ(jwksUri, stub_->base_url() + "/keys");
  capture.Clear();

  std::vector<std::string> seen;
  FetchEnv background{.client = client_.get(), .sleeper = &sleeper_, .background = true};
  background.observe = [&seen](Document d, bool ok) {
    seen.push_back(std::string(d == Document::kDiscovery ? "discovery" : "keyset") + (ok ? " ok" : " failed"));
  };
  Result<OIDCConfig> again = fetchOIDCConfiguration(host, access, background);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->KeySet.keys.size(), 1u);
  EXPECT_THAT(seen, ElementsAre("discovery ok", "keyset ok"));

  // Three attempts, waits only between them; then one attempt, no wait. The
  // default client's line is not logged either.
  seen.clear();
  const ProviderAccess boom{.host = {.OIDCDiscoveryEndpoint = stub_->base_url() + "/boom"}, .pool = access.pool};
  EXPECT_FALSE(fetchOIDCConfiguration(host, boom, background));
  EXPECT_EQ(sleeper_.waits.size(), 2u);
  sleeper_.waits.clear();
  background.attempts = 1;
  EXPECT_FALSE(fetchKeySet(stub_->base_url() + "/keys", nullptr, background));
  EXPECT_THAT(sleeper_.waits, IsEmpty());
  EXPECT_THAT(seen, ElementsAre("discovery failed", "keyset failed"));
  EXPECT_THAT(capture.Messages(), IsEmpty());
}

TEST_F(LoaderTest, AKeySetWithoutAKeyFailsEveryAttemptWhenKeysAreRequired) {
  const CertPoolRef pool = getCertPool(newOIDCHost(Host("/good", pki_->ca_pem())));
  ASSERT_NE(pool, nullptr);
  for (const char* path : {"/emptykeys", "/nokeys"}) {
    SCOPED_TRACE(path);
    sleeper_.waits.clear();
    bool ok = true;
    FetchEnv env{.client = client_.get(), .sleeper = &sleeper_, .background = true};
    env.observe = [&ok](Document, bool fetched) { ok = fetched; };
    Result<jose::JsonWebKeySet> empty = fetchKeySet(stub_->base_url() + path, pool, env);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->keys.empty());
    EXPECT_TRUE(ok);

    env.require_keys = true;
    Result<jose::JsonWebKeySet> refused = fetchKeySet(stub_->base_url() + path, pool, env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "key set holds no key");
    EXPECT_FALSE(ok);
    EXPECT_EQ(sleeper_.waits.size(), 2u);  // retried like any failed attempt
  }
}

TEST_F(LoaderTest, OnlyTheFirstCertificateOfTheCADataIsTrusted) {
  EXPECT_FALSE(LoadOIDCConfiguration(Host("/good", OtherPKI().ca_pem() + pki_->ca_pem()), env_));
  Result<OIDCConfig> ok = LoadOIDCConfiguration(Host("/good", pki_->ca_pem() + OtherPKI().ca_pem()), env_);
  EXPECT_TRUE(ok) << ok.error().message;
}

// Against a real third-party OpenID Connect provider on loopback.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorvik::testing::NodePeersInstalled()) GTEST_SKIP() << "npm test peers not installed (scripts/setup)";
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = std::move(*pki);
    auto provider = OidcProvider::Start(*pki_);
    ASSERT_TRUE(provider) << provider.error().message;
    provider_ = std::move(*provider);
  }

  // An ID token from the provider's own token endpoint.
  std::string IssueIdToken() {
    auto client = httpclient::Client::Create({.trust = httpclient::Trust::kOnly, .extra_ca_pem = pki_->ca_pem()});
    EXPECT_TRUE(client);
    Result<httpclient::Response> r = (*client)->Do({.method = "POST",
                                                    .url = provider_->issuer() + "/token",
                                                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                    .body = "grant_type=password&username=dev1&client_id=zorvik"});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return "";
    EXPECT_EQ(r->status_code, 200) << r->body;
    Result<json::Value> body = json::Parse(r->body);
    EXPECT_TRUE(body);
    const json::Value* token = body ? body->Find("id_token") : nullptr;
    return token && token->is_string() ? token->as_string() : "";
  }

  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<OidcProvider> provider_;
  NoWait sleeper_;
  std::unique_ptr<httpclient::Client> client_ = SystemRootsClient();
  FetchEnv env_{.client = client_.get(), .sleeper = &sleeper_};
};

TEST_F(ProviderTest, DiscoversTheProviderAndVerifiesItsTokens) {
  OIDCHostConfig host{.Issuer = provider_->issuer()};
  host.TLS = std::make_shared<TLSConfig>(TLSConfig{Base64Encode(pki_->ca_pem())});
  Result<OIDCConfig> c = LoadOIDCConfiguration(host, env_);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->IssuerURL, provider_->issuer());
  ASSERT_EQ(c->KeySet.keys.size(), 1u);
  EXPECT_EQ(c->KeySet.keys[0].type(), jose::KeyType::kRSA);

  const std::string token = IssueIdToken();
  Result<jose::JsonWebSignature> jws = jose::ParseSigned(token);
  ASSERT_TRUE(jws) << jws.error().message;
  Result<std::string_view> payload = jose::VerifyWithKey(*jws, 0, c->KeySet.keys[0]);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_THAT(std::string(*payload), HasSubstr("\"iss\":\"" + provider_->issuer() + "\""));
}

TEST_F(ProviderTest, WithoutItsCATheProviderIsNotReached) {
  testing::ScopedCapture capture;
  Result<OIDCConfig> c = LoadOIDCConfiguration({.Issuer = provider_->issuer()}, env_);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, StartsWith("Get \"" + provider_->issuer() + "/.well-known/openid-configuration\": "));
  EXPECT_EQ(sleeper_.waits.size(), 3u);
}

}  // namespace
}  // namespace zorvik::oidc
