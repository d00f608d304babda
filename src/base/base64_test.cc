/*
 * Checks both codecs by round trips over every length remainder and by malformed inputs, including
 * the exact error text of Base64UrlDecode.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformed) {
  // The last value needs an explicit length, since its leading NUL would otherwise end it at once.
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
    auto u = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(*u, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // 0xfb 0xff splits into 62, 63 and 60, which hits both characters that differ between the
  // alphabets.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64Decode("Zm9vYg"));  // padding required
  EXPECT_FALSE(Base64Decode("Zm9v!g=="));
  EXPECT_FALSE(Base64UrlDecode("Zm9vYg=="));  // no padding in base64url
  EXPECT_FALSE(Base64UrlDecode("-_9"));       // non-zero trailing bits
  // Would be the same two bytes in the standard alphabet.
  EXPECT_FALSE(Base64UrlDecode("+/8"));       // standard alphabet refused
  EXPECT_FALSE(Base64UrlDecode("A"));
  // Errors name the first offending byte, whichever path found it.
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"A", "illegal base64 data at input byte 0"},        {"Zm9vYmFy!A", "illegal base64 data at input byte 8"},
      {"Zm9v.mFy", "illegal base64 data at input byte 4"}, {"Zm9vY-9", "illegal base64 data at input byte 6"},
      {"Zm9vYg=", "illegal base64 data at input byte 6"},
  };
  for (const Case& c : cases) {
    auto r = Base64UrlDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
  // Both newline characters go before the length test, which 10 characters would otherwise fail.
  auto nl = Base64Decode("Zm9v\r\nYmFy", true);
  ASSERT_TRUE(nl);
  EXPECT_EQ(*nl, "foobar");
}

}  // namespace
}  // namespace zorvik
