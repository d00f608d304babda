/*
 * Reads JSON text with one of two parsers and shows the result through a single View type.
 * Document::Parse tries the fast simdjson parser first and turns to the general json::Parse when
 * that one refuses the text or might read it differently. A View holds either a simdjson element
 * or a pointer to a Value, and its methods branch on `backing_` to give the same answers for both.
 * Views point into the Document's storage, so they must not be used after it is destroyed or
 * parses another text.
 */
#include "platform/json/document.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "base/go_float.h"
#include "platform/json/padded_parser.h"

namespace zorvik::json {

namespace dom = simdjson::dom;

static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8, "element handle must fit a View");
// Elements are moved in and out of a View's byte array with memcpy, which is valid only for
// trivially copyable types; no destructor is ever run on those bytes.
static_assert(std::is_trivially_copyable_v<dom::element> && std::is_trivially_destructible_v<dom::element>);

namespace {

// Copies the bytes out instead of casting the array, which would break the aliasing rules.
dom::element Element(const unsigned char (&storage)[16]) {
  dom::element e;
  std::memcpy(static_cast<void*>(&e), storage, sizeof e);
  return e;
}

// A double as whole seconds: the fraction dropped, saturated at the int64 ends.
int64_t TruncateSeconds(double d) {
  // The literal is 2^63, one above the int64 maximum, which no double can hold exactly; hence >=
  // here but < below, where -2^63 itself still fits. Casting a value outside the range would be
  // undefined. 1.9 gives 1, -1.9 gives -1, and NaN gives the minimum.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (std::isnan(d) || d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The fast parser reads the integer -0 as 0, where the general one keeps the
// double -0 (which prints as "-0"): a text that may hold one goes the general
// way. A "-0" inside a string only costs that text the faster parse.
bool MayHoldNegativeZero(std::string_view text) {
  for (size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    // A "-0" at the very end counts as one, by way of the blank. "-0.5" and "1e-05" go on to the
    // fast parser, while "1e-0" is taken for a negative zero and merely costs the slower parse.
    const char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
  }
  return false;
}

// Nested values recurse, and strings are written without quotes or escapes:
// {"b":["x",true],"a":null} gives map[a:<nil> b:[x true]].
void AppendPlainText(View v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      // Printed from the double, so an integer above 2^53 may come out rounded.
      AppendGoFloat(out, v.as_double(), kPlainTextExponentFrom);
      return;
    case Value::Kind::kString:
      out += v.string();
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      v.ForEachItem([&](View item) {
        if (!first) out += ' ';
        first = false;
        AppendPlainText(item, out);
        return true;
      });
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      // A decoded map holds each name once (the last value wins) and prints
      // its keys in sorted order.
      std::map<std::string_view, View> sorted;
      v.ForEachMember([&](std::string_view name, View member) {
        sorted.insert_or_assign(name, member);
        return true;
      });
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        AppendPlainText(member, out);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

View::Kind View::kind() const {
  if (backing_ == Backing::kTree) return tree_->kind();
  switch (Element(element_).type()) {
    case dom::element_type::ARRAY:
      return Kind::kArray;
    case dom::element_type::OBJECT:
      return Kind::kObject;
    case dom::element_type::STRING:
      return Kind::kString;
    case dom::element_type::BOOL:
      return Kind::kBool;
    case dom::element_type::NULL_VALUE:
      return Kind::kNull;
    // simdjson has separate types for signed, unsigned and floating numbers; they all count as
    // kNumber here.
    default:
      return Kind::kNumber;
  }
}

// Empty for anything but a string, so a caller that must tell "" from another type has to look at
// kind() as well.
std::string_view View::string() const {
  if (backing_ == Backing::kTree) return tree_->is_string() ? std::string_view(tree_->as_string()) : std::string_view();
  std::string_view s;
  if (backing_ != Backing::kFast || Element(element_).get_string().get(s) != simdjson::SUCCESS) return {};
  return s;
}

bool View::as_bool() const {
  if (backing_ == Backing::kTree) return tree_->is_bool() && tree_->as_bool();
  bool b = false;
  if (backing_ != Backing::kFast || Element(element_).get_bool().get(b) != simdjson::SUCCESS) return false;
  return b;
}

// Gives 0 for anything but a number. Integers beyond 2^53 may be rounded; TruncatedInt64 reads
// them exactly.
double View::as_double() const {
  if (backing_ == Backing::kTree) return tree_->is_number() ? tree_->as_double() : 0;
  if (backing_ != Backing::kFast) return 0;
  dom::element e = Element(element_);
  switch (e.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(int64_t(e.get_int64()));
    case dom::element_type::UINT64:
      return static_cast<double>(uint64_t(e.get_uint64()));
    case dom::element_type::DOUBLE:
      return double(e.get_double());
    default:
      return 0;
  }
}

// Returns false and leaves `*out` alone when the value is not a number.
bool View::TruncatedInt64(int64_t* out) const {
  if (backing_ == Backing::kTree) {
    if (!tree_->is_number()) return false;
    // The literal counts as an integer only if from_chars consumes all of it, which keeps every
    // digit of a large one. "1.5" stops at the point and "1e3" at the "e", so both go through the
    // double and give 1 and 1000; an integer too large for int64 also goes that way and saturates.
    const std::string& lit = tree_->number_literal();
    int64_t i = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
    *out = ec == std::errc() && end == lit.data() + lit.size() ? i : TruncateSeconds(tree_->as_double());
    return true;
  }
  if (backing_ != Backing::kFast) return false;
  dom::element e = Element(element_);
  switch (e.type()) {
    case dom::element_type::INT64:
      *out = int64_t(e.get_int64());
      return true;
    case dom::element_type::UINT64:  // above the int64 range
      *out = std::numeric_limits<int64_t>::max();
      return true;
    case dom::element_type::DOUBLE:
      *out = TruncateSeconds(double(e.get_double()));
      return true;
    default:
      return false;
  }
}

View View::Find(std::string_view name) const {
  View found;
  if (backing_ == Backing::kTree) {
    if (const Value* v = tree_->Find(name)) found = View(*v);
    return found;
  }
  dom::object obj;
  if (backing_ != Backing::kFast || Element(element_).get_object().get(obj) != simdjson::SUCCESS) return found;
  // Scans all members because simdjson's own lookup by key returns the first match. For
  // {"a":1,"a":2} the result is 2.
  for (dom::key_value_pair member : obj) {
    if (member.key == name) {  // keep going: the last one wins
      std::memcpy(found.element_, static_cast<const void*>(&member.value), sizeof member.value);
      found.backing_ = Backing::kFast;
    }
  }
  return found;
}

// Returns false both when the value is not an array and when `fn` stopped the walk by returning
// false; an empty array gives true.
bool View::ForEachItemImpl(bool (*fn)(void*, View), void* ctx) const {
  if (backing_ == Backing::kTree) {
    if (!tree_->is_array()) return false;
    for (const Value& item : tree_->as_array()) {
      if (!fn(ctx, View(item))) return false;
    }
    return true;
  }
  dom::array arr;
  if (backing_ != Backing::kFast || Element(element_).get_array().get(arr) != simdjson::SUCCESS) return false;
  for (dom::element item : arr) {
    View v;
    std::memcpy(v.element_, static_cast<const void*>(&item), sizeof item);
    v.backing_ = Backing::kFast;
    if (!fn(ctx, v)) return false;
  }
  return true;
}

// Follows the same return rule as ForEachItemImpl. With the fast parser a repeated name is visited
// each time it occurs, unlike in Find, so a caller that wants the last value must overwrite
// earlier ones.
bool View::ForEachMemberImpl(bool (*fn)(void*, std::string_view, View), void* ctx) const {
  if (backing_ == Backing::kTree) {
    if (!tree_->is_object()) return false;
    for (const auto& [name, member] : tree_->as_object()) {
      if (!fn(ctx, name, View(member))) return false;
    }
    return true;
  }
  dom::object obj;
  if (backing_ != Backing::kFast || Element(element_).get_object().get(obj) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair member : obj) {
    View v;
    std::memcpy(v.element_, static_cast<const void*>(&member.value), sizeof member.value);
    v.backing_ = Backing::kFast;
    if (!fn(ctx, member.key, v)) return false;
  }
  return true;
}

std::string View::PlainText() const {
  std::string out;
  // An absent View gives empty text, while a JSON null that is present gives "<nil>".
  if (present()) AppendPlainText(*this, out);
  return out;
}

const char* KindName(View v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  // The cases above all return, so this is reached only for a kind they do not list.
  return "value";
}

Status CheckInRange(View v) {
  // The fast parser refuses such numbers, so only a tree can hold one.
  if (v.backing_ != View::Backing::kTree) return OkStatus();
  if (const Value* n = FirstOutOfRange(*v.tree_)) return NumberOutOfRange(n->number_literal());
  return OkStatus();
}

// `parsed` says whether there is a document at all, and `fast` which of `root` and `tree` holds
// it; `fast` is never set without `parsed`.
struct Document::Impl {
  PaddedParser padded;
  size_t size = 0;  // of the document in `padded.buffer`
  dom::element root;
  bool fast = false;  // the fast parser read the last document
  Value tree;         // the general parser's reading otherwise
  bool parsed = false;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
Document::~Document() = default;

Status Document::Parse(std::string_view text, const ParseOptions& options) {
  // The same bytes again (a claim set read by two steps of one review): the
  // parsed document still stands. Whatever the fast parser reads, every
  // option reads alike.
  if (impl_->fast && text.size() == impl_->size &&
      std::memcmp(impl_->padded.buffer.get(), text.data(), text.size()) == 0) {
    return OkStatus();
  }
  // Both flags are cleared before the buffer is touched. A failed parse then leaves root() absent,
  // and the comparison above never trusts a buffer whose parse did not succeed.
  impl_->fast = false;
  impl_->parsed = false;
  // A refusal by the fast parser is not final: the general one reads the text again under
  // `options`, and its error is the one the caller gets.
  if (!MayHoldNegativeZero(text) && impl_->padded.Parse(text, &impl_->root) == simdjson::SUCCESS) {
    impl_->size = text.size();
    impl_->fast = true;
    impl_->parsed = true;
    return OkStatus();
  }
  Result<Value> tree = json::Parse(text, options);
  if (!tree) {
    // Releases the tree of an earlier document, which root() no longer shows.
    impl_->tree = Value();
    return tree.error();
  }
  impl_->tree = std::move(*tree);
  impl_->parsed = true;
  return OkStatus();
}

// Absent before the first Parse and after a failed one, so callers can test present() instead of
// keeping the Status.
View Document::root() const {
  View v;
  if (!impl_->parsed) return v;
  if (!impl_->fast) return View(impl_->tree);
  std::memcpy(v.element_, static_cast<const void*>(&impl_->root), sizeof impl_->root);
  v.backing_ = View::Backing::kFast;
  return v;
}

}  // namespace zorvik::json
