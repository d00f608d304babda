#include "base/format.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cwctype>

#include "base/utf8.h"

namespace zorvik {
namespace {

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

// Go's %v for a float64: shortest digits, exponent form below 1e-4 and from 1e21.
void AppendFloat(std::string& out, double d) {
  if (d != d) {
    out += "NaN";
    return;
  }
  if (d == 1.0 / 0.0) {
    out += "+Inf";
    return;
  }
  if (d == -1.0 / 0.0) {
    out += "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  std::string digits = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (neg) out += '-';
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int mag = exp < 0 ? -exp : exp;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    if (mag < 10) out += '0';
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, mag).ptr);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

void AppendPlain(std::string& out, const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kError:
      out += a.text();
      break;
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned: {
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
      AppendFloat(out, a.double_value());
      break;
    case FormatArg::Kind::kTextList: {
      out += '[';
      bool first = true;
      for (const auto& s : a.list()) {
        if (!first) out += ' ';
        first = false;
        out += s;
      }
      out += ']';
      break;
    }
  }
}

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
  for (const auto& range : kRanges) {
    if (r >= range[0] && r <= range[1]) return false;
  }
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return r >= 0xa1;
  return iswgraph_l(static_cast<wint_t>(r), loc) != 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(i), &width);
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
    bool left = false, zero = false;
    while (j < format.size() &&
           (format[j] == '+' || format[j] == '-' || format[j] == '#' || format[j] == ' ' || format[j] == '0')) {
      if (format[j] == '-') left = true;
      if (format[j] == '0') zero = true;
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + static_cast<size_t>(format[j] - '0');
      ++j;
    }
    if (j >= format.size()) {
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
    const FormatArg& a = args[next++];
    // The piece is written in place; padding, when asked for, is added after.
    const size_t piece_start = out.size();
    using K = FormatArg::Kind;
    switch (verb) {
      case 'v':
      case 's':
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
          out += Quote(a.text());
        } else if (a.kind() == K::kTextList) {
          out += '[';
          bool first = true;
          for (const auto& s : a.list()) {
            if (!first) out += ' ';
            first = false;
            out += Quote(s);
          }
          out += ']';
        } else {
          AppendBad(out, verb, a);
        }
        break;
      default:
        AppendBad(out, verb, a);
    }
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
