// PEM blocks: the one reader of PEM text in the tree, for key pairs, trusted
// roots and provider CA data alike.
//
//   for (std::string_view rest = text; auto block = NextPemBlock(rest);) ...
//
// Malformed blocks (no matching END line, bad base64, text after the END
// marker) are skipped, as the usual PEM readers do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::tls {

struct PemBlock {
  std::string type;   // e.g. "CERTIFICATE"
  std::string bytes;  // the decoded content
};

// Decodes the next well-formed block of `rest` and advances `rest` past it;
// nullopt (and `rest` unspecified) when there is none.
std::optional<PemBlock> NextPemBlock(std::string_view& rest);

// The first well-formed PEM block of the text, whatever its type; text before
// it is skipped, later blocks are ignored. nullopt when there is none.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

}  // namespace zorvik::tls
