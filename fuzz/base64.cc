// base64 and base64url: whatever decodes re-encodes to the same text, and
// whatever is encoded decodes to the same bytes.
#include "base/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = zorvik::Base64UrlDecode(in); d && zorvik::Base64UrlEncode(*d) != in) std::abort();
  if (auto d = zorvik::Base64Decode(in); d && zorvik::Base64Encode(*d) != in) std::abort();
  if (zorvik::Base64UrlDecode(zorvik::Base64UrlEncode(in)).value() != in) std::abort();
  if (zorvik::Base64Decode(zorvik::Base64Encode(in)).value() != in) std::abort();
  return 0;
}
