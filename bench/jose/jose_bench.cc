// Cost of one RS256 ID-token validation (parse, checks, signature, claim
// mapping) against one raw OpenSSL RSA-2048 verification with the same
// pre-parsed key. Prints the ratio; the target is at most 1.25. The same
// token's claims signed with HS256 show the cost of everything but the
// signature arithmetic.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "base/base64.h"
#include "test/support/log_capture.h"
#include "validation/multi_validator.h"
#include "validation/validator.h"

namespace {

using namespace zorvik;

struct Fixture {
  EVP_PKEY* pkey = nullptr;
  std::string signing_input;
  std::string signature;
  std::string token;
  std::shared_ptr<const validation::OIDCKeySet> keys;  // the validator's
  std::shared_ptr<validation::OIDCValidator> validator;
  std::string hs256_token;
  std::shared_ptr<validation::OIDCValidator> hs256_validator;

  Fixture() {
    pkey = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    auto bin = [](const BIGNUM* b) {
      std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
      BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
      return s;
    };
    std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k1","use":"sig","alg":"RS256","n":")" + Base64UrlEncode(bin(n)) +
                       R"(","e":")" + Base64UrlEncode(bin(e)) + R"("}]})";
    BN_free(n);
    BN_free(e);
    int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        86400;
    std::string header = R"({"alg":"RS256","kid":"k1","typ":"JWT"})";
    std::string payload = R"({"iss":"https://issuer.test","sub":"0123456789","aud":["client-1","other"],"exp":)" +
                          std::to_string(exp) +
                          R"(,"iat":1700000000,"acct":"Dev1","domain":"Lab",)"
                          R"("group_names":["developers","operators","readers"],"email":"dev1@lab.example"})";
    signing_input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    signature.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
    EVP_MD_CTX_free(ctx);
    token = signing_input + "." + Base64UrlEncode(signature);

    // The verification key comes from the JWK set, as in the service; the
    // signing key pair above is used for signing only.
    auto set = jose::ParseJsonWebKeySet(jwks);
    if (!set) std::abort();
    validator = validation::NewOIDCValidator(sys::Clock::System());
    validation::VerifierSettings s;
    s.ClientID = "client-1";
    s.SkipExpiryCheck = true;
    validator->UpdateOIDCConfig(s);
    validator->UpdateIssuerURL("https://issuer.test");
    keys = std::make_shared<validation::OIDCKeySet>(std::move(*set));
    validator->UpdateKeySet(keys);
    if (!validator->ValidateCompositeJWT(Background(), token + ":extra")) std::abort();

    const std::string secret = "a-32-byte-secret-for-the-bench!!";
    const std::string hs256_input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(hs256_input.data()), hs256_input.size(), mac, &mac_len);
    hs256_token = hs256_input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), mac_len));
    auto hs256_set = jose::ParseJsonWebKeySet(R"({"keys":[{"kty":"oct","k":")" + Base64UrlEncode(secret) + R"("}]})");
    if (!hs256_set) std::abort();
    hs256_validator = validation::NewOIDCValidator(sys::Clock::System());
    s.SupportedSigningAlgs = {"HS256"};
    hs256_validator->UpdateOIDCConfig(s);
    hs256_validator->UpdateIssuerURL("https://issuer.test");
    hs256_validator->UpdateKeySet(std::make_shared<validation::OIDCKeySet>(std::move(*hs256_set)));
    if (!hs256_validator->ValidateCompositeJWT(Background(), hs256_token)) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The raw cost: one verification with the very key object the validator
// parsed from the JWK set.
void BM_RawRsa2048Verify(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY* key = f.keys->Keys()[0].native_key();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestVerifyUpdate(ctx, f.signing_input.data(), f.signing_input.size());
    int ok = EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RawRsa2048Verify);

void BM_ValidateCompositeJWT_RS256(benchmark::State& state) {
  Fixture& f = F();
  const std::string bearer = f.token + ":extra";
  for (auto _ : state) {
    auto user = f.validator->ValidateCompositeJWT(Background(), bearer);
    if (!user) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(BM_ValidateCompositeJWT_RS256);

void BM_ValidateCompositeJWT_HS256(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto user = f.hs256_validator->ValidateCompositeJWT(Background(), f.hs256_token);
    if (!user) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(BM_ValidateCompositeJWT_HS256);

// The registry with four validators, the accepting one among refusing ones:
// the token is parsed once per review whatever the number of validators, so
// this costs one validation plus the refusing validators' cheap issuer checks
// (and their log lines, which go to a capture here).
void BM_RegistryOfFourValidators_RS256(benchmark::State& state) {
  Fixture& f = F();
  auto registry = validation::NewMultiValidator();
  for (const char* issuer : {"https://a.test", "https://b.test", "https://c.test"}) {
    auto v = validation::NewOIDCValidator(sys::Clock::System());
    validation::VerifierSettings s;
    s.ClientID = "client-1";
    s.SkipExpiryCheck = true;
    v->UpdateOIDCConfig(s);
    v->UpdateIssuerURL(issuer);
    v->UpdateKeySet(f.keys);
    registry->AddValidator(issuer, v);
  }
  registry->AddValidator("accepting", f.validator);
  const std::string bearer = f.token + ":extra";
  zorvik::testing::ScopedCapture capture;
  for (auto _ : state) {
    auto user = registry->ValidateCompositeJWT(Background(), bearer);
    if (!user) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(user);
    if ((state.iterations() & 1023) == 0) capture.Clear();
  }
}
BENCHMARK(BM_RegistryOfFourValidators_RS256);

// Keeps the per-iteration CPU time of each benchmark to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> ns_;
};

}  // namespace

// Thread CPU time of `n` runs of `fn`, in nanoseconds per run.
template <typename Fn>
double CpuPerRun(int n, Fn&& fn) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < n; ++i) fn();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / n;
}

// On a shared machine the two benchmarks above may run under different load;
// alternating short rounds of both and keeping each one's best round gives a
// steadier ratio.
double InterleavedRatio() {
  Fixture& f = F();
  EVP_PKEY* key = f.keys->Keys()[0].native_key();
  const std::string bearer = f.token + ":extra";
  double best_raw = 1e18, best_full = 1e18;
  for (int round = 0; round < 40; ++round) {
    best_raw = std::min(best_raw, CpuPerRun(200, [&] {
                          EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                          EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
                          EVP_DigestVerifyUpdate(ctx, f.signing_input.data(), f.signing_input.size());
                          benchmark::DoNotOptimize(EVP_DigestVerifyFinal(
                              ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size()));
                          EVP_MD_CTX_free(ctx);
                        }));
    best_full = std::min(best_full, CpuPerRun(200, [&] {
                           benchmark::DoNotOptimize(f.validator->ValidateCompositeJWT(Background(), bearer));
                         }));
  }
  std::printf("interleaved best rounds: raw %.0f ns, validation %.0f ns\n", best_raw, best_full);
  return best_full / best_raw;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto raw = reporter.ns_.find("BM_RawRsa2048Verify");
  auto full = reporter.ns_.find("BM_ValidateCompositeJWT_RS256");
  if (raw != reporter.ns_.end() && full != reporter.ns_.end() && raw->second > 0) {
    double ratio = full->second / raw->second;
    std::printf("validation / raw verify (benchmarks above) = %.3f\n", ratio);
  }
  double ratio = InterleavedRatio();
  std::printf("validation / raw verify = %.3f (target <= 1.25): %s\n", ratio, ratio <= 1.25 ? "OK" : "OVER");
  benchmark::Shutdown();
  return 0;
}
