/*
 * Decodes and encodes UTF-8 one rune at a time and builds lower-casing and case-insensitive
 * comparison on top. ToLowerUnicode and EqualFold step through their input by the width DecodeRune
 * reports, which is at least 1 for non-empty text, so they also get past invalid bytes. ASCII
 * letters are mapped by arithmetic; other runes go through one shared locale object.
 */
#include "base/utf8.h"

#include <locale.h>

#include <cwctype>

namespace zorvik {
namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings for the
// whole repertoire, independent of the process's own locale settings.
locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process. If newlocale fails this
  // stays zero, and the callers then return non-ASCII runes unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  if (s.empty()) {
    *width = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: E2 98 83 goes from 0x2 to 0x98 to 0x2603.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through, such as E0 80 80, which decodes
  // to 0. *width is still 1 on this return.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(i), &width);
    // A correctly encoded U+FFFD has width 3, so the width tells it from an invalid byte.
    if (r == kRuneError && width == 1) {
      out += s[i];  // keep invalid bytes untouched
    } else {
      AppendRune(out, LowerRune(r));
    }
    i += width;
  }
  return out;
}

// Going through upper case first joins lower-case variants: both U+03C2 and U+03C3 become U+03A3
// and then U+03C3.
char32_t SimpleFold(char32_t r) { return LowerRune(UpperRune(r)); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa = 0, wb = 0;
    char32_t ra = DecodeRune(a.substr(i), &wa);
    char32_t rb = DecodeRune(b.substr(j), &wb);
    if (ra != rb && SimpleFold(ra) != SimpleFold(rb) && LowerRune(ra) != LowerRune(rb)) return false;
    // Different invalid bytes decode to the same kRuneError, so the raw bytes decide: FF does not
    // match FE.
    if (ra == kRuneError && rb == kRuneError && a[i] != b[j]) return false;
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zorvik
