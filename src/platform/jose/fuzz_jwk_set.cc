// libFuzzer target: the JWK set parser must never crash on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "platform/jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zorvik::jose::ParseJsonWebKeySet(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
