// PEM blocks: the one reader and the one writer of PEM text in the tree, for
// key pairs, trusted roots, provider CA data and the broker's CA bundle alike.
//
//   for (std::string_view rest = text; auto block = NextPemBlock(rest);) ...
//   std::string text = EncodePem(PemBlock{"CERTIFICATE", der});
//
// Malformed blocks (no END line of the block's type at a line start, bad
// base64, text after the END marker) are skipped, as the usual PEM readers do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::tls {

struct PemBlock {
  std::string type;   // e.g. "CERTIFICATE"
  std::string bytes;  // the decoded content
  // The "Name: value" lines before the content, each with its line break as
  // written; empty when the block has none.
  std::string headers;
};

// Decodes the next well-formed block of `rest` and advances `rest` past it;
// nullopt (and `rest` unspecified) when there is none.
std::optional<PemBlock> NextPemBlock(std::string_view& rest);

// The first well-formed PEM block of the text, whatever its type; text before
// it is skipped, later blocks are ignored. nullopt when there is none.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

// The block in the standard form: BEGIN line, the headers and a blank line
// when there are any, the content in base64 at 64 characters a line, END
// line, every line ending in LF (what OpenSSL's PEM writer gives for the same
// block).
std::string EncodePem(const PemBlock& block);

}  // namespace zorvik::tls
