/*
 * Runs the provider set-up end to end: a provider process on loopback serves discovery, keys and
 * tokens, and the tests register a validator from it and pass it tokens the provider issued. The
 * test authority and the provider are started once and shared by the tests; each test has its own
 * HTTP client, fetch environment and registry. Log lines are captured because the tests also check
 * what is reported on success and on failure.
 */
#include "cmd/oidc_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/httpclient/client.h"
#include "platform/json/value.h"
#include "test/support/log_capture.h"
#include "test/support/peer_process.h"

namespace zorvik {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using zorvik::testing::OidcProvider;
using zorvik::testing::TestPKI;

class NoWait final : public sys::Sleeper {
 public:
  // Returns at once, so the retries of a failing load add no waiting time to the test.
  void Sleep(std::chrono::milliseconds) override {}
};

// A validator built from a real third-party OpenID Connect provider on
// loopback authenticates the tokens that provider issues.
class OIDCHostValidatorTest : public ::testing::Test {
 protected:
  // Without the npm peers this returns early and provider_ stays null, which SetUp turns into a
  // skip. The authority comes first because the provider is started from it.
  static void SetUpTestSuite() {
    if (!zorvik::testing::NodePeersInstalled()) return;
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = std::move(*pki).release();
    auto provider = OidcProvider::Start(*pki_);
    ASSERT_TRUE(provider) << provider.error().message;
    provider_ = std::move(*provider).release();
  }
  // The provider goes before the authority it was started with. After an early return both
  // pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete provider_;
    delete pki_;
  }
  void SetUp() override {
    if (!provider_) GTEST_SKIP() << "npm test peers not installed (scripts/setup)";
  }

  // With with_ca false the TLS settings stay unset, so the load knows nothing of the test
  // authority and fails; the failure test relies on this.
  static oidc::OIDCHostConfig Host(bool with_ca) {
    oidc::OIDCHostConfig h;
    h.Issuer = provider_->issuer();
    if (with_ca) h.TLS = std::make_shared<oidc::TLSConfig>(oidc::TLSConfig{Base64Encode(pki_->ca_pem())});
    return h;
  }

  // An ID token from the provider's token endpoint with the given extra claims.
  static std::string IssueIdToken(const std::string& claims_json) {
    httpclient::Options options;
    options.trust = httpclient::Trust::kOnly;
    options.extra_ca_pem = pki_->ca_pem();
    auto client = httpclient::Client::Create(options);
    EXPECT_TRUE(client);
    std::string encoded;
    // Percent-encodes everything but letters and digits, so the JSON survives as one form field:
    // '{' is 0x7B, its high half 7 and low half B, giving "%7B". The casts to unsigned char matter
    // for bytes from 0x80 up, which could otherwise be negative and index outside kHex.
    for (char c : claims_json) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        encoded += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        encoded += '%';
        encoded += kHex[static_cast<unsigned char>(c) >> 4];
        encoded += kHex[static_cast<unsigned char>(c) & 0xF];
      }
    }
    httpclient::Request request;
    request.method = "POST";
    request.url = provider_->issuer() + "/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "grant_type=password&username=dev1&client_id=zorvik&claims=" + encoded;
    Result<httpclient::Response> r = (*client)->Do(request);
    EXPECT_TRUE(r) << r.error().message;
    // EXPECT_TRUE records a failure but lets the function go on, so this return is what keeps a
    // failed result from being dereferenced below.
    if (!r) return "";
    Result<json::Value> body = json::Parse(r->body);
    const json::Value* token = body ? body->Find("id_token") : nullptr;
    EXPECT_TRUE(token && token->is_string()) << r->body;
    return token && token->is_string() ? token->as_string() : "";
  }

  static inline TestPKI* pki_ = nullptr;
  static inline OidcProvider* provider_ = nullptr;
  // The order of these members matters: env_ holds raw pointers to the sleeper and the client, so
  // both must be built before it and destroyed after it.
  NoWait sleeper_;
  std::unique_ptr<httpclient::Client> client_ = std::move(*httpclient::Client::Create({}));
  oidc::FetchEnv env_{.client = client_.get(), .sleeper = &sleeper_};
};

TEST_F(OIDCHostValidatorTest, AuthenticatesTheProvidersTokens) {
  oidc::OIDCHostConfig host = Host(true);
  auto registry = validation::NewMultiValidator();
  testing::ScopedCapture capture;
  // Empty checks mean no audience check and RS256 alone.
  ASSERT_TRUE(addValidatorConfigurationFromOIDCHost(host, {}, *registry, env_));
  EXPECT_THAT(capture.Messages(), Contains("Config loaded from: " + provider_->issuer()));
  EXPECT_EQ(registry->size(), 1u);

  // Default claim names; what follows the first colon is not judged.
  const std::string token = IssueIdToken(R"({"acct":"Dev1","domain":"Lab","group_names":["Admins","ops"]})");
  Result<validation::AuthenticatedUser, validation::Refusal> user =
      registry->ValidateCompositeJWT(Background(), token + ":anything");
  ASSERT_TRUE(user) << user.error().message;
  // "Dev1" and "Lab" are joined with "@" and lower-cased, while the group "Admins" below keeps its
  // capital.
  EXPECT_EQ(user->UserName, "dev1@lab");
  EXPECT_THAT(user->GroupNames, ElementsAre("Admins", "ops"));

  // The audience (client_id) is not checked; a token of another issuer is refused.
  capture.Clear();
  // Overwrites the last four characters, which belong to the signature; header and claims stay as
  // issued, so the refusal comes from the signature alone.
  EXPECT_FALSE(registry->ValidateCompositeJWT(Background(), token.substr(0, token.size() - 4) + "AAAA"));
}

TEST_F(OIDCHostValidatorTest, SharedClaimMappingsAndRegistryName) {
  oidc::OIDCHostConfig host = Host(true);
  host.OIDCDiscoveryEndpoint = provider_->issuer() + "/.well-known/openid-configuration";
  host.Claims = std::make_shared<oidc::ClaimMappings>();
  // The domain claim isn't remapped, so "Lab" is still read from "domain" and ends up in the user
  // name below.
  host.Claims->Username = "sub";
  host.Claims->GroupNames = "roles";
  auto registry = validation::NewMultiValidator();
  testing::ScopedCapture capture;
  ASSERT_TRUE(addValidatorConfigurationFromOIDCHost(host, {}, *registry, env_));
  EXPECT_THAT(capture.Messages(), Contains("Config loaded from: " + host.OIDCDiscoveryEndpoint));

  Result<validation::AuthenticatedUser, validation::Refusal> user =
      registry->ValidateCompositeJWT(Background(), IssueIdToken(R"({"roles":["r1"],"domain":"Lab"})"));
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->UserName, "johndoe@lab");  // the provider's "sub"
  EXPECT_THAT(user->GroupNames, ElementsAre("r1"));

  // Registered under the configured endpoint: removing that name empties the registry.
  registry->RemoveValidator(host.Issuer);
  // The issuer isn't the registered name here, so removing it changes nothing; a validator
  // registered under it would leave 0.
  EXPECT_EQ(registry->size(), 1u);
  registry->RemoveValidator(host.OIDCDiscoveryEndpoint);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(OIDCHostValidatorTest, FailureLeavesTheRegistryUnchanged) {
  auto registry = validation::NewMultiValidator();
  testing::ScopedCapture capture;
  // No discovery endpoint is set, so the URL in the expected error is the one derived from the
  // issuer.
  Status s = addValidatorConfigurationFromOIDCHost(Host(false), {}, *registry, env_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, StartsWith("Get \"" + provider_->issuer() + "/.well-known/openid-configuration\": "));
  EXPECT_EQ(registry->size(), 0u);
  for (const std::string& m : capture.Messages()) EXPECT_THAT(m, ::testing::Not(StartsWith("Config loaded from")));
}

}  // namespace
}  // namespace zorvik
