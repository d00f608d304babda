// A small immutable JSON value, the decoded form of claim sets and other
// documents that business modules inspect without seeing a vendor library.
//
//   Result<json::Value> v = json::Parse(bytes);     // strict RFC 8259
//   if (const json::Value* g = v->Find("groups"); g && g->is_array()) ...
//
// Objects keep their members in document order; Find returns the last member
// of that name (a repeated member takes its last value).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zorvik::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  static Value Bool(bool b);
  // A number keeps its literal text (for exact integer reading) and its double.
  static Value Number(double d, std::string literal);
  static Value String(std::string s);
  static Value MakeArray(Array a);
  static Value MakeObject(Object o);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool as_bool() const { return bool_; }
  double as_double() const { return number_; }
  const std::string& number_literal() const { return text_; }
  const std::string& as_string() const { return text_; }
  const Array& as_array() const { return *array_; }
  const Object& as_object() const { return *object_; }

  // Last member named exactly `name`, or nullptr (also when not an object).
  const Value* Find(std::string_view name) const;
  // Member lookup the lenient way service documents are read: the last member
  // named exactly `name`, failing that the last whose name equals it under
  // Unicode simple case folding; nullptr when none (or not an object).
  const Value* FindLenient(std::string_view name) const;

  // The value's plain text form as Go's %v prints a decoded interface{}:
  // texts bare, numbers shortest (5, 1.5, 1e+21), true/false, <nil>,
  // lists "[a 1]", objects "map[k:v]" with keys sorted.
  std::string PlainText() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;
  std::shared_ptr<const Array> array_;
  std::shared_ptr<const Object> object_;
};

// The JSON type's name as decoders print it: "null", "bool", "number",
// "string", "array", "object".
const char* KindName(const Value& v);

// Parses one JSON text strictly (RFC 8259): anything but white space after
// the value fails. Duplicate member names are kept in order. Invalid UTF-8 and
// unpaired surrogate escapes inside strings become U+FFFD rather than failing,
// as Go's decoder does. A number out of double range fails (NumberOutOfRange)
// unless the options keep it; nesting deeper than kMaxDepth fails. Error
// texts follow Go's wording, e.g. "invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input".
inline constexpr int kMaxDepth = 1024;
struct ParseOptions {
  // Keep a number beyond the double range as a signed infinity (with its
  // literal), for readers that judge such numbers member by member.
  bool out_of_range_as_infinity = false;
  // Fail where the reader would otherwise repair or round: invalid UTF-8 in
  // a string, an unpaired surrogate escape, an integer literal beyond both
  // int64 and uint64. For documents whose readers have always refused these.
  bool refuse_invalid_utf8 = false;
  bool refuse_lone_surrogates = false;
  bool refuse_big_integers = false;
};
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The error a strict parse gives for the out-of-range number `literal`.
Error NumberOutOfRange(std::string_view literal);
// True for a number kept by out_of_range_as_infinity.
bool IsOutOfRange(const Value& v);
// The first such number in document order within `v`, or nullptr.
const Value* FirstOutOfRange(const Value& v);

}  // namespace zorvik::json
