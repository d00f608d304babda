// libFuzzer target: the JWS parser, and verification with a fixed key, must
// never crash on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "platform/jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = zorvik::jose::ParseJsonWebKey(R"({"kty":"oct","k":"c2VjcmV0"})");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto jws = zorvik::jose::ParseSigned(in);
  if (jws && key) {
    for (size_t i = 0; i < jws->signatures().size(); ++i) (void)zorvik::jose::VerifyWithKey(*jws, i, *key);
  }
  return 0;
}
