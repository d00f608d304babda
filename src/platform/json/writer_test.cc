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

// Each text is written back byte for byte as compact JSON: member order and
// repeated members kept, numbers as their literal (exponents, fractions,
// integers beyond 2^53, minus zero), strings escaped as AppendQuoted does.
TEST(AppendValueTest, WritesTheValueBackAsRead) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"[false, null, {}, []]", "[false,null,{},[]]"},
      {R"({"z": 1, "a": 2, "z": 3})", R"({"z":1,"a":2,"z":3})"},
      {R"({"keys": [{"kty": "EC", "x": "ab-_"}], "Keys": null})", R"({"keys":[{"kty":"EC","x":"ab-_"}],"Keys":null})"},
      {"[1E+2, -0, 0.10, 1e-7, 12345678901234567890123, 1000000]",
       "[1E+2,-0,0.10,1e-7,12345678901234567890123,1000000]"},
      {R"(["\u0041\/\"\\", "\n\t\u0001", "a<b>&c", "\u2028"])",
       R"(["A/\"\\","\n\t\u0001","a\u003cb\u003e\u0026c","\u2028"])"},
      {R"({"\u00e9\n": "é"})", "{\"\xc3\xa9\\n\":\"\xc3\xa9\"}"},
      // Invalid UTF-8 and lone surrogates were read as U+FFFD, written raw.
      {"[\"a\xff\", \"\\ud800\"]", "[\"a\xef\xbf\xbd\",\"\xef\xbf\xbd\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message;
    std::string out = "x";
    AppendValue(&out, *v);
    EXPECT_EQ(out, "x" + c.want);
    // The text reads back as the same value and writes the same again.
    Result<Value> again = Parse(out.substr(1));
    ASSERT_TRUE(again) << again.error().message;
    std::string twice;
    AppendValue(&twice, *again);
    EXPECT_EQ(twice, c.want);
  }
}

TEST(AppendValueTest, BuiltValuesAndDeepNesting) {
  std::string out;
  AppendValue(&out, Value::MakeObject({{"n", Value::Number(1.5, "1.5")},
                                       {"s", Value::String("q\"")},
                                       {"a", Value::MakeArray({Value::Bool(true), Value()})}}));
  EXPECT_EQ(out, R"({"n":1.5,"s":"q\"","a":[true,null]})");

  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Result<Value> v = Parse(deep);
  ASSERT_TRUE(v);
  out.clear();
  AppendValue(&out, *v);
  EXPECT_EQ(out, deep);
}

}  // namespace
}  // namespace zorvik::json
