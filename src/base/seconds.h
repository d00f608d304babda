// Whole seconds as environment variables give them: digits with an optional
// leading "+", no blanks or units.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zorvik {

// The number of seconds, or nullopt when the text is not such a number or
// its seconds would overflow a count of nanoseconds. Zero is a number here;
// callers say which range they take.
inline std::optional<int64_t> ParseWholeSeconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || seconds > (kMaxSeconds - (c - '0')) / 10) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

}  // namespace zorvik
