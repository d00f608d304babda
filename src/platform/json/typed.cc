/*
 * Checks a JSON document against a table of expected fields and hands out the text of selected
 * string members, without building a value tree. Decode parses into the decoder's own buffers,
 * then a Walker descends the document and the StructSpec together, recursing between Struct and
 * Field and stopping at the first mismatch. The path kept along the way supplies the field names
 * in error messages. Captured texts are views into the parser's storage, so they must be used or
 * copied before the same decoder runs again or is destroyed.
 */
#include "platform/json/typed.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/json/padded_parser.h"
#include "platform/json/value.h"

namespace zorvik::json {

namespace dom = simdjson::dom;

struct TypedDecoder::Impl {
  PaddedParser padded;
};

namespace {

// Accessors for elements whose type has been checked. They return copies
// (small handles into the parsed document), never references into the
// temporary results the library hands out.
dom::array AsArray(dom::element e) {
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) return dom::array();
  return a;
}
dom::object AsObject(dom::element e) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return dom::object();
  return o;
}
std::string_view AsString(dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::string_view();
  return s;
}

// Reads exactly n decimal digits at pos. It checks the length itself, so callers may ask beyond
// the end of s; *out is written only on success. The widths used here, 2 and 4, cannot overflow an
// int.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  *out = v;
  return true;
}

// The three number types of the parser (signed, unsigned, double) all fall to the default and
// print alike.
std::string_view JsonTypeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// The wanted type as error messages print it. The struct kinds dereference f.type, so a spec of
// those kinds must set it.
std::string KindTypeName(const FieldSpec& f) {
  switch (f.kind) {
    case FieldKind::kString:
      return "string";
    case FieldKind::kBool:
      return "bool";
    case FieldKind::kInt64:
      return "int64";
    case FieldKind::kTime:
      return "RFC 3339 time";
    case FieldKind::kStringList:
      return "[]string";
    case FieldKind::kStringMap:
      return "map[string]string";
    case FieldKind::kStringListMap:
      return "map[string][]string";
    case FieldKind::kStruct:
      return std::string(f.type->type_name);
    case FieldKind::kStructList:
      return "[]" + std::string(f.type->type_name);
    case FieldKind::kAny:
      return "any";
  }
  return "";
}

// Holds the state of one descent: the path grows and shrinks with the recursion, so an error has
// to be worded while its field is still on it.
class Walker {
 public:
  Walker(std::string_view root_name, std::span<std::string_view> captures)
      : root_name_(root_name), captures_(captures) {}

  Status Root(dom::element doc, const StructSpec& root) {
    // A top-level null is accepted as a document with no members and leaves the captures as they
    // were.
    if (doc.type() == dom::element_type::NULL_VALUE) return OkStatus();
    if (doc.type() != dom::element_type::OBJECT) {
      return Errorf("json: cannot unmarshal %s into Go value of type %s", JsonTypeName(doc.type()), root.type_name);
    }
    return Struct(AsObject(doc), root);
  }

 private:
  Status Struct(dom::object obj, const StructSpec& spec) {
    for (dom::key_value_pair member : obj) {
      const FieldSpec* field = Lookup(spec, member.key);
      // Members the spec does not know are skipped with all they contain, and null counts as
      // absent for every kind, so neither can fail the decode or change a capture.
      if (field == nullptr || member.value.is_null()) continue;
      // Only named fields take a slot, list items do not. A spec type may refer to itself, so the
      // document decides the depth; this check keeps the write below within the array, and a 33rd
      // nested field fails.
      if (depth_ >= path_.size()) return Error{"exceeded max depth"};
      path_[depth_++] = field->name;
      Status s = Field(member.value, *field);
      // The field is popped before the status is looked at; the message in s already contains the
      // full path, since it was formatted inside Field.
      --depth_;
      if (!s) return s;
    }
    return OkStatus();
  }

  // Two passes, so that an exact name beats a folded one wherever it stands in the spec: with
  // fields "ID" and "id", the key "id" picks the second.
  static const FieldSpec* Lookup(const StructSpec& spec, std::string_view key) {
    for (const FieldSpec& f : spec.fields) {
      if (f.name == key) return &f;
    }
    for (const FieldSpec& f : spec.fields) {
      if (EqualFold(f.name, key)) return &f;
    }
    return nullptr;
  }

  Status Field(dom::element v, const FieldSpec& f) {
    const dom::element_type t = v.type();
    switch (f.kind) {
      case FieldKind::kString:
        if (t != dom::element_type::STRING) return TypeError(JsonTypeName(t), f);
        // A negative index means the field is checked but not captured, and one beyond the
        // caller's span is ignored. If the member is repeated, the last non-null text stays; a
        // capture made before a later error is not undone.
        if (f.capture >= 0 && static_cast<size_t>(f.capture) < captures_.size()) {
          captures_[f.capture] = AsString(v);
        }
        return OkStatus();
      case FieldKind::kBool:
        return t == dom::element_type::BOOL ? OkStatus() : TypeError(JsonTypeName(t), f);
      case FieldKind::kInt64:
        if (t == dom::element_type::INT64) return OkStatus();
        // Only integers within int64 pass: 9223372036854775808 arrives as UINT64 and 1.0 as
        // DOUBLE, and both are refused with the number printed from its parsed value.
        if (t == dom::element_type::UINT64 || t == dom::element_type::DOUBLE) {
          return TypeError("number " + simdjson::to_string(v), f);
        }
        return TypeError(JsonTypeName(t), f);
      case FieldKind::kTime:
        if (t != dom::element_type::STRING) return TypeError(JsonTypeName(t), f);
        if (!IsRFC3339(AsString(v))) {
          return Errorf("json: invalid time %q in Go struct field %s of type %s", AsString(v), Path(), KindTypeName(f));
        }
        return OkStatus();
      case FieldKind::kStringList:
        if (t != dom::element_type::ARRAY) return TypeError(JsonTypeName(t), f);
        for (dom::element item : AsArray(v)) {
          // Items add nothing to the path, so {"tags":[1]} under root "pkg.Config" reports a
          // number in field Config.tags of type string, without the index.
          if (!item.is_null() && !item.is_string()) return TypeError(JsonTypeName(item.type()), "string");
        }
        return OkStatus();
      case FieldKind::kStringMap:
        if (t != dom::element_type::OBJECT) return TypeError(JsonTypeName(t), f);
        for (dom::key_value_pair m : AsObject(v)) {
          if (!m.value.is_null() && !m.value.is_string()) return TypeError(JsonTypeName(m.value.type()), "string");
        }
        return OkStatus();
      case FieldKind::kStringListMap:
        if (t != dom::element_type::OBJECT) return TypeError(JsonTypeName(t), f);
        for (dom::key_value_pair m : AsObject(v)) {
          if (m.value.is_null()) continue;
          if (!m.value.is_array()) return TypeError(JsonTypeName(m.value.type()), "[]string");
          for (dom::element item : AsArray(m.value)) {
            if (!item.is_null() && !item.is_string()) return TypeError(JsonTypeName(item.type()), "string");
          }
        }
        return OkStatus();
      case FieldKind::kStruct:
        if (t != dom::element_type::OBJECT) return TypeError(JsonTypeName(t), f);
        return Struct(AsObject(v), *f.type);
      case FieldKind::kStructList:
        if (t != dom::element_type::ARRAY) return TypeError(JsonTypeName(t), f);
        for (dom::element item : AsArray(v)) {
          if (item.is_null()) continue;
          if (!item.is_object()) return TypeError(JsonTypeName(item.type()), f.type->type_name);
          if (Status s = Struct(AsObject(item), *f.type); !s) return s;
        }
        return OkStatus();
      case FieldKind::kAny:
        return OkStatus();
    }
    return OkStatus();
  }

  std::string Path() const {
    std::string p(root_name_);
    for (size_t k = 0; k < depth_; ++k) {
      p += '.';
      p += path_[k];
    }
    return p;
  }

  Error TypeError(std::string_view got, const FieldSpec& f) const { return TypeError(got, KindTypeName(f)); }
  Error TypeError(std::string_view got, std::string_view want) const {
    return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", got, Path(), want);
  }

  std::string_view root_name_;
  std::span<std::string_view> captures_;
  std::array<std::string_view, 32> path_;
  size_t depth_ = 0;
};

// "pkg.Type" prints as "Type" in field paths.
std::string_view ShortName(std::string_view type_name) {
  size_t dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

}  // namespace

TypedDecoder::TypedDecoder() : impl_(std::make_unique<Impl>()) {}
TypedDecoder::~TypedDecoder() = default;

Status TypedDecoder::Decode(std::string_view doc, const StructSpec& root, std::span<std::string_view> captures) {
  dom::element element;
  simdjson::error_code code = impl_->padded.Parse(doc, &element);
  // Whatever the general parser says, the decode fails here: a document it accepts, such as one
  // whose invalid UTF-8 it repairs, gets the fast parser's message instead.
  if (code != simdjson::SUCCESS) {
    // The error path may be slow: the plain parser words syntax faults the
    // way Go clients know them; it only misses faults it tolerates.
    if (code == simdjson::EMPTY) return Error{"unexpected end of JSON input"};
    Result<Value> reparsed = Parse(doc);
    if (!reparsed) return reparsed.error();
    return Errorf("invalid JSON: %s", simdjson::error_message(code));
  }
  return Walker(ShortName(root.type_name), captures).Root(element, root);
}

bool IsRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // 20 is the length of the shortest form, the one ending in Z; testing it before s[4] keeps the
  // fixed positions in range.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return false;
  }
  // Second 60 is refused, so leap seconds do not pass.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  size_t i = 19;
  // A comma works as well as a point, but at least one digit must follow.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int oh, om;
  // The offset must be exactly the last six characters. Testing that first also covers a missing
  // zone, where s[i] would lie past the end.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !Digits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
      !Digits(s, i + 4, 2, &om)) {
    return false;
  }
  return oh < 24 && om < 60;
}

}  // namespace zorvik::json
