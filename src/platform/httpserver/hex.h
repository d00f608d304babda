// One hexadecimal digit's value, for chunk sizes and percent-escapes.
#pragma once

namespace zorvik::httpserver {

// The value of c as a hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zorvik::httpserver
