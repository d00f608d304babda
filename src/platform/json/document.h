// Reading a JSON document without building a value tree, for hot paths that
// look at a few members of documents that almost always have the common shape.
//
//   thread_local json::Document doc;   // one per thread: it keeps its buffers
//   if (Status s = doc.Parse(payload); !s) return s;
//   json::View iss = doc.root().Find("iss");
//   if (iss.is_string()) use(iss.string());
//
// Parse reads with the fast parser (simdjson), and with the general one
// (json::Parse) what the fast one refuses: invalid UTF-8 and unpaired
// surrogate escapes, which the general parser repairs, integers beyond 64
// bits, numbers beyond the double range, the integer -0 (which it reads as
// 0), and every malformed document, so the errors are the general parser's. A View reads either kind of document
// alike, so its readers are written once and see the same values whichever
// parser read the document. Member lookup follows Value: the last member of
// a name wins.
//
// A Document is for one thread at a time; views stay valid until its next
// Parse. No allocation once it has parsed a document of about the same size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/json/value.h"

namespace zorvik::json {

class View {
 public:
  using Kind = Value::Kind;

  View() = default;  // missing
  // A view of a value tree, which must outlive it.
  explicit View(const Value& v) : tree_(&v), backing_(Backing::kTree) {}

  // False for a member that is not there.
  bool present() const { return backing_ != Backing::kMissing; }
  Kind kind() const;
  bool is_null() const { return present() && kind() == Kind::kNull; }
  bool is_bool() const { return present() && kind() == Kind::kBool; }
  bool is_string() const { return present() && kind() == Kind::kString; }
  bool is_number() const { return present() && kind() == Kind::kNumber; }
  bool is_array() const { return present() && kind() == Kind::kArray; }
  bool is_object() const { return present() && kind() == Kind::kObject; }

  // The text of a string value; empty for any other value.
  std::string_view string() const;
  // The value of true/false; false for any other value.
  bool as_bool() const;
  // The value of a number; 0 for any other value.
  double as_double() const;
  // A number as whole seconds the way claim decoding reads it: an integer that
  // fits in int64 as it is, any other number with its fraction dropped, values
  // beyond the int64 range saturated at its ends. False for non-numbers.
  bool TruncatedInt64(int64_t* out) const;

  // The last member named exactly `name`; missing when none or not an object.
  View Find(std::string_view name) const;

  // Calls fn(View) for each item of an array, in order, until fn returns
  // false; false when not an array or stopped early.
  template <typename Fn>
  bool ForEachItem(Fn&& fn) const {
    return ForEachItemImpl([](void* f, View v) { return (*static_cast<Fn*>(f))(v); }, &fn);
  }

  // Calls fn(std::string_view name, View) for each member of an object, in
  // document order (repeated names included), until fn returns false; false
  // when not an object or stopped early.
  template <typename Fn>
  bool ForEachMember(Fn&& fn) const {
    return ForEachMemberImpl([](void* f, std::string_view name, View v) { return (*static_cast<Fn*>(f))(name, v); },
                             &fn);
  }

  // The plain text form of Value::PlainText.
  std::string PlainText() const;

 private:
  friend class Document;
  friend Status CheckInRange(View v);
  enum class Backing : unsigned char { kMissing, kFast, kTree };

  bool ForEachItemImpl(bool (*fn)(void*, View), void* ctx) const;
  bool ForEachMemberImpl(bool (*fn)(void*, std::string_view, View), void* ctx) const;

  union {
    // The fast parser's own element handle (a document pointer and an index).
    alignas(8) unsigned char element_[16] = {};
    const Value* tree_;
  };
  Backing backing_ = Backing::kMissing;
};

// The JSON type's name as KindName(const Value&) prints it.
const char* KindName(View v);

// OK unless `v` holds a number kept beyond the double range
// (ParseOptions::out_of_range_as_infinity); then the error a strict parse
// gives for the first such number in document order.
Status CheckInRange(View v);

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `text` (see above); the error is json::Parse's. Text equal to that
  // of the last Parse the fast parser took is not parsed again.
  Status Parse(std::string_view text, const ParseOptions& options = {});
  // The top-level value of the last Parse; missing when it failed.
  View root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::json
