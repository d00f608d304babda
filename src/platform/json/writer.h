// Pieces for writing JSON by hand on hot paths, byte-compatible with Go's
// encoder.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::json {

// Appends `s` as a JSON string, escaped as Go's encoder escapes: '"' and '\\',
// control characters (\b \f \n \r \t, others as \u00xx), '<' '>' '&' as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each invalid
// UTF-8 byte as \ufffd.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace zorvik::json
