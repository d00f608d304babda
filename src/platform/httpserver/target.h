// Parsing of request targets and listen ports: no sockets, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::httpserver {

// The percent-decoded path of a request target in origin form ("/a%20b?q")
// or absolute form ("https://host/a?q"), without query or fragment; nullopt
// when the target is malformed (no leading "/", a broken percent escape).
std::optional<std::string> PathOfTarget(std::string_view target);

// A decimal port of one to nine digits, not range-checked (the caller names
// out-of-range ports differently from malformed ones); false otherwise.
bool ParsePort(std::string_view text, int* port);

}  // namespace zorvik::httpserver
