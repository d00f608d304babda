/*
 * Pins what the JSON parser accepts, repairs and refuses, and how the decoded values are then
 * searched and printed. Table tests send input texts through Parse and compare the decoded text,
 * the exact error message or the printed form, naming the input when a row fails. Results are
 * checked with an ASSERT before the code reads into them, since a failed Result holds no value to
 * look at. The later tests start from parsed documents too, so a fault in Parse can show up as a
 * failure in lookup or printing.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::json {
namespace {

// The document is a raw string, so its backslash escapes reach Parse undecoded, and the line break
// inside it also tests white space between members.
TEST(ParseTest, AcceptsValidDocumentsAndKeepsTheirShape) {
  Result<Value> v = Parse(R"( {"a": [1, -2.5e3, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"],
                                "o": {}, "l": [], "a": "second"} )");
  ASSERT_TRUE(v.ok()) << v.error().message;
  ASSERT_TRUE(v->is_object());
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), 4u);  // duplicates kept in order
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[3].first, "a");
  // The array is reached by index because Find("a") would return the later member of that name,
  // the string "second".
  const Array& a = members[0].second.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].as_double(), 1);
  EXPECT_EQ(a[0].number_literal(), "1");
  EXPECT_EQ(a[1].as_double(), -2500);
  EXPECT_EQ(a[1].number_literal(), "-2.5e3");
  EXPECT_TRUE(a[2].as_bool());
  EXPECT_TRUE(a[3].is_bool());
  EXPECT_FALSE(a[3].as_bool());
  EXPECT_TRUE(a[4].is_null());
  EXPECT_EQ(a[5].as_string(), "x\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v->Find("o")->is_object());
  EXPECT_TRUE(v->Find("l")->as_array().empty());
  EXPECT_EQ(v->Find("a")->as_string(), "second");  // the last member wins
  EXPECT_EQ(v->Find("A"), nullptr);
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(a[0].Find("a"), nullptr);  // not an object

  // Top-level scalars.
  EXPECT_TRUE(Parse("null")->is_null());
  EXPECT_EQ(Parse(" \"s\" ")->as_string(), "s");
  // The text is compared because 0 and -0 are equal as doubles; only the printed sign shows that
  // negative zero was kept.
  EXPECT_EQ(Parse("-0")->PlainText(), "-0");
  // Huge integers read as doubles; underflow gives zero, as Go does.
  EXPECT_EQ(Parse("123456789012345678901234567890")->as_double(), 1.2345678901234568e29);
  // A number too small for a double is no error, unlike 1e400, which is too large and fails.
  EXPECT_EQ(Parse("1e-400")->as_double(), 0);
}

TEST(ParseTest, ReplacesInvalidTextWithReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xc3\"", fffd},                        // truncated sequence
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // encoded surrogate: byte by byte
      {R"("\ud800")", fffd},                     // lone high surrogate
      {R"("\udc00x")", fffd + "x"},              // lone low surrogate
      {R"("\ud800\u0041")", fffd + "A"},         // high surrogate then non-surrogate
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->as_string(), c.want) << c.in;
  }
}

TEST(ParseTest, RefusesRepairsOnRequest) {
  struct Case {
    std::string in;
    ParseOptions options;
    bool ok;
  } cases[] = {
      {"\"a\xff\"", {.refuse_invalid_utf8 = true}, false},
      {"\"\xed\xa0\x80\"", {.refuse_invalid_utf8 = true}, false},
      {"\"\xef\xbf\xbd\"", {.refuse_invalid_utf8 = true}, true},
      {R"("\ud800")", {.refuse_invalid_utf8 = true}, true},
      {R"("\ud800")", {.refuse_lone_surrogates = true}, false},
      {R"({"\udc00":1})", {.refuse_lone_surrogates = true}, false},
      {R"("\ud83d\ude00")", {.refuse_lone_surrogates = true}, true},
      {"\"a\xff\"", {.refuse_lone_surrogates = true}, true},
      {"[18446744073709551615,-9223372036854775808,1e400]",
       {.out_of_range_as_infinity = true, .refuse_big_integers = true},
       true},
      {"[18446744073709551616]", {.refuse_big_integers = true}, false},
      {"[-9223372036854775809]", {.refuse_big_integers = true}, false},
      {"[100000000000000000000.0,1e20]", {.refuse_big_integers = true}, true},
      {"[100000000000000000000]", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.in, c.options).ok(), c.ok) << c.in;
  }
}

TEST(ParseTest, RejectsMalformedDocumentsWithGoWording) {
  // A leading zero ends the number, so in "01" the 1 is reported as a character after the value,
  // and in "[01]" as one after an array element. The last row holds one bracket more than the
  // limit and is also cut short, yet the depth error is the one reported.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {std::string(kMaxDepth + 1, '['), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message, c.want) << c.in;
  }
  // Nesting up to the limit is fine.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deep).ok());
}

// Kept out-of-range numbers are infinities with their literal; the first one
// in document order is found inside nested members; syntax errors still fail.
TEST(ValueTest, OutOfRangeNumbersKeptOnRequest) {
  const ParseOptions keep{.out_of_range_as_infinity = true};
  // The search has to go down into "b" before it looks at "d", so -1e400 is found first although
  // 1e400 sits nearer the top.
  auto v = Parse(R"({"a":1e300,"b":[2,{"c":-1e400}],"d":1e400})", keep);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_FALSE(IsOutOfRange(*v->Find("a")));
  const Value* first = FirstOutOfRange(*v);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->number_literal(), "-1e400");
  EXPECT_LT(first->as_double(), 0);
  // The search starts with the value it is given, so a bare number can be its own result.
  EXPECT_EQ(FirstOutOfRange(*v->Find("d"))->number_literal(), "1e400");
  EXPECT_EQ(FirstOutOfRange(*v->Find("a")), nullptr);
  EXPECT_EQ(NumberOutOfRange("1e400").message, Parse("1e400").error().message);
  auto bad = Parse("[1e400,", keep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unexpected end of JSON input");
  // Without the option the range error wins over the missing end of the array, because the number
  // is met first.
  EXPECT_EQ(Parse("[1e400,").error().message, "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(ValueTest, PlainTextPrintsLikeGoPercentV) {
  // The exponent form starts at a decimal exponent of 6 and below -4: 123456 and 0.0001 stay
  // plain, while 1000000 gives 1e+06 and 0.00001 gives 1e-05. Numbers print from the double and
  // not the literal, so 3.0e2 reads 300. A repeated member prints once with its last value, as "b"
  // does in the last row.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"5", "5"},
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"100", "100"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.1", "0.1"},
      {"3.0e2", "300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"null", "<nil>"},
      {"true", "true"},
      {"\"text\"", "text"},
      {"[\"a\", 1, true, null, [2], {}]", "[a 1 true <nil> [2] map[]]"},
      {"[]", "[]"},
      {R"({"b": 1, "a": {"y": [1], "x": "s"}, "b": 2})", "map[a:map[x:s y:[1]] b:2]"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->PlainText(), c.want) << c.in;
  }
}

TEST(ValueTest, FindLenientPrefersExactThenLastCaseInsensitiveMatch) {
  Result<Value> v = Parse(R"({"Issuer": 1, "ISSUER": 2, "issuer_url": 3, "ÉTÉ": 4, "été": 5, "ΣΊΣΥΦΟΣ": 6})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->FindLenient("Issuer")->as_double(), 1);  // exact wins over a later fold match
  EXPECT_EQ(v->FindLenient("issuer")->as_double(), 2);  // otherwise the last fold match
  EXPECT_EQ(v->FindLenient("été")->as_double(), 5);
  EXPECT_EQ(v->FindLenient("Été")->as_double(), 5);
  // The name ends in a final sigma and the stored one in a capital sigma. Lowercasing the capital
  // would give the other small sigma, so only case folding makes the two equal.
  EXPECT_EQ(v->FindLenient("σίσυφος")->as_double(), 6);
  EXPECT_EQ(v->FindLenient("issuer_ur"), nullptr);
  EXPECT_EQ(Value::String("x").FindLenient("x"), nullptr);
}

}  // namespace
}  // namespace zorvik::json
