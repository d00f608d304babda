// Writing JSON: pieces for writing it by hand on hot paths, byte-compatible
// with Go's encoder, and the writer that turns a decoded value back into text.
//
//   std::string out;
//   json::AppendQuoted(&out, "a<b");          // "a\u003cb"
//   json::AppendValue(&out, *json::Parse(R"({"b":1,"a":[true,null]})"));
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace zorvik::json {

// Appends `s` as a JSON string, escaped as Go's encoder escapes: '"' and '\\',
// control characters (\b \f \n \r \t, others as \u00xx), '<' '>' '&' as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each invalid
// UTF-8 byte as \ufffd.
void AppendQuoted(std::string* out, std::string_view s);

// Appends `v` as compact JSON text that reads back as the same value: object
// members in their order, repeated members kept (so that a strict reader of
// the text sees what the source said), numbers as their literal text, strings
// as AppendQuoted writes them.
void AppendValue(std::string* out, const Value& v);

}  // namespace zorvik::json
