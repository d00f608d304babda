// The strict reading of JSON inside JOSE objects, shared by keys and JWS
// headers.
#include <algorithm>
#include <array>
#include <span>

#include "base/base64.h"
#include "base/format.h"
#include "platform/jose/jose_internal.h"

namespace zorvik::jose {

Result<json::Value> ParseJson(std::string_view text, Surrogates surrogates) {
  auto doc = json::Parse(text, {.refuse_invalid_utf8 = true,
                                .refuse_lone_surrogates = surrogates == Surrogates::kRefuse,
                                .refuse_big_integers = true});
  if (!doc) return Errorf("jose: invalid JSON: %v", doc.error());
  return doc;
}

// Sorts views of the names so that equal ones become neighbours, and one pass then finds a repeat
// without comparing each pair.
Status CheckUnique(const json::Object& obj, std::string_view what) {
  // Headers and keys have a handful of members: their names fit on the stack.
  std::array<std::string_view, 16> few;
  std::vector<std::string_view> many;
  size_t n = 0;
  for (const auto& [name, value] : obj) {
    if (n < few.size()) {
      few[n] = name;
    } else {
      // The 17th name moves the 16 gathered so far to the heap. With 16 members or fewer `many`
      // stays empty, which tells the code after the loop where the names are.
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(name);
    }
    ++n;
  }
  // The span stops at n: with 3 members, sorting all 16 slots would bring 13 unset views together
  // and report a duplicate.
  std::span<std::string_view> names = many.empty() ? std::span(few.data(), n) : std::span(many);
  std::sort(names.begin(), names.end());
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return Errorf("jose: duplicate member %q in %s", *dup, what);
  return OkStatus();
}

Result<std::string> StringMember(const json::Value& v, std::string_view name) {
  if (!v.is_string()) return Errorf("jose: member %q must be a string", name);
  return v.as_string();
}

Result<std::vector<std::string>> StringListMember(const json::Value& v, std::string_view name) {
  if (!v.is_array()) return Errorf("jose: member %q must be an array of strings", name);
  std::vector<std::string> out;
  // An empty array passes and gives an empty list; CheckCertificates refuses that for x5c itself.
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return Errorf("jose: member %q must be an array of strings", name);
    out.push_back(item.as_string());
  }
  return out;
}

Result<std::string> B64UrlMember(const json::Value& v, std::string_view name) {
  auto s = StringMember(v, name);
  if (!s) return s.error();
  // Any decoded length passes; the key parsers check sizes, which depend on the member.
  auto raw = Base64UrlDecode(*s);
  if (!raw) return Errorf("jose: member %q is not valid base64url: %v", name, raw.error());
  return std::move(*raw);
}

// The member `name` of an object already checked for repeated names.
const json::Value* Member(const json::Object& obj, std::string_view name) {
  // The pointer leads into `obj` and must not outlive it.
  for (const auto& [key, value] : obj) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace zorvik::jose
