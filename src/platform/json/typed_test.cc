/*
 * Tests the decoder and the time check against tables of inputs. A small set of specs covers every
 * field kind, and DecodeDoc runs one document through it and copies the captured texts out.
 * Accepted documents are compared by those texts, rejected ones by their exact error message. A
 * further test covers how long views last and what happens after a large document.
 */
#include "platform/json/typed.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::json {
namespace {

// A small document shape that uses every field kind.
const FieldSpec kItemFields[] = {{"id", FieldKind::kString}, {"flag", FieldKind::kBool}};
// Neither item field has a capture slot, so the contents of list items are checked but not
// returned.
const StructSpec kItem{"pkg.Item", kItemFields};
// Only "text" is captured, into slot 1; slot 0 belongs to "name" in the outer record, so both
// levels write to one span.
const FieldSpec kInnerFields[] = {
    {"text", FieldKind::kString, nullptr, 1},  {"count", FieldKind::kInt64},      {"when", FieldKind::kTime},
    {"list", FieldKind::kStringList},          {"labels", FieldKind::kStringMap}, {"extra", FieldKind::kStringListMap},
    {"items", FieldKind::kStructList, &kItem}, {"raw", FieldKind::kAny},
};
const StructSpec kInner{"pkg.Inner", kInnerFields};
const FieldSpec kDocFields[] = {
    {"name", FieldKind::kString, nullptr, 0},
    {"inner", FieldKind::kStruct, &kInner},
    {"on", FieldKind::kBool},
};
// The "pkg." prefix shows up when the whole document has the wrong type, but field paths start
// with plain "Doc".
const StructSpec kDoc{"pkg.Doc", kDocFields};

// Holds copies, not views, so a result stays usable after the decoder has gone on to another
// document.
struct Decoded {
  Status status;
  std::string name, text;
};

Decoded DecodeDoc(TypedDecoder& d, std::string_view doc) {
  // The slots start out empty, so an empty text in a result means either that nothing was captured
  // or that the captured string was empty.
  std::string_view slots[2];
  Decoded out{d.Decode(doc, kDoc, slots), "", ""};
  out.name = std::string(slots[0]);
  out.text = std::string(slots[1]);
  return out;
}

// Besides plain matches, the table pins the rules for repeats. {"Name":"a","name":"b","NAME":"c"}
// gives "c", because all three resolve to the same field and are written in document order; a
// repeated "inner" without "text" leaves the "a" found earlier.
TEST(TypedDecoderTest, AcceptsLenientlyMatchedDocuments) {
  TypedDecoder d;
  struct Case {
    std::string doc, name, text;
  } cases[] = {
      {R"({"name":"n","inner":{"text":"t"}})", "n", "t"},
      {"null", "", ""},
      {" {} \n", "", ""},
      {R"({"NAME":"n"})", "n", ""},                        // case-insensitive
      {R"({"Name":"a","name":"b","NAME":"c"})", "c", ""},  // the last one wins, exact or not
      {R"({"name":"a","name":null})", "a", ""},            // null leaves it
      {R"({"inner":{"text":"a"},"inner":{}})", "", "a"},   // a later object merges
      {R"({"ſtuff":1,"unknown":[{"x":[1,"y",null]}],"name":"\u00e9\"<"})", "é\"<", ""},
      {R"({"inner":{"count":-9223372036854775808,"when":"2024-02-29T23:59:59.123+05:30","list":["a",null],
           "labels":{"k":"v","n":null},"extra":{"k":["a",null],"n":null},"items":[{"id":"x","flag":true},null],
           "raw":{"any":[1,2,{}]}},"on":false})",
       "", ""},
      {R"({"inner":{"when":"2023-01-01T00:00:00Z"}})", "", ""},
      {R"({"inner":{"count":null,"when":null,"list":null,"labels":null,"extra":null,"items":null}})", "", ""},
  };
  // One decoder serves all the cases, so this also shows that nothing from one document leaks into
  // the next.
  for (const Case& c : cases) {
    Decoded r = DecodeDoc(d, c.doc);
    ASSERT_TRUE(r.status.ok()) << c.doc << ": " << r.status.error().message;
    EXPECT_EQ(r.name, c.name) << c.doc;
    EXPECT_EQ(r.text, c.text) << c.doc;
  }
}

// The messages are compared in full, so any change of wording in the decoder or the plain parser
// shows up here. Paths use the name from the spec, not the document's spelling: "NAME" is reported
// as Doc.name. Map keys and list positions do not appear, so a bad value under "labels" is
// reported at Doc.inner.labels.
TEST(TypedDecoderTest, RejectsWrongTypesAndMalformedDocuments) {
  TypedDecoder d;
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"name":"a"}{})", "invalid character '{' after top-level value"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"[1]", "json: cannot unmarshal array into Go value of type pkg.Doc"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type pkg.Doc"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Doc.name of type string"},
      {R"({"NAME":true})", "json: cannot unmarshal bool into Go struct field Doc.name of type string"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go struct field Doc.inner of type pkg.Inner"},
      {R"({"inner":{"text":[]}})", "json: cannot unmarshal array into Go struct field Doc.inner.text of type string"},
      {R"({"inner":{"count":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Doc.inner.count of type int64"},
      {R"({"inner":{"count":1e2}})",
       "json: cannot unmarshal number 100.0 into Go struct field Doc.inner.count of type int64"},
      {R"({"inner":{"count":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Doc.inner.count of type int64"},
      {R"({"inner":{"count":"1"}})",
       "json: cannot unmarshal string into Go struct field Doc.inner.count of type int64"},
      {R"({"inner":{"when":"2023-02-29T00:00:00Z"}})",
       "json: invalid time \"2023-02-29T00:00:00Z\" in Go struct field Doc.inner.when of type RFC 3339 time"},
      {R"({"inner":{"when":5}})",
       "json: cannot unmarshal number into Go struct field Doc.inner.when of type RFC 3339 time"},
      {R"({"inner":{"list":"a"}})",
       "json: cannot unmarshal string into Go struct field Doc.inner.list of type []string"},
      {R"({"inner":{"list":["a",1]}})",
       "json: cannot unmarshal number into Go struct field Doc.inner.list of type string"},
      {R"({"inner":{"labels":{"k":1}}})",
       "json: cannot unmarshal number into Go struct field Doc.inner.labels of type string"},
      {R"({"inner":{"extra":{"k":"v"}}})",
       "json: cannot unmarshal string into Go struct field Doc.inner.extra of type []string"},
      {R"({"inner":{"extra":{"k":[true]}}})",
       "json: cannot unmarshal bool into Go struct field Doc.inner.extra of type string"},
      {R"({"inner":{"items":{}}})",
       "json: cannot unmarshal object into Go struct field Doc.inner.items of type []pkg.Item"},
      {R"({"inner":{"items":[1]}})",
       "json: cannot unmarshal number into Go struct field Doc.inner.items of type pkg.Item"},
      {R"({"inner":{"items":[{"flag":"yes"}]}})",
       "json: cannot unmarshal string into Go struct field Doc.inner.items.flag of type bool"},
      {R"({"on":0})", "json: cannot unmarshal number into Go struct field Doc.on of type bool"},
      // Faults the plain parser tolerates are reported in the fast parser's words.
      {"{\"name\":\"\xff\"}", "invalid JSON: The input is not valid UTF-8"},
  };
  // The decoder is shared here too, and must go on working after each failed document.
  for (const Case& c : cases) {
    Decoded r = DecodeDoc(d, c.doc);
    ASSERT_FALSE(r.status.ok()) << c.doc;
    EXPECT_EQ(r.status.error().message, c.want) << c.doc;
  }
}

// The 300000 characters push the document past the parser's 256 KiB (262144 bytes) retain limit.
// The short document after it therefore makes the decoder drop its parser and buffer and start
// with fresh ones.
TEST(TypedDecoderTest, ViewsStayValidUntilNextDecodeAndLargeDocumentsWork) {
  TypedDecoder d;
  std::string big = R"({"name":")" + std::string(300000, 'x') + R"("})";
  std::string_view slots[2];
  ASSERT_TRUE(d.Decode(big, kDoc, slots).ok());
  EXPECT_EQ(slots[0].size(), 300000u);
  big.assign(big.size(), ' ');  // the views do not point into the input
  EXPECT_EQ(slots[0], std::string(300000, 'x'));
  // A second array is needed because the next Decode ends the life of the views in slots; they
  // must not be read after it.
  std::string_view again[2];
  ASSERT_TRUE(d.Decode(R"({"name":"short"})", kDoc, again).ok());
  EXPECT_EQ(again[0], "short");
}

// The accepted set includes a comma before the fraction, the widest offset (+23:59) and 29
// February in 2000, a leap year through the rule of 400.
TEST(IsRFC3339Test, ChecksFormAndRanges) {
  for (const char* ok : {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05-07:00",
                         "2000-02-29T00:00:00+23:59", "1999-12-31T23:59:59,5Z"}) {
    EXPECT_TRUE(IsRFC3339(ok)) << ok;
  }
  // Each entry breaks one thing, such as a missing zone, a point without digits, a lower-case z,
  // an offset without its colon or text after the zone. Second 60 is refused as well, so leap
  // seconds do not pass.
  for (const char* bad :
       {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z", "1900-02-29T00:00:00Z",
        "2006-01-02T24:00:00Z", "2006-01-02T15:04:60Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05z",
        "2006-01-02T15:04:05+24:00", "2006-01-02T15:04:05+0700", "2006-01-02T15:04:05Zx"}) {
    EXPECT_FALSE(IsRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvik::json
