/*
 * Implements the fast reader on simdjson's DOM. FastDocument::Parse fills a parser kept in Impl,
 * and root() hands out its top element as a FastValue, whose lookups and iterations produce
 * further FastValues. Each holds only the raw bytes of an element handle, which are copied back
 * into a dom::element before use, so the values depend on the parser's storage and go stale at the
 * next Parse that reads new text.
 */
#include "platform/json/fast.h"

// The library's inline accessors trip GCC's -Wmaybe-uninitialized at -O2 and
// above (values are only read after their error code is checked).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/json/padded_parser.h"

namespace zorvik::json {

namespace dom = simdjson::dom;

// Handles are stored as raw bytes in FastValue and moved with memcpy, so they must fit its 16
// bytes and be trivially copyable; a simdjson release that changes this stops the build here.
static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8, "element handle must fit FastValue");
static_assert(std::is_trivially_copyable_v<dom::element> && std::is_trivially_destructible_v<dom::element>);

namespace {

// Copies the bytes into a real element rather than casting the storage, which would break the
// aliasing rules.
dom::element Element(const unsigned char (&storage)[16]) {
  dom::element e;
  std::memcpy(static_cast<void*>(&e), storage, sizeof e);
  return e;
}

}  // namespace

// The root handle refers into the parser's storage, so both live together here. size and root mean
// something only while parsed is true.
struct FastDocument::Impl {
  PaddedParser padded;
  size_t size = 0;  // of the document in `padded.buffer`
  dom::element root;
  bool parsed = false;
};

// Requires a present value: a missing one holds zeroed bytes, not a usable handle, which is why
// the is_ methods test present_ first.
FastValue::Kind FastValue::kind() const {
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
    // INT64, UINT64 and DOUBLE all count as one kind, as in Value.
    default:
      return Kind::kNumber;
  }
}

std::string_view FastValue::string() const {
  std::string_view s;
  if (!present_ || Element(element_).get_string().get(s) != simdjson::SUCCESS) return std::string_view();
  return s;
}

bool FastValue::TruncatedInt64(int64_t* out) const {
  if (!present_) return false;
  dom::element e = Element(element_);
  switch (e.type()) {
    case dom::element_type::INT64: {
      int64_t i = 0;
      if (e.get_int64().get(i) != simdjson::SUCCESS) return false;
      *out = i;
      return true;
    }
    case dom::element_type::UINT64:  // above the int64 range
      *out = std::numeric_limits<int64_t>::max();
      return true;
    case dom::element_type::DOUBLE: {
      double d = 0;
      if (e.get_double().get(d) != simdjson::SUCCESS) return false;
      // Range tests come before the cast, which is undefined outside int64. 1700000000.9 becomes
      // 1700000000, 1e300 the maximum and -1e300 the minimum.
      if (d >= 9223372036854775808.0) {
        *out = std::numeric_limits<int64_t>::max();
      } else if (std::isnan(d) || d < -9223372036854775808.0) {
        *out = std::numeric_limits<int64_t>::min();
      } else {
        *out = static_cast<int64_t>(d);
      }
      return true;
    }
    default:
      return false;
  }
}

// Scans the whole object on each call, so the cost grows with its member count. In
// {"a":"x","a":"y"} the second match overwrites the first and "y" is returned.
FastValue FastValue::Find(std::string_view name) const {
  FastValue found;
  dom::object obj;
  if (!present_ || Element(element_).get_object().get(obj) != simdjson::SUCCESS) return found;
  for (dom::key_value_pair member : obj) {
    if (member.key == name) {  // keep going: the last one wins
      std::memcpy(found.element_, static_cast<const void*>(&member.value), sizeof member.value);
      found.present_ = true;
    }
  }
  return found;
}

bool FastValue::ForEachItemImpl(bool (*fn)(void*, FastValue), void* ctx) const {
  dom::array arr;
  if (!present_ || Element(element_).get_array().get(arr) != simdjson::SUCCESS) return false;
  for (dom::element item : arr) {
    FastValue v;
    std::memcpy(v.element_, static_cast<const void*>(&item), sizeof item);
    v.present_ = true;
    // An early stop returns false, just as a non-array does; an empty array returns true without
    // calling fn.
    if (!fn(ctx, v)) return false;
  }
  return true;
}

bool FastValue::ForEachMemberImpl(bool (*fn)(void*, std::string_view, FastValue), void* ctx) const {
  dom::object obj;
  if (!present_ || Element(element_).get_object().get(obj) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair member : obj) {
    FastValue v;
    std::memcpy(v.element_, static_cast<const void*>(&member.value), sizeof member.value);
    v.present_ = true;
    if (!fn(ctx, member.key, v)) return false;
  }
  return true;
}

FastDocument::FastDocument() : impl_(std::make_unique<Impl>()) {}
FastDocument::~FastDocument() = default;

bool FastDocument::Parse(std::string_view text) {
  // The same bytes again (a claim set read by two steps of one review): the
  // parsed document still stands.
  if (impl_->parsed && text.size() == impl_->size &&
      std::memcmp(impl_->padded.buffer.get(), text.data(), text.size()) == 0) {
    return true;
  }
  // Cleared before parsing, so that a refused text leaves root() missing and the next call cannot
  // match against the earlier document's size.
  impl_->parsed = false;
  if (impl_->padded.Parse(text, &impl_->root) != simdjson::SUCCESS) {
    return false;
  }
  impl_->size = text.size();
  impl_->parsed = true;
  return true;
}

// Copies the handle, not the document, so the result must not outlive this FastDocument.
FastValue FastDocument::root() const {
  FastValue v;
  if (!impl_->parsed) return v;
  std::memcpy(v.element_, static_cast<const void*>(&impl_->root), sizeof impl_->root);
  v.present_ = true;
  return v;
}

}  // namespace zorvik::json
