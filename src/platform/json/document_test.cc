/*
 * Checks that a Document gives the same answers as the general parser, by reading the same text
 * with both and comparing results, error messages included. The first test runs a table of
 * ordinary, repaired and malformed texts through the two and compares the root and its members.
 * The second covers numbers too large for a double, and the third covers iteration, early stops
 * and one Document parsing several texts in turn, where the order of the calls matters.
 */
#include "platform/json/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::json {
namespace {

// The general reading of a number as whole seconds: the literal when it is an
// int64, else the double truncated and saturated.
int64_t GeneralSeconds(const Value& v) {
  // std::stoll throws for 9223372036854775808, which is one past the int64 range, so the catch
  // lets the double reading below decide.
  try {
    size_t used = 0;
    long long i = std::stoll(v.number_literal(), &used);
    // For "12e2" stoll stops after two of the four characters and would give 12; the length check
    // rejects that and the double path gives 1200.
    if (used == v.number_literal().size()) return i;
  } catch (const std::exception&) {
  }
  double d = v.as_double();
  // INT64_MAX has no exact double, so the upper test uses 2^63 with >=. The lower bound, -2^63, is
  // exact and still fits, hence the strict <. Both tests must precede the cast, which is undefined
  // for values out of range.
  return d >= 9223372036854775808.0 ? INT64_MAX : d < -9223372036854775808.0 ? INT64_MIN : static_cast<int64_t>(d);
}

// Whichever parser reads a document, a view of it reads as the value tree of
// the general parser does: kinds, texts, numbers, plain text, errors.
TEST(Document, ReadsAsTheGeneralParserWhicheverParserReadIt) {
  // One text nested exactly kMaxDepth levels and one a level deeper, so parsers that disagree on
  // the limit show up as differing ok() results.
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string cases[] = {
      R"({"a":"x","a":"y","b":[1,"z",true,null,{"k":2,"k":3,"j":[]}],"c":1.5e-7,"d":1e21})",
      R"({"a":[-0.0,-0e1,-0E1,"-0",-10,0],"t":"2024-01-02"})",
      R"({"exp":1700000000.9,"iat":-0,"nbf":9223372036854775808,"big":1e300,"neg":-1e300,"f":12e2})",
      R"({"exp":-9223372036854775808,"iat":12e2,"nbf":"1","u":18446744073709551615})",
      "{\"a\":\"\xff\",\"b\":[\"ok\",\"\xc3\"]}",  // invalid UTF-8: repaired
      R"({"a":"\ud800","b":"\ud83d\ude00"})",      // unpaired surrogate: repaired
      R"({"a":123456789012345678901234567890})",   // beyond 64 bits
      R"({"a":1e400})",                            // beyond the double range
      R"({"a":1} x)",
      R"({"a":})",
      "",
      "[1]",
      deep_ok,
      too_deep,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    // A fresh Document for each case, so no result can come from a text parsed earlier.
    Document doc;
    Status parsed = doc.Parse(text);
    Result<Value> general = Parse(text);
    ASSERT_EQ(parsed.ok(), general.ok());
    if (!general) {
      EXPECT_EQ(parsed.error().message, general.error().message);
      EXPECT_FALSE(doc.root().present());
      continue;
    }
    const View root = doc.root();
    EXPECT_EQ(root.kind(), general->kind());
    EXPECT_EQ(root.PlainText(), general->PlainText());
    // Arrays are compared only as a whole, by kind and plain text; the member checks below need an
    // object.
    if (!general->is_object()) continue;
    for (const auto& [name, member] : general->as_object()) {
      const View got = root.Find(name);
      // The expected value comes from Find, not from the loop's own entry, so that for the
      // repeated "a" both sides are compared on the value lookup picks, "y".
      const Value* want = general->Find(name);
      ASSERT_TRUE(got.present());
      EXPECT_EQ(got.kind(), want->kind());
      EXPECT_STREQ(KindName(got), KindName(*want));
      EXPECT_EQ(got.string(), want->is_string() ? want->as_string() : "");
      EXPECT_EQ(got.PlainText(), want->PlainText());
      int64_t seconds = 0;
      EXPECT_EQ(got.TruncatedInt64(&seconds), want->is_number());
      if (want->is_number()) {
        EXPECT_EQ(seconds, GeneralSeconds(*want)) << name;
      }
    }
    EXPECT_FALSE(root.Find("missing").present());
  }
}

TEST(Document, NumbersBeyondTheDoubleRangeAreJudgedWhereTheyAre) {
  Document doc;
  const std::string text = R"({"ok":[1,2],"far":{"x":[3,-1e400]},"also":2e999})";
  // Without the option the numbers make the parse fail, with the general parser's message.
  ASSERT_EQ(doc.Parse(text).error().message, Parse(text).error().message);
  ASSERT_TRUE(doc.Parse(text, {.out_of_range_as_infinity = true}));
  EXPECT_TRUE(CheckInRange(doc.root().Find("ok")));
  // -1e400 comes before 2e999 in the text, so the check from the root reports the same number as
  // the check on "far", found two levels down.
  EXPECT_EQ(CheckInRange(doc.root().Find("far")).error().message, NumberOutOfRange("-1e400").message);
  EXPECT_EQ(CheckInRange(doc.root()).error().message, NumberOutOfRange("-1e400").message);
  ASSERT_TRUE(doc.Parse(R"({"a":1e300})"));
  EXPECT_TRUE(CheckInRange(doc.root()));
}

TEST(Document, ArraysMembersAndReuse) {
  Document doc;
  const std::string text = R"({"g":["a","",null,3,{"x":1}],"o":{"k":"v"},"s":"t"})";
  ASSERT_TRUE(doc.Parse(text));
  std::vector<Value::Kind> kinds;
  std::vector<std::string> texts;
  EXPECT_TRUE(doc.root().Find("g").ForEachItem([&](View v) {
    kinds.push_back(v.kind());
    // Copied into std::string because the view is only good until the next Parse.
    texts.emplace_back(v.string());
    return true;
  }));
  EXPECT_EQ(kinds, (std::vector<Value::Kind>{Value::Kind::kString, Value::Kind::kString, Value::Kind::kNull,
                                             Value::Kind::kNumber, Value::Kind::kObject}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "", "", ""}));
  int seen = 0;
  // The first call makes seen 1 and goes on, the second makes it 2 and stops, so three of the five
  // items are not visited.
  EXPECT_FALSE(doc.root().Find("g").ForEachItem([&](View) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(doc.root().Find("s").ForEachItem([](View) { return true; }));
  EXPECT_EQ(doc.root().Find("o").Find("k").string(), "v");
  std::vector<std::string> names;
  EXPECT_TRUE(doc.root().ForEachMember([&](std::string_view name, View) {
    names.emplace_back(name);
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"g", "o", "s"}));
  EXPECT_FALSE(doc.root().Find("g").ForEachMember([](std::string_view, View) { return true; }));
  EXPECT_FALSE(doc.root().Find("s").Find("k").present());
  // The same text again keeps the document; other text replaces it, also when
  // the general parser reads it, and a failed parse leaves nothing.
  ASSERT_TRUE(doc.Parse(text));
  EXPECT_EQ(doc.root().Find("s").string(), "t");
  ASSERT_TRUE(doc.Parse("{\"s\":\"\xff\"}"));
  // The invalid byte ff is repaired to U+FFFD, which is these three bytes in UTF-8.
  EXPECT_EQ(doc.root().Find("s").string(), "\xef\xbf\xbd");
  EXPECT_FALSE(doc.Parse("{\"s\":"));
  EXPECT_FALSE(doc.root().present());
  // The first text again, now after a failure, must be readable in full.
  ASSERT_TRUE(doc.Parse(text));
  EXPECT_EQ(doc.root().Find("o").PlainText(), "map[k:v]");
}

}  // namespace
}  // namespace zorvik::json
