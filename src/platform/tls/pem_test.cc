#include "platform/tls/pem.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik::tls {
namespace {

TEST(PemTest, FirstPemBlockOfAnyType) {
  const std::string text =
      "leading text\n-----BEGIN SOMETHING-----\nAQID\n-----END SOMETHING-----\n"
      "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----\n";
  auto b = DecodeFirstPemBlock(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "SOMETHING");
  EXPECT_EQ(b->bytes, std::string("\x01\x02\x03"));
  EXPECT_FALSE(DecodeFirstPemBlock("no block at all"));
  EXPECT_FALSE(DecodeFirstPemBlock(""));
}

TEST(PemTest, SkipsMalformedBlocksAndReadsHeaders) {
  const std::string text =
      "-----BEGIN BROKEN-----\nnot base64!\n-----END BROKEN-----\n"
      "-----BEGIN UNENDED-----\nAQID\n"
      "-----BEGIN WITH HEADERS-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nAQID\r\n-----END WITH HEADERS-----\r\n"
      "-----BEGIN TRAILING-----\nAQID\n-----END TRAILING----- junk\n"
      "-----BEGIN LAST-----\nBAUG\n-----END LAST-----";
  std::vector<std::string> types;
  for (std::string_view rest = text; auto block = NextPemBlock(rest);) types.push_back(block->type);
  EXPECT_EQ(types, (std::vector<std::string>{"WITH HEADERS", "LAST"}));
}

}  // namespace
}  // namespace zorvik::tls
