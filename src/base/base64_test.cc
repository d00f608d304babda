#include "base/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformed) {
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
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64Decode("Zm9vYg"));  // padding required
  EXPECT_FALSE(Base64Decode("Zm9v!g=="));
  EXPECT_FALSE(Base64UrlDecode("Zm9vYg=="));  // no padding in base64url
  EXPECT_FALSE(Base64UrlDecode("-_9"));       // non-zero trailing bits
  EXPECT_FALSE(Base64UrlDecode("+/8"));       // standard alphabet refused
  EXPECT_FALSE(Base64UrlDecode("A"));
  auto nl = Base64Decode("Zm9v\r\nYmFy", true);
  ASSERT_TRUE(nl);
  EXPECT_EQ(*nl, "foobar");
}

}  // namespace
}  // namespace zorvik
