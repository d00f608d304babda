// A YAML document as a plain tree, so that modules can fill their records
// without seeing the YAML library.
//
//   Result<yaml::Node> doc = yaml::Parse(bytes);
//   if (!doc) return doc.error();         // "yaml: line 2, column 5: ..."
//   for (const yaml::MapEntry& e : doc->entries) ...
//
// Only the first document of a stream is read. Mappings keep every entry in
// file order, repeated keys included. Aliases are expanded into copies; a
// document that expands to more than 10000 nodes, or nests more than 100
// levels deep (a self-referencing alias such as "&a [*a]" included), fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvik::yaml {

struct MapEntry;

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  // Short tag after resolution: "!!null", "!!bool", "!!int", "!!float",
  // "!!str", "!!seq", "!!map", or an explicit application tag such as "!foo".
  std::string tag = "!!null";
  // A scalar's text as written, after quoting and escapes are processed.
  std::string text;
  int line = 0;                   // 1-based line where the node starts
  std::vector<Node> items;        // kSequence
  std::vector<MapEntry> entries;  // kMapping, in file order

  bool is_null() const { return kind == Kind::kNull; }
  bool is_scalar() const { return kind == Kind::kScalar; }
  bool is_mapping() const { return kind == Kind::kMapping; }
};

struct MapEntry {
  Node key;
  Node value;
};

// Parses the first document of text. An empty text, or one holding only
// comments or a document marker, gives a null node. Malformed YAML fails with
// the parser's message and position.
Result<Node> Parse(std::string_view text);

// The short tag that an untagged plain scalar resolves to. Integers are read
// only in the forms on which YAML 1.1 and 1.2 agree: decimal with an optional
// sign and no leading zero, and unsigned hexadecimal with "0x". Forms whose
// meaning differs between the versions ("017", "0o17", "0b11", "1_000",
// "1:30") resolve to "!!str".
std::string ResolvePlain(std::string_view text);

// The value of an "!!int" node that is not negative and fits in 64 bits.
std::optional<uint64_t> AsUnsigned(const Node& node);

// One decoding error line: "line 2: cannot unmarshal !!str `8443` into uint32".
// Long scalar texts are shortened.
std::string TypeError(const Node& node, std::string_view target_type);

// All decoding errors of one document in one error:
// "yaml: unmarshal errors:\n  line 2: ...\n  line 5: ...".
Error UnmarshalErrors(const std::vector<std::string>& errors);

}  // namespace zorvik::yaml
