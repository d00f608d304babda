// The ID-token validator as a whole: a bearer token (ID token, then anything
// after its first colon) checked against a fixed key set of every key type,
// a fixed issuer and audience, and a fixed clock, then mapped to a user.
// Property: a token that is accepted is refused once any bit of its
// signature changes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz/quiet_log.h"
#include "platform/jose/jose.h"
#include "test/support/fake_clock.h"
#include "validation/validator.h"

namespace {

using zorvik::validation::OIDCValidator;

// 2026-01-01T00:00:00Z; the seed tokens are valid for an hour around it.
constexpr int64_t kNow = 1767225600;

std::shared_ptr<OIDCValidator> MakeValidator() {
  static zorvik::testing::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  auto v = zorvik::validation::NewOIDCValidator(clock);
  zorvik::validation::VerifierSettings settings;
  settings.ClientID = "fuzz-client";
  settings.SupportedSigningAlgs = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256",
                                   "ES384", "ES512", "EdDSA", "HS256", "HS384", "HS512"};
  v->UpdateOIDCConfig(std::move(settings));
  v->UpdateIssuerURL("https://issuer.fuzz.example");
  auto keys = zorvik::jose::ParseJsonWebKeySet(
#include "id_token_keys.inc"
  );
  if (!keys) std::abort();
  v->UpdateKeySet(std::make_shared<zorvik::validation::OIDCKeySet>(std::move(*keys)));
  v->UpdateIDTokenToleranceMinutes(2);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<OIDCValidator> validator = MakeValidator();
  zorvik::fuzz::DropLogLines();
  std::string_view bearer(reinterpret_cast<const char*>(data), size);
  auto user = validator->ValidateCompositeJWT(zorvik::Background(), bearer);
  if (!user) return 0;

  // Accepted: flip one bit of the compact form's signature and try again.
  std::string_view token = bearer.substr(0, bearer.find(':'));
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos || token.front() == '{') return 0;
  auto signature = zorvik::Base64UrlDecode(token.substr(dot + 1));
  if (!signature || signature->empty()) return 0;
  size_t bit = size % (signature->size() * 8);
  (*signature)[bit / 8] = static_cast<char>((*signature)[bit / 8] ^ (1 << (bit % 8)));
  std::string forged = std::string(token.substr(0, dot + 1)) + zorvik::Base64UrlEncode(*signature);
  if (validator->ValidateCompositeJWT(zorvik::Background(), forged)) {
    std::fprintf(stderr, "accepted a token whose signature bit %zu was flipped: %s\n", bit, forged.c_str());
    std::abort();
  }
  return 0;
}
