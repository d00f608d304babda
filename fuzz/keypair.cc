// The PEM key-pair loader, given the same text as certificate file and key
// file (a file may hold both).
#include "platform/tls/keypair.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto kp = zorvik::tls::LoadX509KeyPair(pem, pem);
  if (kp) (void)zorvik::tls::LeafDer(**kp);
  return 0;
}
