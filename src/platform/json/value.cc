/*
 * Builds a tree of JSON values from text with a recursive descent parser, and offers lookups and
 * range checks on the tree. Parse runs a Parser over the text with one cursor, i_, which each step
 * leaves just past what it has read. Containers collect their entries in a Scratch kept per thread
 * and move them out on closing. Errors travel up as optional values, where an empty one means
 * success, and describe the byte under the cursor.
 */
#include "platform/json/value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "platform/json/document.h"

namespace zorvik::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// Keeps the literal beside the double, since the double can lose digits: 9007199254740993 is
// stored as 9007199254740992, but its text stays exact.
Value Value::Number(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = d;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

// Moves the items behind a shared pointer to const, so they cannot be changed through the value
// afterwards.
Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::kArray;
  v.array_ = std::make_shared<const Array>(std::move(a));
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::make_shared<const Object>(std::move(o));
  return v;
}

// Searches from the back because the parser keeps repeated names: in {"a":1,"a":2} the name "a"
// finds 2. The pointer leads into the shared object and must not outlive it.
const Value* Value::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = object_->rbegin(); it != object_->rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// An exact match wins even over a later one that differs in case. For {"name":1,"NAME":2}, "name"
// finds 1 and "Name", which has no exact match, finds 2.
const Value* Value::FindLenient(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  if (const Value* exact = Find(name)) return exact;
  for (auto it = object_->rbegin(); it != object_->rend(); ++it) {
    if (EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

namespace {

// Go's quoting of the offending byte in syntax errors: 'x', '\n', '"'.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are dealt with before the general path, which relies on Quote's
  // double-quoted form and would not suit them.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Such a byte is only part of a character, so it is shown in hex, one digit per half: 0xC3 gives
  // '\xc3'.
  if (c >= 0x80) return Sprintf("'\\x%s'", std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]});
  std::string q = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  // Swap Quote's double quotes for single ones.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// The members and items of the containers being read. A container's
// entries gather here, after those of the containers around it, and move
// into it in one allocation when it closes. Kept per thread, so that small
// documents (token headers, claim sets) allocate only what they keep.
struct Scratch {
  Object members;
  Array items;

  void Reset() {
    // One large document must not pin its scratch to the thread for good.
    constexpr size_t kRetain = 256;
    // Swapping with an empty temporary frees the storage, which clear() alone would keep for
    // reuse.
    if (members.capacity() > kRetain) Object().swap(members);
    if (items.capacity() > kRetain) Array().swap(items);
    members.clear();
    items.clear();
  }
};

// Serves one document. It holds references to the options and the scratch and a view of the text,
// so all three must outlive it.
class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& options, Scratch& scratch)
      : s_(s), options_(options), scratch_(scratch) {}

  Result<Value> ParseDocument() {
    SkipSpace();
    Value v;
    if (auto err = ParseValue(&v, 0)) return *err;
    SkipSpace();
    // Anything but white space after the value is an error, so "{} {}" fails at the second brace.
    if (i_ < s_.size()) return Unexpected("after top-level value");
    return v;
  }

 private:
  using MaybeError = std::optional<Error>;

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // At the end of the input the context is ignored, which is why callers that have just found the
  // end pass an empty one.
  Error Unexpected(std::string_view context) const {
    if (i_ >= s_.size()) return Error{"unexpected end of JSON input"};
    return Error{"invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + std::string(context)};
  }

  MaybeError ParseValue(Value* out, int depth) {
    if (i_ >= s_.size()) return Unexpected("");
    char c = s_[i_];
    switch (c) {
      case '{':
        // The depth grows by one for each container and is checked on entry, which also bounds the
        // recursion.
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (auto err = ParseString(&str)) return err;
        *out = Value::String(std::move(str));
        return std::nullopt;
      }
      case 't':
        if (auto err = ParseLiteral("true")) return err;
        *out = Value::Bool(true);
        return std::nullopt;
      case 'f':
        if (auto err = ParseLiteral("false")) return err;
        *out = Value::Bool(false);
        return std::nullopt;
      case 'n':
        if (auto err = ParseLiteral("null")) return err;
        *out = Value();
        return std::nullopt;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Unexpected("looking for beginning of value");
    }
  }

  // Leaves the cursor on the first byte that differs: "trux" reports 'x' in literal true
  // (expecting 'e'). Letters after a complete literal are left for the caller to refuse.
  MaybeError ParseLiteral(std::string_view lit) {
    for (size_t k = 0; k < lit.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return Unexpected("");
      if (s_[i_] != lit[k]) {
        return Unexpected(Sprintf("in literal %s (expecting %s)", lit, QuoteChar(static_cast<unsigned char>(lit[k]))));
      }
    }
    return std::nullopt;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // An integer literal outside both int64 and uint64.
  static bool IsBigInteger(std::string_view lit) {
    if (lit.find_first_of(".eE") != std::string_view::npos) return false;
    const char* end = lit.data() + lit.size();
    int64_t i = 0;
    // The test p == end makes sure the whole literal was read. 18446744073709551615 fails here but
    // passes as uint64 below; one more is big, and so is -9223372036854775809, since the unsigned
    // attempt takes no minus sign.
    if (auto [p, ec] = std::from_chars(lit.data(), end, i); ec == std::errc() && p == end) return false;
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(lit.data(), end, u); ec == std::errc() && p == end) return false;
    return true;
  }

  MaybeError ParseNumber(Value* out) {
    size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return Unexpected("");
      if (!IsDigit(s_[i_])) return Unexpected("in numeric literal");
    }
    // A digit is certain at this point, from the caller or from the check after the minus. A
    // leading zero ends the integer part, so in "01" the 1 is left over and refused by whoever
    // reads on.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return Unexpected("");
      if (!IsDigit(s_[i_])) return Unexpected("after decimal point in numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Unexpected("");
      if (!IsDigit(s_[i_])) return Unexpected("in exponent of numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    std::string literal(s_.substr(start, i_ - start));
    if (options_.refuse_big_integers && IsBigInteger(literal)) return Error{"integer " + literal + " beyond 64 bits"};
    // strtod rounds correctly and, unlike from_chars, separates overflow
    // (an error) from underflow (zero), as Go's ParseFloat does.
    errno = 0;
    // strtod needs a terminated string, which is why the literal was copied out of the view.
    double d = std::strtod(literal.c_str(), nullptr);
    // ERANGE can also mean underflow, so the infinity test singles out overflow: 1e-400 is
    // accepted as zero, while 1e400 is an error unless the options ask for infinity.
    if (errno == ERANGE && std::isinf(d) && !options_.out_of_range_as_infinity) return NumberOutOfRange(literal);
    *out = Value::Number(d, std::move(literal));
    return std::nullopt;
  }

  // Reads four hex digits at i_ (after "\u").
  MaybeError ReadHex4(char32_t* r) {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return Unexpected("");
      int h = HexValue(s_[i_]);
      if (h < 0) return Unexpected("in \\u hexadecimal character escape");
      // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 0xe, 0xe9.
      v = (v << 4) | static_cast<char32_t>(h);
    }
    *r = v;
    return std::nullopt;
  }

  // Alternates between runs of plain ASCII, copied in one append, and single special cases: the
  // closing quote, a control character, a multi-byte character or an escape. The cursor must be on
  // the opening quote and ends just past the closing one.
  MaybeError ParseString(std::string* out) {
    ++i_;  // opening quote
    while (true) {
      size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out->append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return Unexpected("");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        size_t width;
        char32_t r = DecodeRune(s_.substr(i_), &width);
        // The width tells a decoding failure from a U+FFFD that really stands in the text, which
        // takes three bytes and is copied like any other character.
        if (r == kRuneError && width == 1) {
          if (options_.refuse_invalid_utf8) return Error{"invalid UTF-8 in string literal"};
          AppendRune(*out, kRuneError);
        } else {
          out->append(s_.data() + i_, width);
        }
        i_ += width;
        continue;
      }
      // Escape.
      ++i_;
      if (i_ >= s_.size()) return Unexpected("");
      char e = s_[i_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          ++i_;
          break;
        case 'b':
          *out += '\b';
          ++i_;
          break;
        case 'f':
          *out += '\f';
          ++i_;
          break;
        case 'n':
          *out += '\n';
          ++i_;
          break;
        case 'r':
          *out += '\r';
          ++i_;
          break;
        case 't':
          *out += '\t';
          ++i_;
          break;
        case 'u': {
          ++i_;
          char32_t r;
          if (auto err = ReadHex4(&r)) return err;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A high surrogate joins a following low one; anything else is
            // replaced, and what follows is read on its own.
            bool joined = false;
            if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              size_t save = i_;
              i_ += 2;
              char32_t low;
              // ReadHex4 returns an empty optional on success, so the negation means the digits
              // were read.
              if (!ReadHex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                joined = true;
              } else {
                i_ = save;
              }
            }
            if (!joined) {
              if (options_.refuse_lone_surrogates) return Error{"unpaired surrogate in string escape"};
              r = kRuneError;
            }
          }
          AppendRune(*out, r);
          break;
        }
        default:
          return Unexpected("in string escape code");
      }
    }
  }

  MaybeError ParseArray(Value* out, int depth) {
    if (depth > kMaxDepth) return Error{"exceeded max depth"};
    ++i_;
    Array& items = scratch_.items;
    // An index rather than an iterator, because nested arrays push to the same vector and may
    // reallocate it.
    const size_t base = items.size();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      *out = Value::MakeArray(Array());
      return std::nullopt;
    }
    while (true) {
      SkipSpace();
      Value item;
      if (auto err = ParseValue(&item, depth)) return err;
      // Pushed only once the item is complete. By then a nested array has removed its own entries,
      // so the items from base on belong to this array alone. In [1,[2,3],4] the inner array
      // starts at base 1, takes 2 and 3 away, and is itself added after the 1.
      items.push_back(std::move(item));
      SkipSpace();
      if (i_ >= s_.size()) return Unexpected("");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        auto first = items.begin() + static_cast<std::ptrdiff_t>(base);
        *out = Value::MakeArray(Array(std::make_move_iterator(first), std::make_move_iterator(items.end())));
        // Removes the moved-from entries, so the enclosing array finds the vector as it was before
        // this one began.
        items.erase(first, items.end());
        return std::nullopt;
      }
      return Unexpected("after array element");
    }
  }

  // Works like ParseArray, with the shared members vector in place of items. Repeated names are
  // kept in document order, and it is left to the lookups to choose among them.
  MaybeError ParseObject(Value* out, int depth) {
    if (depth > kMaxDepth) return Error{"exceeded max depth"};
    ++i_;
    Object& members = scratch_.members;
    const size_t base = members.size();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      *out = Value::MakeObject(Object());
      return std::nullopt;
    }
    while (true) {
      SkipSpace();
      // Also reached after a comma, so {"a":1,} fails here at the brace; at the end of the input
      // Unexpected words the error itself.
      if (i_ >= s_.size() || s_[i_] != '"') return Unexpected("looking for beginning of object key string");
      std::string name;
      if (auto err = ParseString(&name)) return err;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Unexpected("after object key");
      ++i_;
      SkipSpace();
      Value member;
      if (auto err = ParseValue(&member, depth)) return err;
      members.emplace_back(std::move(name), std::move(member));
      SkipSpace();
      if (i_ >= s_.size()) return Unexpected("");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
        *out = Value::MakeObject(Object(std::make_move_iterator(first), std::make_move_iterator(members.end())));
        members.erase(first, members.end());
        return std::nullopt;
      }
      return Unexpected("after object key:value pair");
    }
  }

  std::string_view s_;
  const ParseOptions& options_;
  Scratch& scratch_;
  size_t i_ = 0;
};

}  // namespace

std::string Value::PlainText() const { return View(*this).PlainText(); }

// The scratch is empty whenever a parse begins, since every call resets it at the end. The result
// owns its entries by then, so the reset cannot touch it.
Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  thread_local Scratch scratch;
  Result<Value> v = Parser(text, options, scratch).ParseDocument();
  scratch.Reset();  // entries left by a failed parse
  return v;
}

Error NumberOutOfRange(std::string_view literal) {
  return Error{"json: cannot unmarshal number " + std::string(literal) + " into Go value of type float64"};
}

// JSON has no way to write infinity, so in a parsed tree an infinite number can only come from a
// literal too large for a double, let through by out_of_range_as_infinity.
bool IsOutOfRange(const Value& v) { return v.is_number() && std::isinf(v.as_double()); }

// Goes depth first in document order, so the result is the earliest such number in the text, or
// null when there is none. The pointer leads into v's tree and is valid only as long as that tree.
const Value* FirstOutOfRange(const Value& v) {
  if (IsOutOfRange(v)) return &v;
  if (v.is_array()) {
    for (const Value& item : v.as_array()) {
      if (const Value* found = FirstOutOfRange(item)) return found;
    }
  } else if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) {
      if (const Value* found = FirstOutOfRange(member)) return found;
    }
  }
  return nullptr;
}

const char* KindName(const Value& v) { return KindName(View(v)); }

}  // namespace zorvik::json
