// Typed members of a decoded object, where a null member counts as absent.
// The strict reader finds a member by its exact name; the lenient one, failing
// that, by Unicode simple case folding (see Value::FindLenient). A member of
// the wrong type fails with the error the reader's owner words, so that each
// document keeps its own messages.
//
//   Error WrongType(const json::Value& v, std::string_view name, std::string_view want) {
//     return Errorf("json: cannot unmarshal %s into member %q of type %s", json::KindName(v), name, want);
//   }
//   json::MemberReader r = json::MemberReader::Lenient(doc, WrongType);
//   if (Status s = r.ReadText("issuer_url", &cfg.IssuerURL); !s) return s;
//   if (const json::Value* ks = r.Find("keyset"); ks && !ks->is_object()) return r.WrongType(*ks, "keyset", "object");
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/json/value.h"

namespace zorvik::json {

// The member `name` of `object` (the last of that name), or nullptr when it
// is missing or null, or when `object` is not an object.
const Value* StrictMember(const Value& object, std::string_view name);
const Value* LenientMember(const Value& object, std::string_view name);

class MemberReader {
 public:
  // The error for the member `name` holding `v` where a `want` was expected.
  using WrongTypeFn = Error (*)(const Value& v, std::string_view name, std::string_view want);

  // `object` must outlive the reader; a value that is not an object has no
  // members.
  static MemberReader Strict(const Value& object, WrongTypeFn wrong_type);
  static MemberReader Lenient(const Value& object, WrongTypeFn wrong_type);

  // StrictMember or LenientMember of the object.
  const Value* Find(std::string_view name) const;

  // Reads a text member into *out; missing or null leaves *out as it is, any
  // other type fails with WrongType(v, name, "string").
  Status ReadText(std::string_view name, std::string* out) const;

  Error WrongType(const Value& v, std::string_view name, std::string_view want) const {
    return wrong_type_(v, name, want);
  }

 private:
  MemberReader(const Value& object, bool lenient, WrongTypeFn wrong_type)
      : object_(object), lenient_(lenient), wrong_type_(wrong_type) {}

  const Value& object_;
  bool lenient_;
  WrongTypeFn wrong_type_;
};

}  // namespace zorvik::json
