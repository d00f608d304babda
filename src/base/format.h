// Go-verb formatting, so that every message in the code is written exactly as
// the system's own text.
//
//   Sprintf("GET %s failed with HTTP status: %s", url, status)
//   Errorf("Unable to read %s : %v", path, err)      // -> Error
//
// Verbs: %s and %v print a value's plain text (an Error prints its message, a
// list of texts prints as "[a b c]"), %+v the same, %d a decimal integer, %t
// true or false, %q a double-quoted, Go-escaped text (a list as ["a" "b"]),
// %% a percent sign. A verb that does not fit its argument, a missing
// argument or an extra one is shown inline as Go shows it (%!d(string=x),
// %!s(MISSING), %!(EXTRA ...)) rather than failing. A width above about a
// million ends the format as Go does (%!(NOVERB)); precisions are not read.
//
// Sprint joins values the way Go's fmt.Sprint does: a blank between two
// neighbours only where neither is a text.
//
// A value from outside the service (a request, a token's claims, a remote
// server's answer) goes into a log line or an error text wrapped in
// Untrusted(), so that it can neither forge a line nor flood the log:
//
//   LOG_ERROR("Invalid kind: %+v", Untrusted(kind));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace zorvik {

// One formatting argument, held by reference to the caller's value.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kDouble, kTextList, kError };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}                      // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}                    // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}                  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), bool_(b) {}                                  // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}                            // NOLINT
  FormatArg(const std::vector<std::string>& l) : kind_(Kind::kTextList), list_(&l) {}  // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), text_(e.message) {}                 // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) FormatArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<int64_t>(i);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<uint64_t>(i);
    }
  }

  Kind kind() const { return kind_; }
  bool untrusted() const { return untrusted_; }
  void set_untrusted() { untrusted_ = true; }
  std::string_view text() const { return text_; }
  int64_t signed_value() const { return signed_; }
  uint64_t unsigned_value() const { return unsigned_; }
  bool bool_value() const { return bool_; }
  double double_value() const { return double_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  bool bool_ = false;
  double double_ = 0;
  const std::vector<std::string>* list_ = nullptr;
  bool untrusted_ = false;
};

// Untrusted values print with their control characters escaped (C0 and DEL
// as \n, \r, \t or \xNN; C1 and the Unicode line and paragraph separators
// as \uNNNN), so none can start a line, and cut after kUntrustedMaxBytes
// bytes (at a character boundary) with kShortenedMark appended. Texts, text
// lists (each member) and errors can be wrapped; a value that needs neither
// prints exactly as it is, without an extra allocation.
inline constexpr size_t kUntrustedMaxBytes = 256;
inline constexpr std::string_view kShortenedMark = "\u2026(shortened)";

template <typename T>
FormatArg Untrusted(const T& value) {
  FormatArg a(value);
  a.set_untrusted();
  return a;
}

// Appends an untrusted text to out by the rules above.
void AppendUntrusted(std::string& out, std::string_view value);

std::string VSprintf(std::string_view format, std::span<const FormatArg> args);
std::string VSprint(std::span<const FormatArg> args);
// The same, appended to *out (for callers that keep a buffer, such as the logger).
void AppendSprintf(std::string* out, std::string_view format, std::span<const FormatArg> args);
void AppendSprint(std::string* out, std::span<const FormatArg> args);

// Go's strconv.Quote: double quotes, with \a \b \f \n \r \t \v \\ \" escaped,
// other control and invalid bytes as \xNN, non-printable runes as \uNNNN.
std::string Quote(std::string_view s);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg("")};
  return VSprintf(format, std::span<const FormatArg>(a, sizeof...(Args)));
}

template <typename... Args>
std::string Sprint(const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg("")};
  return VSprint(std::span<const FormatArg>(a, sizeof...(Args)));
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error{Sprintf(format, args...)};
}

}  // namespace zorvik
