// UTF-8 decoding and Unicode simple case mapping of texts.
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of s. An invalid or truncated sequence yields
// kRuneError with *width 1; an empty s yields kRuneError with *width 0.
char32_t DecodeRune(std::string_view s, size_t* width);

void AppendRune(std::string& out, char32_t r);

// Lower-cases every character by Unicode simple case mapping (one code point
// to one code point, locale-independent). Invalid bytes are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// Unicode simple case folding of one rune, for case-insensitive comparisons.
char32_t SimpleFold(char32_t r);

// True when a and b are equal under simple case folding (as member names are
// compared by lenient JSON readers).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zorvik
