#include "platform/json/members.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zorvik::json {
namespace {

Error WrongType(const Value& v, std::string_view name, std::string_view want) {
  return Errorf("%s %s %s", KindName(v), name, want);
}

// One document read both ways: which member each reader finds, null as
// absent, and the owner's wording for a wrong type.
TEST(MemberReaderTest, StrictAndLenientLookups) {
  Result<Value> doc = Parse(R"({"Name":"folded","name":"first","name":"last","Up":"only-folded",
                                "nil":null,"NIL":"hidden-by-null","num":5,"ÉTÉ":"accent"})");
  ASSERT_TRUE(doc) << doc.error().message;
  struct Case {
    std::string name;
    std::string strict, lenient;  // the text read; "-" when nothing is found
    std::string strict_error = "", lenient_error = "";
  } cases[] = {
      {"name", "last", "last"},        // exact beats folded; the last repeat wins
      {"up", "-", "only-folded"},      // found only by folding
      {"nil", "-", "-"},               // an exact null is absent, and hides the folded member
      {"Nil", "-", "hidden-by-null"},  // the folded match is the last one
      {"missing", "-", "-"},           //
      {"num", "", "", "number num string", "number num string"},
      {"été", "-", "accent"},  // Unicode simple folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lenient : {false, true}) {
      MemberReader r = lenient ? MemberReader::Lenient(*doc, WrongType) : MemberReader::Strict(*doc, WrongType);
      const std::string& want = lenient ? c.lenient : c.strict;
      const std::string& want_error = lenient ? c.lenient_error : c.strict_error;
      std::string out = "-";
      Status s = r.ReadText(c.name, &out);
      if (!want_error.empty()) {
        ASSERT_FALSE(s) << lenient;
        EXPECT_EQ(s.error().message, want_error);
        EXPECT_EQ(out, "-");
        ASSERT_NE(r.Find(c.name), nullptr);
        continue;
      }
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(out, want) << lenient;
      EXPECT_EQ(r.Find(c.name) != nullptr, want != "-") << lenient;
    }
  }
}

TEST(MemberReaderTest, NonObjectsHaveNoMembers) {
  for (const char* text : {"null", "[\"name\"]", "\"name\"", "1"}) {
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v);
    std::string out = "kept";
    EXPECT_TRUE(MemberReader::Lenient(*v, WrongType).ReadText("name", &out));
    EXPECT_TRUE(MemberReader::Strict(*v, WrongType).ReadText("name", &out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace zorvik::json
