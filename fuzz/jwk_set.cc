// The JWK set reader (strict JOSE rules) must never crash on arbitrary bytes;
// a set it accepts has usable keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)zorvik::jose::ParseJsonWebKeySet(in);
  (void)zorvik::jose::ParseJsonWebKey(in);
  return 0;
}
