// Reading a JSON document with the fast parser, for hot paths that look at a
// few members of documents that almost always have the expected shape.
//
//   thread_local json::FastDocument doc;
//   if (doc.Parse(payload)) {
//     json::FastValue iss = doc.root().Find("iss");
//     if (iss.is_string()) use(iss.string());
//   } else {
//     // the general parser decides, with its error texts
//   }
//
// The fast parser is strict (RFC 8259) and also refuses what the general
// parser (Parse) repairs or reads differently: invalid UTF-8, unpaired
// surrogate escapes, integers beyond 64 bits. Parse returns false for all of
// these, and callers then take the general parser's path, so that both paths
// accept the same documents and yield the same values. Where both accept a
// document, member lookup follows Value: the last member of a name wins.
//
// A FastDocument is for one thread at a time; values are views into it and
// stay valid until its next Parse. No allocation once it has parsed a
// document of about the same size.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/json/value.h"

namespace zorvik::json {

class FastValue {
 public:
  using Kind = Value::Kind;

  FastValue() = default;  // missing

  // False for a member that is not there.
  bool present() const { return present_; }
  Kind kind() const;
  bool is_null() const { return present_ && kind() == Kind::kNull; }
  bool is_string() const { return present_ && kind() == Kind::kString; }
  bool is_number() const { return present_ && kind() == Kind::kNumber; }
  bool is_array() const { return present_ && kind() == Kind::kArray; }
  bool is_object() const { return present_ && kind() == Kind::kObject; }

  // The text of a string value; empty for any other value.
  std::string_view string() const;
  // A number as whole seconds the way claim decoding reads it: an integer that
  // fits in int64 as it is, any other number with its fraction dropped, values
  // beyond the int64 range saturated at its ends. False for non-numbers.
  bool TruncatedInt64(int64_t* out) const;

  // The last member named exactly `name`; missing when none or not an object.
  FastValue Find(std::string_view name) const;

  // Calls fn(FastValue) for each item of an array, in order, until fn returns
  // false; false when not an array or stopped early.
  template <typename Fn>
  bool ForEachItem(Fn&& fn) const {
    return ForEachItemImpl([](void* f, FastValue v) { return (*static_cast<Fn*>(f))(v); }, &fn);
  }

  // Calls fn(std::string_view name, FastValue) for each member of an object,
  // in document order (repeated names included), until fn returns false;
  // false when not an object or stopped early.
  template <typename Fn>
  bool ForEachMember(Fn&& fn) const {
    return ForEachMemberImpl(
        [](void* f, std::string_view name, FastValue v) { return (*static_cast<Fn*>(f))(name, v); }, &fn);
  }

 private:
  friend class FastDocument;
  bool ForEachItemImpl(bool (*fn)(void*, FastValue), void* ctx) const;
  bool ForEachMemberImpl(bool (*fn)(void*, std::string_view, FastValue), void* ctx) const;

  // The parser's own element handle (a document pointer and an index).
  alignas(8) unsigned char element_[16] = {};
  bool present_ = false;
};

class FastDocument {
 public:
  FastDocument();
  ~FastDocument();
  FastDocument(const FastDocument&) = delete;
  FastDocument& operator=(const FastDocument&) = delete;

  // Parses `text`; false when the fast parser refuses it (see above). Text
  // equal to that of the last successful Parse is not parsed again.
  bool Parse(std::string_view text);
  // The top-level value of the last successful Parse.
  FastValue root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::json
