#include "base/format.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(Sprintf, GoVerbs) {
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
      {Sprintf("[%4d|%04d|%-4s]", 7, 3, "ab"), "[   7|0003|ab  ]"},
      {Sprintf("%v %v", int64_t{-9223372036854775807 - 1}, 1e-7), "-9223372036854775808 1e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("Unhandled panic doing tls watch", Error{"x"}), "Unhandled panic doing tls watchx");
  EXPECT_EQ(Sprint(1, 2, "a", 3), "1 2a3");
  EXPECT_EQ(Sprint("a", "b"), "ab");
}

}  // namespace
}  // namespace zorvik
