// One token review through the handler: request decode, registry call with a
// stub validator, group and user mapping, answer encoding. Logging goes to a
// capture so that the terminal's speed is not measured.
#include <benchmark/benchmark.h>

#include <string>

#include "monitoring/monitoring.h"
#include "platform/jose/jose.h"
#include "platform/log/log.h"
#include "test/support/fake_http.h"
#include "test/support/jose_helper.h"
#include "test/support/log_capture.h"
#include "validation/multi_validator.h"
#include "validation/validator.h"
#include "web/token_review_endpoint.h"

namespace zorvik {
namespace {

// Accepts any token and returns a fixed user, as a verified token would map.
class StubValidator final : public validation::OIDCValidatorIf {
 public:
  StubValidator() {
    for (int i = 0; i < 10; ++i) user_.GroupNames.push_back("Group-" + std::to_string(i) + "@Example.COM");
    user_.UserName = "jane.doe@example.com";
    user_.Domain = "Example.COM";
  }
  void UpdateKeySet(std::shared_ptr<const validation::OIDCKeySet>) override {}
  bool HasKeyID(std::string_view) const override { return true; }
  Result<validation::AuthenticatedUser, validation::Refusal> ValidatePrepared(
      const Context&, std::string_view token, const validation::PreparedIDToken&) const override {
    benchmark::DoNotOptimize(token.data());
    return user_;
  }

 private:
  validation::AuthenticatedUser user_;
};

std::string ReviewBody() {
  // A realistic ID token of about 1 KB (header.payload.signature, base64url).
  std::string token = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEyMyJ9.";
  while (token.size() < 700) token += "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlLmNvbSJ9";
  token += ".";
  while (token.size() < 1040) token += "c2lnbmF0dXJlX2J5dGVz";
  return R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":{"creationTimestamp":null},)"
         R"("spec":{"token":")" +
         token + R"("},"status":{"user":{}}})";
}

void BM_TokenReview(benchmark::State& state) {
  auto registry = validation::NewMultiValidator();
  registry->AddValidator("stub", std::make_shared<StubValidator>());
  web::TokenReviewHandler handler(registry, std::make_shared<monitoring::ServiceMetrics>());
  const std::string body = ReviewBody();
  testing::ScopedCapture capture;
  for (auto _ : state) {
    testing::FakeRequest request("POST", "/authenticate", body);
    testing::FakeResponse response;
    handler.ServeHTTP(response, request);
    benchmark::DoNotOptimize(response.body.size());
    if ((state.iterations() & 1023) == 0) capture.Clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TokenReview);

// A whole review against a provider's validator whose key set holds four
// RSA-2048 keys, the token signed by the last of them and naming it by "kid":
// what a key-set search costs when a provider has rotated three times.
void BM_TokenReviewFourKeys(benchmark::State& state) {
  const json::Value out = testing::RunJoseHelper(
      R"({"keys":{"k1":{"kty":"RSA"},"k2":{"kty":"RSA"},"k3":{"kty":"RSA"},"k4":{"kty":"RSA"}},)"
      R"("tokens":[{"key":"k4","alg":"RS256","headers":{"kid":"k4"},"payload":{"iss":"https://issuer.test",)"
      R"("exp":4102444800,"acct":"Dev1","domain":"Lab","group_names":["Admins@Team","ops@Lab"]}}]})");
  std::string jwks = R"({"keys":[)";
  for (const char* kid : {"k1", "k2", "k3", "k4"}) {
    if (jwks.back() != '[') jwks += ',';
    // The helper's public JWK with the key's "kid" in front.
    jwks += R"({"kid":")" + std::string(kid) + "\"," + testing::Text(out, "public_text", kid).substr(1);
  }
  jwks += "]}";
  auto keys = jose::ParseJsonWebKeySet(jwks);
  if (!keys) {
    state.SkipWithError("key set did not parse");
    return;
  }
  auto validator = validation::NewOIDCValidator(sys::Clock::System());
  validation::VerifierSettings settings;
  settings.SkipClientIDCheck = true;
  settings.SkipExpiryCheck = true;
  validator->UpdateOIDCConfig(settings);
  validator->UpdateIssuerURL("https://issuer.test");
  validator->UpdateKeySet(std::make_shared<validation::OIDCKeySet>(std::move(*keys)));
  auto registry = validation::NewMultiValidator();
  registry->AddValidator("https://issuer.test", validator);
  web::TokenReviewHandler handler(registry, std::make_shared<monitoring::ServiceMetrics>());
  const std::string body = R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",)"
                           R"("spec":{"token":")" +
                           testing::Token(out, 0) + R"("}})";
  testing::ScopedCapture capture;
  for (auto _ : state) {
    testing::FakeRequest request("POST", "/authenticate", body);
    testing::FakeResponse response;
    handler.ServeHTTP(response, request);
    benchmark::DoNotOptimize(response.body.size());
    if ((state.iterations() & 1023) == 0) {
      if (capture.Text().find("authenticated = true") == std::string::npos) state.SkipWithError("refused");
      capture.Clear();
    }
  }
}
BENCHMARK(BM_TokenReviewFourKeys);

// The logger's share of one review: the two INFO lines every review writes.
// The rest of BM_TokenReview is the endpoint's own work.
void BM_ReviewLogLines(benchmark::State& state) {
  testing::ScopedCapture capture;
  const std::string user = "sso:jane.doe@example.com";
  for (auto _ : state) {
    LOG_INFO("Begin: Token review");
    LOG_INFO("End: Token review - authenticated = %t, user = %s", true, user);
    if ((state.iterations() & 1023) == 0) capture.Clear();
  }
}
BENCHMARK(BM_ReviewLogLines);

}  // namespace
}  // namespace zorvik

BENCHMARK_MAIN();
