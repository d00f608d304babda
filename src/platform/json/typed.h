// Decoding of a JSON document against a fixed record shape, with the lenient
// rules clients of Go services rely on: member names matched exactly or,
// failing that, under Unicode simple case folding; unknown members ignored;
// a repeated member takes its last value; null leaves a member as it was; a
// member of the wrong JSON type fails the decode. The document itself must be
// strict JSON (RFC 8259, valid UTF-8) with nothing but white space after it;
// the literal null decodes to an empty record.
//
// Only text members are handed back ("captured"), as views; every other
// member is checked for its type and dropped. Built for hot paths: one pass,
// no copies of the texts, no allocation once the decoder has warmed up.
//
//   static const FieldSpec kSpecFields[] = {{"token", FieldKind::kString, nullptr, 0}};
//   static const StructSpec kSpec{"Spec", kSpecFields};
//   ...
//   std::string_view slots[1];
//   if (Status s = decoder.Decode(body, kRoot, slots); !s) ...
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace zorvik::json {

enum class FieldKind {
  kString,         // text
  kBool,           // true or false
  kInt64,          // integer literal in int64 range (no fraction, no exponent)
  kTime,           // RFC 3339 text
  kStringList,     // array of texts
  kStringMap,      // object of texts
  kStringListMap,  // object of arrays of texts
  kStruct,         // object described by `type`
  kStructList,     // array of objects described by `type`
  kAny,            // any JSON value
};

struct StructSpec;

struct FieldSpec {
  std::string_view name;  // member name in the document
  FieldKind kind;
  const StructSpec* type = nullptr;  // for kStruct and kStructList
  int capture = -1;                  // for kString: slot that receives the text
};

struct StructSpec {
  std::string_view type_name;  // shown in errors
  std::span<const FieldSpec> fields;
};

// One decoder per thread; not safe for concurrent use.
class TypedDecoder {
 public:
  TypedDecoder();
  ~TypedDecoder();
  TypedDecoder(const TypedDecoder&) = delete;
  TypedDecoder& operator=(const TypedDecoder&) = delete;

  // Decodes `doc` against `root`, writing captured texts into `captures`
  // (slots not present in the document are left untouched). The views stay
  // valid until the next Decode on this decoder. Errors name the member and
  // the expected type, e.g. "json: cannot unmarshal number into Go struct
  // field Review.spec.token of type string", or the syntax fault, e.g.
  // "invalid character 'x' looking for beginning of value".
  Status Decode(std::string_view doc, const StructSpec& root, std::span<std::string_view> captures);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `s` is a time in RFC 3339 form ("2006-01-02T15:04:05Z07:00" with
// optional fractional seconds) with fields in range.
bool IsRFC3339(std::string_view s);

}  // namespace zorvik::json
