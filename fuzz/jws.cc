// JWS in compact and JSON serialization: parsing, and verification of every
// signature with keys of each type, must never crash on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/jose/jose.h"

namespace {

const zorvik::jose::JsonWebKeySet& Keys() {
  static const zorvik::jose::JsonWebKeySet keys = *zorvik::jose::ParseJsonWebKeySet(
#include "id_token_keys.inc"
  );
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto jws = zorvik::jose::ParseSigned(in);
  if (!jws) return 0;
  for (size_t i = 0; i < jws->signatures().size(); ++i) {
    for (const auto& key : Keys().keys) (void)zorvik::jose::VerifyWithKey(*jws, i, key);
  }
  return 0;
}
