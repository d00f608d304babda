#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace zorvik::json {
namespace {

TEST(AppendQuotedTest, EscapesAsGoEncoderDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text/é ✓", "\"plain text/é ✓\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace zorvik::json
