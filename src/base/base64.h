// Standard base64 (RFC 4648, "=" padding) and base64url without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvik {

std::string Base64Encode(std::string_view data);
std::string Base64UrlEncode(std::string_view data);  // no padding

// Strict standard decoding: padding required, no other characters. When
// skip_newlines is set, '\r' and '\n' anywhere in the input are ignored.
Result<std::string> Base64Decode(std::string_view text, bool skip_newlines = false);

// Strict base64url decoding without padding: any '=' or character outside
// the URL alphabet fails, and so do non-zero trailing bits.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace zorvik
