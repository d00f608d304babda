#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(ToLowerUnicode, SimpleCaseMappingBeyondAscii) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Dev1@LAB", "dev1@lab"},
      {"ÉLODIE", "élodie"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final-sigma rule
      {"ДМИТРИЙ", "дмитрий"},
      {"\u0130", "i"},  // simple mapping of U+0130 is U+0069
      {"\xff"
       "A",
       "\xff"
       "a"},  // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

TEST(EqualFold, MatchesUnderSimpleFolding) {
  EXPECT_TRUE(EqualFold("apiVersion", "APIVERSION"));
  EXPECT_TRUE(EqualFold("kind", "\u212Aind"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("ÉTÉ", "été"));
  EXPECT_FALSE(EqualFold("spec", "spe"));
  EXPECT_FALSE(EqualFold("token", "tokem"));
}

TEST(DecodeRune, RejectsOverlongAndSurrogates) {
  size_t w;
  EXPECT_EQ(DecodeRune("\xC0\x80", &w), kRuneError);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", &w), kRuneError);
  EXPECT_EQ(DecodeRune("\xE2\x98\x83", &w), U'☃');
  EXPECT_EQ(w, 3u);
}

}  // namespace
}  // namespace zorvik
