// One hexadecimal digit's value: the one reader of hex digits (chunk sizes,
// percent-escapes, JSON's \u escapes, YAML's 0x integers).
#pragma once

namespace zorvik {

// The value of c as a hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zorvik
