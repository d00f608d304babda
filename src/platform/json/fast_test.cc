#include "platform/json/fast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::json {
namespace {

// The fast path must never accept a document the general parser reads
// differently: where it parses, lookups and numbers agree with Value; where
// the general parser repairs or refuses, the fast one refuses.
TEST(FastDocument, AgreesWithTheGeneralParserOrRefuses) {
  struct Case {
    std::string doc;
    bool fast_parses;
  } cases[] = {
      {R"({"a":"x","a":"y","b":[1,"z"]})", true},
      {R"({"exp":1700000000.9,"iat":-0,"nbf":9223372036854775808,"big":1e300,"neg":-1e300})", true},
      {R"({"exp":-9223372036854775808,"iat":12e2,"nbf":"1"})", true},
      {"{\"a\":\"\xff\"}", false},   // invalid UTF-8: the general parser repairs it
      {R"({"a":"\ud800"})", false},  // unpaired surrogate: repaired there too
      {R"({"a":1e400})", false},     // out of range: refused by both
      {R"({"a":1} x)", false},       // trailing text
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    FastDocument doc;
    ASSERT_EQ(doc.Parse(c.doc), c.fast_parses);
    if (!c.fast_parses) {
      // Refused documents are left to the general parser entirely.
      EXPECT_FALSE(doc.root().present());
      continue;
    }
    Result<Value> general = Parse(c.doc);
    ASSERT_TRUE(general);
    for (const auto& [name, value] : general->as_object()) {
      FastValue fast = doc.root().Find(name);
      const Value* want = general->Find(name);
      ASSERT_TRUE(fast.present());
      EXPECT_EQ(fast.kind(), want->kind());
      if (want->is_string()) {
        EXPECT_EQ(fast.string(), want->as_string());
      }
      if (want->is_number()) {
        int64_t got = 0;
        ASSERT_TRUE(fast.TruncatedInt64(&got));
        // The general reading: the literal when it is an int64, else the double truncated.
        int64_t expected = 0;
        try {
          size_t used = 0;
          long long v = std::stoll(want->number_literal(), &used);
          if (used != want->number_literal().size()) throw std::invalid_argument("fraction");
          expected = v;
        } catch (const std::exception&) {
          double d = want->as_double();
          expected = d >= 9223372036854775808.0   ? INT64_MAX
                     : d < -9223372036854775808.0 ? INT64_MIN
                                                  : static_cast<int64_t>(d);
        }
        EXPECT_EQ(got, expected) << name;
      }
    }
    EXPECT_FALSE(doc.root().Find("missing").present());
  }
}

TEST(FastDocument, ArraysAndNesting) {
  FastDocument doc;
  ASSERT_TRUE(doc.Parse(R"({"g":["a","",null,3,{"x":1}],"o":{"k":"v"},"s":"t"})"));
  std::vector<Value::Kind> kinds;
  std::vector<std::string> texts;
  EXPECT_TRUE(doc.root().Find("g").ForEachItem([&](FastValue v) {
    kinds.push_back(v.kind());
    texts.emplace_back(v.string());
    return true;
  }));
  EXPECT_EQ(kinds, (std::vector<Value::Kind>{Value::Kind::kString, Value::Kind::kString, Value::Kind::kNull,
                                             Value::Kind::kNumber, Value::Kind::kObject}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "", "", ""}));
  int seen = 0;
  EXPECT_FALSE(doc.root().Find("g").ForEachItem([&](FastValue) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(doc.root().Find("s").ForEachItem([](FastValue) { return true; }));
  EXPECT_EQ(doc.root().Find("o").Find("k").string(), "v");
  std::vector<std::string> names;
  EXPECT_TRUE(doc.root().ForEachMember([&](std::string_view name, FastValue) {
    names.emplace_back(name);
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"g", "o", "s"}));
  EXPECT_FALSE(doc.root().Find("g").ForEachMember([](std::string_view, FastValue) { return true; }));
  EXPECT_FALSE(doc.root().Find("s").Find("k").present());
  // The same text again keeps the document; other text replaces it.
  ASSERT_TRUE(doc.Parse(R"({"g":["a","",null,3,{"x":1}],"o":{"k":"v"},"s":"t"})"));
  EXPECT_EQ(doc.root().Find("s").string(), "t");
  EXPECT_FALSE(doc.Parse("{\"s\":\"\xff\"}"));
  EXPECT_FALSE(doc.root().present());
  ASSERT_TRUE(doc.Parse("[1]"));
  EXPECT_TRUE(doc.root().is_array());
  EXPECT_FALSE(doc.root().Find("g").present());
}

}  // namespace
}  // namespace zorvik::json
