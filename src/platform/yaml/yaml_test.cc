#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

namespace zorvik::yaml {
namespace {

TEST(YamlParseTest, MappingsKeepRepeatedKeysInFileOrder) {
  auto doc = Parse("a: 1\nb: {x: 1}\na: \"2\"\nb:\n  y: 2\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  ASSERT_TRUE(doc->is_mapping());
  ASSERT_EQ(doc->entries.size(), 4u);
  const char* keys[] = {"a", "b", "a", "b"};
  const int lines[] = {1, 2, 3, 5};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc->entries[i].key.text, keys[i]);
    EXPECT_EQ(doc->entries[i].value.line, lines[i]);
  }
  EXPECT_EQ(doc->entries[0].value.tag, "!!int");
  EXPECT_EQ(doc->entries[2].value.tag, "!!str");
  EXPECT_EQ(doc->entries[2].value.text, "2");
  EXPECT_EQ(doc->entries[3].value.entries.at(0).key.text, "y");
}

TEST(YamlParseTest, ScalarTagsAndNulls) {
  struct Case {
    const char* value;
    Node::Kind kind;
    const char* tag;
    const char* text;
  };
  const Case cases[] = {
      {"", Node::Kind::kNull, "!!null", ""},
      {"~", Node::Kind::kNull, "!!null", ""},
      {"NULL", Node::Kind::kNull, "!!null", ""},
      {"!!null", Node::Kind::kNull, "!!null", ""},
      {"\"null\"", Node::Kind::kScalar, "!!str", "null"},
      {"yes", Node::Kind::kScalar, "!!bool", "yes"},
      {"0x1F", Node::Kind::kScalar, "!!int", "0x1F"},
      {"-12", Node::Kind::kScalar, "!!int", "-12"},
      {"017", Node::Kind::kScalar, "!!str", "017"},
      {"1_000", Node::Kind::kScalar, "!!str", "1_000"},
      {"1.5e3", Node::Kind::kScalar, "!!float", "1.5e3"},
      {"-.inf", Node::Kind::kScalar, "!!float", "-.inf"},
      {"'x'", Node::Kind::kScalar, "!!str", "x"},
      {"!!str 5", Node::Kind::kScalar, "!!str", "5"},
      {"!!int \"5\"", Node::Kind::kScalar, "!!int", "5"},
      {"!custom v", Node::Kind::kScalar, "!custom", "v"},
      {"[1]", Node::Kind::kSequence, "!!seq", ""},
      {"{}", Node::Kind::kMapping, "!!map", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto doc = Parse(std::string("v: ") + tc.value + "\n");
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    const Node& v = doc->entries.at(0).value;
    EXPECT_EQ(v.kind, tc.kind);
    EXPECT_EQ(v.tag, tc.tag);
    EXPECT_EQ(v.text, tc.text);
  }
}

TEST(YamlParseTest, EmptyDocumentsAreNull) {
  for (const char* text : {"", "# only a comment\n", "---\n", "---\n...\n"}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    EXPECT_TRUE(doc->is_null()) << text;
  }
}

TEST(YamlParseTest, MalformedYamlGivesThePosition) {
  auto doc = Parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message, "yaml: line 3, column 1: end of sequence flow not found");
}

TEST(YamlParseTest, NestedAliasesCannotExpandWithoutBound) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) text += ", " + prev;
    text += "]\n";
  }
  auto doc = Parse(text);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message, "yaml: document too large: more than 10000 nodes after alias expansion");
}

TEST(YamlParseTest, SelfReferencingAliasesAndDeepNestingFailWithoutCrashing) {
  const std::string too_deep = "yaml: document too deep: more than 100 levels of nesting after alias expansion";
  struct Case {
    std::string text;
    std::string want;  // empty: parses
  };
  const Case cases[] = {
      {"&a [*a]", too_deep},
      {"&a {x: *a}", too_deep},
      {"&a {*a : 1}", too_deep},
      {"a: &b\n  c: [1, *b]\n", too_deep},
      {std::string(100, '[') + std::string(100, ']'), ""},
      {std::string(101, '[') + std::string(101, ']'), too_deep},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 20));
    auto doc = Parse(tc.text);
    if (tc.want.empty()) {
      EXPECT_TRUE(doc.ok()) << doc.error().message;
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().message, tc.want);
    }
  }
}

TEST(YamlErrorsTest, TypeErrorShortensLongTextsOnCharacterBoundaries) {
  Node n;
  n.kind = Node::Kind::kScalar;
  n.tag = "!!str";
  n.line = 4;
  n.text = "abcdef\xc3\xa9xyz";  // 'é' straddles the cut
  EXPECT_EQ(TypeError(n, "uint32"), "line 4: cannot unmarshal !!str `abcdef...` into uint32");
  EXPECT_EQ(UnmarshalErrors({"line 1: a", "line 2: b"}).message, "yaml: unmarshal errors:\n  line 1: a\n  line 2: b");
}

}  // namespace
}  // namespace zorvik::yaml
