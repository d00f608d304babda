/*
 * Pins down the formatter's output as exact strings: Go verbs with their mismatch notes, the blank
 * rule of Sprint, and the escaping and cutting of untrusted values. The tables build each result
 * while they are initialised and compare afterwards with EXPECT_EQ, so one wrong case does not
 * hide the others.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// The runaway widths stop the format as soon as a digit follows a number above a million; the
// argument is then never taken and turns up as EXTRA. In %777333333333333333333d that happens
// after 7773333.
TEST(Sprintf, GoVerbs) {
  // "b c" holds a blank: %v prints [a b c d], where the member borders are lost, while %q keeps
  // them visible.
  std::vector<std::string> groups = {"a", "b c", "d"};
  std::vector<std::string> empty;
  Error err{"boom"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%+v", "x", "y", "z"), "x|y|z"},
      {Sprintf("%d %d %d", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%v", groups), "[a b c d]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", groups), "[\"a\" \"b c\" \"d\"]"},
      {Sprintf("err: %v / %+v", err, err), "err: boom / boom"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {Sprintf("%q", "ÉLODIE ☃"), "\"ÉLODIE ☃\""},
      {Sprintf("%q", std::string("\xff", 1)), "\"\\xff\""},
      {Sprintf("%q", "\u200b"), "\"\\u200b\""},
      {Sprintf("100%% %d", 5), "100% 5"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("none", 3), "none%!(EXTRA int64=3)"},
      {Sprintf("%v %v %v", 5.0, 0.25, 1e21), "5 0.25 1e+21"},
      {Sprintf("%7d|%-3s|", 12, "a"), "     12|a  |"},
      // Widths are capped: a runaway number is a bad verb, never an abort.
      {Sprintf("%777333333333333333333d", 5), "%!(NOVERB)%!(EXTRA int64=5)"},
      {Sprintf("a%99999999s b %s", "x", "y"), "a%!(NOVERB)%!(EXTRA string=x, string=y)"},
      {Sprintf("%-18446744073709551617d", 1), "%!(NOVERB)%!(EXTRA int64=1)"},
      {std::to_string(Sprintf("%1000000d|", 1).size()), "1000001"},
      {Sprintf("[%4d|%04d|%-4s]", 7, 3, "ab"), "[   7|0003|ab  ]"},
      {Sprintf("%v %v", int64_t{-9223372036854775807 - 1}, 1e-7), "-9223372036854775808 1e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  // The Error is not a text, but its left neighbour is, so no blank comes between them.
  EXPECT_EQ(Sprint("Unhandled panic doing tls watch", Error{"x"}), "Unhandled panic doing tls watchx");
  // Only the pair 1, 2 has no text in it.
  EXPECT_EQ(Sprint(1, 2, "a", 3), "1 2a3");
  EXPECT_EQ(Sprint("a", "b"), "ab");
}

TEST(Untrusted, EscapesLineStartersAndShortens) {
  // Exactly at the limit, so it must come through whole; one byte more, as in over, triggers the
  // cut.
  const std::string at_limit(kUntrustedMaxBytes, 'a');
  const std::string over = at_limit + "b";
  // "é" (2 bytes) straddling the limit is dropped whole, not split.
  const std::string straddle = std::string(kUntrustedMaxBytes - 1, 'a') + "\xc3\xa9" + "tail";
  // A std::string copy, since the expected values are built with operator+ on strings.
  const std::string mark(kShortenedMark);
  // The second member carries a newline, to show that escaping reaches inside a list.
  const std::vector<std::string> groups = {"ops@team", "x\ny"};
  struct Case {
    std::string got, want;
  } cases[] = {
      // Normal values exactly as before, whatever the verb.
      {Sprintf("Invalid kind: %+v", Untrusted(std::string_view("tokenreview"))), "Invalid kind: tokenreview"},
      {Sprintf("%s", Untrusted("DOMAIN\\user \u00e9t\u00e9 \"q\"")), "DOMAIN\\user \u00e9t\u00e9 \"q\""},
      {Sprintf("%v", Untrusted(Error{"GET x failed"})), "GET x failed"},
      {Sprintf("%s", Untrusted(at_limit)), at_limit},
      {Sprintf("%q", Untrusted("a\nb")), "\"a\\nb\""},
      // Control characters cannot start a line.
      {Sprintf("%s", Untrusted("a\r\nI1216 forged] authenticated = true")),
       "a\\r\\nI1216 forged] authenticated = true"},
      {Sprintf("%s", Untrusted(std::string("t\tnul\0esc\x1b del\x7f", 15))), "t\\tnul\\x00esc\\x1b del\\x7f"},
      {Sprintf("%s", Untrusted("nel\u0085 ls\u2028 ps\u2029 nbsp\u00a0")), "nel\\u0085 ls\\u2028 ps\\u2029 nbsp\u00a0"},
      {Sprintf("%v", Untrusted(groups)), "[ops@team x\\ny]"},
      {Sprintf("%v", Untrusted(Error{"bad\nline"})), "bad\\nline"},
      // Long values are cut and marked.
      {Sprintf("%s", Untrusted(over)), at_limit + mark},
      {Sprintf("%s", Untrusted(straddle)), std::string(kUntrustedMaxBytes - 1, 'a') + mark},
      {Sprintf("%q", Untrusted(over)), "\"" + at_limit + "\"" + mark},
      {Sprint(Untrusted("x\ny"), 1), "x\\ny1"},
      // Without the wrapper nothing changes.
      {Sprintf("%s", "a\nb"), "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Escaping happens before shortening is measured on the raw value: a
  // value of only newlines keeps its first kUntrustedMaxBytes of them.
  std::string newlines;
  AppendUntrusted(newlines, std::string(1000, '\n'));
  EXPECT_EQ(newlines.find('\n'), std::string::npos);
  // Two characters, a backslash and an n, stand for each of the 256 newlines kept, so the result
  // is 512 bytes plus the mark: the limit applies to raw bytes, not to escaped ones.
  EXPECT_EQ(newlines.size(), 2 * kUntrustedMaxBytes + mark.size());
}

}  // namespace
}  // namespace zorvik
