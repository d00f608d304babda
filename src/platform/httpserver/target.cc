/*
 * Two stateless parsers that report bad input through their return value. The path parser cuts an
 * absolute target down to what follows its host, drops query and fragment, and only then decodes,
 * so that an escaped %3F stays part of the path.
 */
#include "platform/httpserver/target.h"

#include "base/hex.h"

namespace zorvik::httpserver {

std::optional<std::string> PathOfTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("://") + 3;
    size_t path_start = target.find_first_of("/?#", scheme_end);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (!target.starts_with("/")) return std::nullopt;
  }
  if (!target.starts_with("/")) return std::nullopt;
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    // In "/%4" the size is 3 and i is 1, so 1 + 2 >= 3 refuses it.
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

bool ParsePort(std::string_view text, int* port) {
  // Nine digits reach at most 999999999, which a 32-bit int holds.
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *port = value;
  return true;
}

}  // namespace zorvik::httpserver
