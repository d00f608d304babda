/*
 * Turns decoded values and plain strings into compact JSON by appending to a caller's buffer,
 * whose existing content stays in place. AppendValue walks a value recursively and hands string
 * values and member names to AppendQuoted. That function copies runs of bytes needing no escape in
 * one go, guided by a table built at compile time, and stops only for a byte that needs a
 * decision.
 */
#include "platform/json/writer.h"

#include "base/utf8.h"

namespace zorvik::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable, and not one the encoder escapes
// so that the output can sit inside HTML.
constexpr bool IsSafeByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 256; ++c) safe[c] = IsSafeByte(static_cast<unsigned char>(c));
  }
};
constexpr SafeTable kSafe;

// The parameter is unsigned because a plain char above 0x7F may be negative and would index before
// the table.
inline bool IsSafe(unsigned char c) { return kSafe.safe[c]; }

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && IsSafe(static_cast<unsigned char>(s[i]))) ++i;
    out->append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out->push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out->push_back(static_cast<char>(c));
          break;
        case '\b':
          out->push_back('b');
          break;
        case '\f':
          out->push_back('f');
          break;
        case '\n':
          out->push_back('n');
          break;
        case '\r':
          out->push_back('r');
          break;
        case '\t':
          out->push_back('t');
          break;
        default:
          out->append("u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    size_t width;
    char32_t r = DecodeRune(s.substr(i), &width);
    // The width tells a bad byte from a real U+FFFD in the input, which decodes to the same rune
    // but is three bytes wide and is copied unchanged.
    if (r == kRuneError && width == 1) {
      out->append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.data() + i, width);
    }
    i += width;
  }
  out->push_back('"');
}

void AppendValue(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::kNumber:
      // The literal is written unchecked, so a value built by hand must carry valid JSON number
      // text.
      out->append(v.number_literal());
      return;
    case Value::Kind::kString:
      AppendQuoted(out, v.as_string());
      return;
    case Value::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        // Recursion goes one call deeper per nesting level; kMaxDepth bounds it for parsed values
        // but not for values built in code.
        AppendValue(out, item);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.as_object()) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuoted(out, name);
        out->push_back(':');
        AppendValue(out, member);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace zorvik::json
