#include "base/go_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace zorvik {
namespace {

// Appends NaN and the infinities; false for a finite d.
bool AppendNonFinite(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// The shortest round-trip digits of a finite |d| (no trailing zeros, at
// least one digit) and its decimal exponent; the sign goes to `out`.
struct Digits {
  char text[24];
  size_t size = 0;
  int exp = 0;
  std::string_view view() const { return {text, size}; }
};

Digits ShortestDigits(std::string& out, double d) {
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  Digits digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.text[digits.size++] = c;
  }
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), digits.exp);
  while (digits.size > 1 && digits.text[digits.size - 1] == '0') --digits.size;
  return digits;
}

void AppendLaidOut(std::string& out, const Digits& d, bool exponent_form) {
  const std::string_view digits = d.view();
  const int exp = d.exp;
  if (exponent_form) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.substr(1));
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
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_len));
    out += '.';
    out.append(digits.substr(int_len));
  }
}

}  // namespace

void AppendGoFloat(std::string& out, double d, int exponent_from) {
  if (AppendNonFinite(out, d)) return;
  const Digits digits = ShortestDigits(out, d);
  AppendLaidOut(out, digits, digits.exp < -4 || digits.exp >= exponent_from);
}

void AppendMetricFloat(std::string& out, double d) {
  if (AppendNonFinite(out, d)) return;
  const Digits digits = ShortestDigits(out, d);
  // Whole numbers below 1e15 in full; from there on the exponent form as soon
  // as the digits end before the decimal point.
  constexpr int kWholeUpTo = 15;
  const int exponent_from = std::max(kWholeUpTo, static_cast<int>(digits.size));
  AppendLaidOut(out, digits, digits.exp < -4 || digits.exp >= exponent_from);
}

}  // namespace zorvik
