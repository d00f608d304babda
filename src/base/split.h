// The entries of a comma-separated setting, each trimmed of blanks (spaces,
// tabs, line breaks). Empty entries are kept, so that a reader can refuse
// them: an empty entry is most likely a slip in the value.
#pragma once

#include <string_view>
#include <vector>

namespace zorvik {

inline std::vector<std::string_view> SplitCommaList(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::vector<std::string_view> entries;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const size_t first = entry.find_first_not_of(kBlanks);
    entries.push_back(first == std::string_view::npos
                          ? std::string_view()
                          : entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1));
    if (comma == std::string_view::npos) return entries;
    start = comma + 1;
  }
}

}  // namespace zorvik
