/*
 * Looks up object members by exact or lenient name, treating null as absent, and reads text
 * members with the caller's own wording for type errors.
 */
#include "platform/json/members.h"

namespace zorvik::json {

const Value* StrictMember(const Value& object, std::string_view name) {
  const Value* v = object.Find(name);
  // The null test follows the lookup, so a null that is found hides any other member that might
  // have matched.
  return v && !v->is_null() ? v : nullptr;
}

const Value* LenientMember(const Value& object, std::string_view name) {
  const Value* v = object.FindLenient(name);
  return v && !v->is_null() ? v : nullptr;
}

MemberReader MemberReader::Strict(const Value& object, WrongTypeFn wrong_type) {
  return MemberReader(object, /*lenient=*/false, wrong_type);
}

MemberReader MemberReader::Lenient(const Value& object, WrongTypeFn wrong_type) {
  return MemberReader(object, /*lenient=*/true, wrong_type);
}

const Value* MemberReader::Find(std::string_view name) const {
  return lenient_ ? LenientMember(object_, name) : StrictMember(object_, name);
}

Status MemberReader::ReadText(std::string_view name, std::string* out) const {
  const Value* v = Find(name);
  // Absence is success and leaves *out alone, so a default set by the caller survives.
  if (!v) return OkStatus();
  if (!v->is_string()) return WrongType(*v, name, "string");
  *out = v->as_string();
  return OkStatus();
}

}  // namespace zorvik::json
