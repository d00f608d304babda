/*
 * Renders Go-style format strings and argument lists into text. The Sprintf and Sprint routines
 * walk the arguments and hand each one to a plain, quoting or mismatch writer, which append to one
 * growing buffer. Texts flagged untrusted are escaped and cut at kUntrustedMaxBytes on the way,
 * whichever writer gets them. Unfit verbs and wrong argument counts do not fail; they leave a note
 * in the output.
 */
#include "base/format.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cwctype>

#include "base/go_float.h"
#include "base/utf8.h"

namespace zorvik {
namespace {

// Go type names for the mismatch notes. Integers are widened when wrapped, so an int shows as
// int64.
const char* TypeName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kSigned:
      return "int64";
    case FormatArg::Kind::kUnsigned:
      return "uint64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kTextList:
      return "[]string";
    case FormatArg::Kind::kError:
      return "*errors.errorString";
  }
  return "?";
}

void AppendText(std::string& out, std::string_view text, bool untrusted) {
  if (untrusted) {
    AppendUntrusted(out, text);
  } else {
    out += text;
  }
}

void AppendPlain(std::string& out, const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kError:
      AppendText(out, a.text(), a.untrusted());
      break;
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned: {
      // The longest values, such as -9223372036854775808, take 20 characters, so to_chars cannot
      // run out of room. It writes no NUL, hence the append up to r.ptr.
      char buf[24];
      auto r = a.kind() == FormatArg::Kind::kSigned ? std::to_chars(buf, buf + sizeof buf, a.signed_value())
                                                    : std::to_chars(buf, buf + sizeof buf, a.unsigned_value());
      out.append(buf, r.ptr);
      break;
    }
    case FormatArg::Kind::kBool:
      out += a.bool_value() ? "true" : "false";
      break;
    case FormatArg::Kind::kDouble:
      AppendGoFloat(out, a.double_value(), kFormatExponentFrom);
      break;
    case FormatArg::Kind::kTextList: {
      out += '[';
      bool first = true;
      for (const auto& s : a.list()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, s, a.untrusted());
      }
      out += ']';
      break;
    }
  }
}

// Length in bytes of the sequence that an untrusted text must not carry
// raw at the start of s (a control character, or a C1 control or line or
// paragraph separator in UTF-8), or 0.
size_t UnsafeSequence(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty.
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x20 || c == 0x7f) return 1;
  // U+0080 to U+009F are encoded as c2 80 to c2 9f. The upper bound lets c2 a0, the no-break
  // space, pass.
  if (c == 0xc2 && s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80 &&
      static_cast<unsigned char>(s[1]) < 0xa0) {
    return 2;
  }
  if (c == 0xe2 && s.size() > 2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      (static_cast<unsigned char>(s[2]) == 0xa8 || static_cast<unsigned char>(s[2]) == 0xa9)) {
    return 3;
  }
  return 0;
}

// %q of an untrusted text: quoted (which escapes every control character)
// and shortened like the plain form.
void AppendQuoteUntrusted(std::string& out, std::string_view s, bool untrusted) {
  if (!untrusted || s.size() <= kUntrustedMaxBytes) {
    out += Quote(s);
    return;
  }
  // s[cut] is the first byte dropped. While it is a continuation byte, the cut falls inside a
  // character and moves back. The limit counts raw bytes, so the quoted form can be longer.
  size_t cut = kUntrustedMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  out += Quote(s.substr(0, cut));
  out += kShortenedMark;
}

// Writes notes like %!d(string=x). The value goes through AppendPlain, so an untrusted one is
// escaped here too.
void AppendBad(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(a);
  out += '=';
  AppendPlain(out, a);
  out += ')';
}

bool IsGoPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Spaces other than U+0020 and format characters are not printable for Go.
  static constexpr char32_t kRanges[][2] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x600, 0x605},   {0x61C, 0x61C},     {0x6DD, 0x6DD},    {0x70F, 0x70F},
      {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},  {0x3000, 0x3000},
      {0xD800, 0xDFFF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0xE0000, 0xE007F}};
  // Both ends are inclusive. These ranges are settled here so that the answer for them does not
  // hang on the C library's tables.
  for (const auto& range : kRanges) {
    if (r >= range[0] && r <= range[1]) return false;
  }
  // Created once, on first use, and kept for the life of the process. Passing it explicitly makes
  // the result independent of the locale the program has set.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale, everything from U+00A1 up that the table did not refuse counts as
  // printable.
  if (loc == static_cast<locale_t>(0)) return r >= 0xa1;
  return iswgraph_l(static_cast<wint_t>(r), loc) != 0;
}

}  // namespace

void AppendUntrusted(std::string& out, std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  size_t limit = value.size();
  bool shortened = false;
  if (limit > kUntrustedMaxBytes) {
    // Example: 255 times 'a' followed by c3 a9. value[256] is a9, a continuation byte, so limit
    // drops to 255 and the whole character goes.
    limit = kUntrustedMaxBytes;
    // Never split a UTF-8 sequence.
    while (limit > 0 && (static_cast<unsigned char>(value[limit]) & 0xc0) == 0x80) --limit;
    shortened = true;
  }
  const std::string_view kept = value.substr(0, limit);
  size_t done = 0;  // kept[0, done) is already in out
  for (size_t i = 0; i < kept.size();) {
    const size_t n = UnsafeSequence(kept.substr(i));
    if (n == 0) {
      // Stepping by bytes is enough: in valid UTF-8, c2 and e2 only start sequences, so no match
      // begins inside a character. Invalid bytes such as ff are copied as they are.
      ++i;
      continue;
    }
    out.append(kept.substr(done, i - done));
    const unsigned char c = static_cast<unsigned char>(kept[i]);
    if (n == 1) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
    } else {
      // After lead byte c2 the second byte equals the code point: c2 85 is U+0085.
      const char32_t r = n == 2 ? static_cast<char32_t>(static_cast<unsigned char>(kept[i + 1]))
                                : (static_cast<unsigned char>(kept[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
    i += n;
    done = i;
  }
  out.append(kept.substr(done));
  if (shortened) out += kShortenedMark;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(i), &width);
    // Width 1 marks a byte that is not valid UTF-8, and just that byte is consumed. A U+FFFD
    // really present in the text is three bytes wide and goes on below.
    if (r == kRuneError && width == 1) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kHex[static_cast<unsigned char>(s[i]) & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsGoPrintable(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            out += kHex[(r >> 4) & 15];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

// Works in one pass: copy plain text, parse flags and width, then let the verb take the next
// argument. dst may already hold text, which stays untouched.
void AppendSprintf(std::string* dst, std::string_view format, std::span<const FormatArg> args) {
  std::string& out = *dst;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    // Runs of plain text are copied whole.
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = format.size();
    out.append(format.data() + i, pct - i);
    i = pct;
    if (i >= format.size()) break;
    // Flags and width: only '-' and a width are honoured; others are accepted.
    size_t j = i + 1;
    // A leading 0 is read here as a flag, so %04d means zero fill and width 4. With '-' as well,
    // '-' wins and blanks are used.
    bool left = false, zero = false;
    while (j < format.size() &&
           (format[j] == '+' || format[j] == '-' || format[j] == '#' || format[j] == ' ' || format[j] == '0')) {
      if (format[j] == '-') left = true;
      if (format[j] == '0') zero = true;
      ++j;
    }
    // A width past a million is a typo, not a request for megabytes of
    // blanks; like Go, such a number swallows the rest of the format.
    constexpr size_t kMaxWidth = 1000000;
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      // Tested before the multiplication, so width never exceeds 10,000,009 and cannot overflow,
      // however many digits follow.
      if (width > kMaxWidth) {
        j = format.size();
        break;
      }
      width = width * 10 + static_cast<size_t>(format[j] - '0');
      ++j;
    }
    if (j >= format.size()) {
      // Leaves the loop, so arguments not used yet are reported as EXTRA below.
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j + 1;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // A verb takes its argument even when the two do not fit, which keeps later verbs in step.
    const FormatArg& a = args[next++];
    // The piece is written in place; padding, when asked for, is added after.
    const size_t piece_start = out.size();
    using K = FormatArg::Kind;
    switch (verb) {
      case 'v':
      case 's':
        // %v accepts every kind, while %s refuses numbers and booleans.
        if (verb == 's' &&
            (a.kind() == K::kSigned || a.kind() == K::kUnsigned || a.kind() == K::kBool || a.kind() == K::kDouble)) {
          AppendBad(out, verb, a);
        } else {
          AppendPlain(out, a);
        }
        break;
      case 'd':
        if (a.kind() == K::kSigned || a.kind() == K::kUnsigned) {
          AppendPlain(out, a);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      case 't':
        if (a.kind() == K::kBool) {
          AppendPlain(out, a);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      case 'q':
        if (a.kind() == K::kText || a.kind() == K::kError) {
          AppendQuoteUntrusted(out, a.text(), a.untrusted());
        } else if (a.kind() == K::kTextList) {
          out += '[';
          bool first = true;
          for (const auto& s : a.list()) {
            if (!first) out += ' ';
            first = false;
            AppendQuoteUntrusted(out, s, a.untrusted());
          }
          out += ']';
        } else {
          AppendBad(out, verb, a);
        }
        break;
      default:
        AppendBad(out, verb, a);
    }
    // piece_start is an offset because out may have been reallocated while the piece grew.
    const size_t piece_size = out.size() - piece_start;
    if (piece_size < width) {
      size_t pad = width - piece_size;
      if (left) {
        out.append(pad, ' ');
      } else {
        out.insert(piece_start, pad, zero ? '0' : ' ');
      }
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      AppendPlain(out, args[k]);
    }
    out += ')';
  }
}

std::string VSprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  AppendSprintf(&out, format, args);
  return out;
}

void AppendSprint(std::string* dst, std::span<const FormatArg> args) {
  std::string& out = *dst;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_text = args[i].kind() == FormatArg::Kind::kText;
    // Only kText counts as text here. An Error does not, so an Error next to a number gets a
    // blank, but next to a string it gets none.
    if (i > 0 && !is_text && args[i - 1].kind() != FormatArg::Kind::kText) out += ' ';
    AppendPlain(out, args[i]);
  }
}

std::string VSprint(std::span<const FormatArg> args) {
  std::string out;
  AppendSprint(&out, args);
  return out;
}

}  // namespace zorvik
