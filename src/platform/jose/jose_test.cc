/*
 * Checks JOSE parsing and verification against keys and tokens that a helper makes in one batch,
 * then against malformed text written by hand. The suite's setup sends one JSON request and keeps
 * the answer in a static value, from which the fixture's tests pick keys by name and tokens by
 * position. Those positions follow the request: thirteen tokens in the order of kAlgCases, four
 * single cases, then eight about "crit" and "b64". Adding or moving a token therefore shifts the
 * offsets that the tests compute.
 */
#include "platform/jose/jose.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "test/support/jose_helper.h"

namespace zorvik::jose {
namespace {

// `key` is a name from the "keys" object of the setup request, and an entry's position in
// kAlgCases is also the index of its token.
struct AlgCase {
  const char* alg;
  const char* key;
};
// Every algorithm, each with a key of the fitting type.
const AlgCase kAlgCases[] = {
    {"RS256", "rsa"}, {"RS384", "rsa"},  {"RS512", "rsa"},  {"PS256", "rsa"},  {"PS384", "rsa"},
    {"PS512", "rsa"}, {"ES256", "p256"}, {"ES384", "p384"}, {"ES512", "p521"}, {"EdDSA", "ed"},
    {"HS256", "oct"}, {"HS384", "oct"},  {"HS512", "oct"},
};

// Keys and tokens made once by the independent implementation.
class JoseInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string req = R"({"keys":{"rsa":{"kty":"RSA","cert":true},"rsa2":{"kty":"RSA"},
        "p256":{"kty":"EC","crv":"P-256","cert":true},"p384":{"kty":"EC","crv":"P-384"},
        "p521":{"kty":"EC","crv":"P-521"},"ed":{"kty":"OKP","cert":true},"oct":{"kty":"oct","size":64}},
        "tokens":[)";
    // The first round appends {"key":"rsa","alg":"RS256","payload":{"sub":"RS256"}} and a comma.
    // Ending in a comma is fine because the literal after the loop goes on with another token and
    // closes the array.
    for (const AlgCase& c : kAlgCases) {
      req +=
          std::string(R"({"key":")") + c.key + R"(","alg":")" + c.alg + R"(","payload":{"sub":")" + c.alg + R"("}},)";
    }
    // After the per-algorithm tokens: an unencoded payload (RFC 7797), a JSON
    // serialization, a token with an unknown critical header, typed header
    // members, then "crit" and "b64" as the signature check judges them.
    req += R"({"key":"rsa","alg":"RS256","unencoded":true,"raw_payload":"hello$world"},
              {"key":"p256","alg":"ES256","json":true,"payload":{"sub":"json"}},
              {"key":"rsa","alg":"RS256","headers":{"crit":["exp"],"exp":1},"payload":{"sub":"crit"}},
              {"key":"rsa","alg":"RS256","headers":{"kid":"k1","nonce":"n"},"payload":{"sub":"hdr"}},
              {"key":"rsa","alg":"RS256","b64_false_signs_bytes":true,"raw_payload":"hello$world"},
              {"key":"rsa","alg":"RS256","b64_false_signs_bytes":true,"headers":{"crit":null},"payload":{}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"crit":null},"payload":{"sub":"c"}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"crit":"b64"},"payload":{"sub":"c"}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"crit":["b64",5]},"payload":{"sub":"c"}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"crit":["b64"],"b64":"false"},"payload":{"sub":"c"}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"b64":0},"payload":{"sub":"c"}},
              {"key":"rsa","alg":"RS256","manual":true,"headers":{"b64":null},"payload":{"sub":"c"}}]})";
    out_ = new json::Value(testing::RunJoseHelper(req));
  }
  static void TearDownTestSuite() { delete out_; }

  static JsonWebKey PublicKey(std::string_view name) {
    auto k = ParseJsonWebKey(testing::Text(*out_, "public_text", name));
    EXPECT_TRUE(k.ok()) << name << ": " << (k ? "" : k.error().message);
    return *k;
  }
  static std::string Token(size_t i) { return testing::Token(*out_, i); }

  // Static because GoogleTest builds a new fixture object for each test, while one helper run has
  // to serve them all.
  static json::Value* out_;
};
json::Value* JoseInterop::out_ = nullptr;

TEST_F(JoseInterop, EveryAlgorithmVerifiesWithItsKeyOnly) {
  const size_t n = std::size(kAlgCases);
  for (size_t i = 0; i < n; ++i) {
    const AlgCase& c = kAlgCases[i];
    SCOPED_TRACE(c.alg);
    auto jws = ParseSigned(Token(i));
    ASSERT_TRUE(jws.ok()) << jws.error().message;
    ASSERT_EQ(jws->signatures().size(), 1u);
    EXPECT_EQ(jws->signatures()[0].header.alg, c.alg);
    auto payload = VerifyWithKey(*jws, 0, PublicKey(c.key));
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_EQ(*payload, std::string(R"({"sub":")") + c.alg + "\"}");

    // Another key of the same type, and keys of other types, do not verify.
    for (const char* other : {"rsa2", "p256", "p384", "p521", "ed"}) {
      // "rsa" and "oct" are not in the list, so RSA and HMAC tokens are tried with all five keys.
      // An ES256 token skips its own key and is tried with four, two of them EC keys on other
      // curves.
      if (std::string_view(other) == c.key) continue;
      EXPECT_FALSE(VerifyWithKey(*jws, 0, PublicKey(other)).ok()) << other;
    }

    // A flipped bit in the signature fails.
    std::string tok = Token(i);
    // The signature follows the last dot. The bit is flipped in the decoded bytes and the result
    // encoded again, so the text stays valid base64url and the refusal has to come from the
    // signature check, not the parser.
    size_t last = tok.rfind('.');
    auto sig = Base64UrlDecode(tok.substr(last + 1));
    ASSERT_TRUE(sig.ok());
    (*sig)[sig->size() / 2] ^= 0x01;
    auto bad = ParseSigned(tok.substr(0, last + 1) + Base64UrlEncode(*sig));
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE(VerifyWithKey(*bad, 0, PublicKey(c.key)).ok());
  }
}

TEST_F(JoseInterop, PrivateKeysDoNotVerify) {
  // Entries 0 to 9 are RS, PS, ES and EdDSA; 10 to 12 are HMAC, whose shared key has no public
  // half. An asymmetric algorithm added to the table must go before those and raise this bound.
  for (size_t i = 0; i < 10; ++i) {  // the asymmetric algorithms
    auto key = ParseJsonWebKey(testing::Text(*out_, "private_text", kAlgCases[i].key));
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_TRUE(key->is_private());
    auto jws = ParseSigned(Token(i));
    ASSERT_TRUE(jws.ok());
    // This is the private form of the key the token was made with, so the private material is the
    // reason for the refusal.
    EXPECT_FALSE(VerifyWithKey(*jws, 0, *key).ok()) << kAlgCases[i].alg;
  }
}

TEST_F(JoseInterop, UnencodedJsonAndCriticalHeaders) {
  const size_t base = std::size(kAlgCases);
  // A compact payload segment is base64url even with "b64" false: the raw
  // text in its place parses, for the caller to judge, but never verifies.
  auto unencoded = ParseSigned(Token(base));
  ASSERT_TRUE(unencoded.ok()) << unencoded.error().message;
  EXPECT_FALSE(unencoded->signatures()[0].header.b64);
  // The '$' in hello$world is outside the base64url alphabet, so the segment cannot be decoded;
  // parsing records that instead of failing.
  EXPECT_FALSE(unencoded->payload_decoded());
  EXPECT_FALSE(VerifyWithKey(*unencoded, 0, PublicKey("rsa")).ok());

  auto js = ParseSigned(Token(base + 1));
  ASSERT_TRUE(js.ok()) << js.error().message;
  EXPECT_TRUE(VerifyWithKey(*js, 0, PublicKey("p256")).ok());

  auto crit = ParseSigned(Token(base + 2));
  ASSERT_TRUE(crit.ok());
  auto r = VerifyWithKey(*crit, 0, PublicKey("rsa"));
  ASSERT_FALSE(r.ok());
  // A wrong signature would fail too, so the message is checked to show that the name "exp" in
  // "crit" was the cause.
  EXPECT_NE(r.error().message.find("critical"), std::string::npos);

  auto hdr = ParseSigned(Token(base + 3));
  ASSERT_TRUE(hdr.ok());
  EXPECT_EQ(hdr->signatures()[0].header.kid, "k1");
  EXPECT_EQ(hdr->signatures()[0].header.nonce, "n");
}

// "crit" and "b64" parse whatever their type; the signature check judges
// them: "crit" must list only "b64" (null lists nothing), "b64" false needs
// "crit" to list it and signs the decoded payload bytes, and a "b64" that is
// not the boolean false leaves the payload encoded.
TEST_F(JoseInterop, CritAndB64JudgedByTheSignatureCheck) {
  // Skips the algorithm tokens and the four of the test above: 13 + 4 = 17, so `cases` stands for
  // tokens 17 to 24 and must keep the request's order.
  const size_t base = std::size(kAlgCases) + 4;
  struct Case {
    const char* name;
    bool b64;
    bool verifies;
    const char* payload;
  } cases[] = {
      {"b64 false signs the payload bytes", false, true, "hello$world"},
      {"b64 false, crit null", false, false, "{}"},
      {"crit null", true, true, R"({"sub":"c"})"},
      {"crit a text", true, false, R"({"sub":"c"})"},
      {"crit lists a number", true, false, R"({"sub":"c"})"},
      {"b64 the text false", true, true, R"({"sub":"c"})"},
      {"b64 zero", true, true, R"({"sub":"c"})"},
      {"b64 null", true, true, R"({"sub":"c"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto jws = ParseSigned(Token(base + i));
    ASSERT_TRUE(jws.ok()) << jws.error().message;
    EXPECT_EQ(jws->signatures()[0].header.b64, c.b64);
    EXPECT_EQ(jws->payload(), c.payload);
    auto p = VerifyWithKey(*jws, 0, PublicKey("rsa"));
    ASSERT_EQ(p.ok(), c.verifies) << (p ? "verified" : p.error().message);
    if (p) {
      EXPECT_EQ(*p, c.payload);
    }
  }
}

TEST_F(JoseInterop, WhitespaceIsRemovedBeforeParsing) {
  std::string tok = Token(0);
  // The breaks fall inside the token, after its tenth character. The signature covers the text
  // without them, so the white space must be gone from the signing input too, not just skipped
  // while decoding.
  std::string spaced = " \n" + tok.substr(0, 10) + "\r\n\t" + tok.substr(10) + " ";
  auto jws = ParseSigned(spaced);
  ASSERT_TRUE(jws.ok()) << jws.error().message;
  EXPECT_TRUE(VerifyWithKey(*jws, 0, PublicKey("rsa")).ok());
}

TEST_F(JoseInterop, KeySetKeepsOrderAndMembers) {
  std::string set = R"({"keys":[)" + testing::Text(*out_, "public_text", "ed") + "," +
                    testing::Text(*out_, "public_text", "rsa") + "," + testing::Text(*out_, "private_text", "p384") +
                    "," + testing::Text(*out_, "public_text", "oct") + "]}";
  auto ks = ParseJsonWebKeySet(set);
  ASSERT_TRUE(ks.ok()) << ks.error().message;
  ASSERT_EQ(ks->keys.size(), 4u);
  EXPECT_EQ(ks->keys[0].type(), KeyType::kOKP);
  EXPECT_EQ(ks->keys[1].type(), KeyType::kRSA);
  EXPECT_EQ(ks->keys[2].type(), KeyType::kEC);
  EXPECT_TRUE(ks->keys[2].is_private());
  EXPECT_EQ(ks->keys[3].type(), KeyType::kOct);
}

TEST_F(JoseInterop, SameKeyComparesMaterialAndMembers) {
  // Each key parsed twice from its text is the same key; any two different
  // ones are not, nor is one that differs only in "kid".
  std::vector<std::string> texts;
  for (const char* name : {"rsa", "rsa2", "p256", "p384", "ed", "oct"}) {
    texts.push_back(testing::Text(*out_, "public_text", name));
  }
  texts.push_back(testing::Text(*out_, "private_text", "rsa"));
  // Dropping the opening brace lets a "kid" go in front of the members of texts[0]. This needs a
  // key without a "kid" of its own, since a second one would be a repeated member.
  texts.push_back(R"({"kid":"other",)" + texts[0].substr(1));
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      // Both texts are parsed anew even when i equals j, so SameKey cannot pass by comparing
      // shared pointers. Each pair is also tried in both orders.
      auto a = ParseJsonWebKey(texts[i]);
      auto b = ParseJsonWebKey(texts[j]);
      ASSERT_TRUE(a.ok() && b.ok()) << i << " " << j;
      EXPECT_EQ(SameKey(*a, *b), i == j) << i << " " << j;
    }
  }
}

// Replaces `from` by `to` once in a JWK text (test helper for broken keys).
std::string Edit(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  // Returns a marker instead of the unchanged key. The loop over the cases asserts that no marker
  // is present, so a change in the helper's spacing shows up as a failed edit and not as a key
  // refused for the wrong reason.
  if (at == std::string::npos) return "<no " + std::string(from) + ">";
  return s.replace(at, from.size(), to);
}

TEST_F(JoseInterop, BrokenKeysFailTheWholeSet) {
  const std::string rsa = testing::Text(*out_, "public_text", "rsa");
  const std::string rsa2 = testing::Text(*out_, "public_text", "rsa2");
  const std::string p256 = testing::Text(*out_, "public_text", "p256");
  const std::string ed = testing::Text(*out_, "public_text", "ed");
  auto x5c_of = [](const std::string& jwk) {
    size_t a = jwk.find("\"x5c\"");
    return jwk.substr(a, jwk.find(']', a) - a + 1);
  };
  // Pull the EC x coordinate out, to build a point off the curve.
  auto member = [](const std::string& jwk, std::string_view name) {
    // The 5 counts the characters around the name: its two quotes, the colon, the blank and the
    // value's opening quote. For "y" the value starts 6 characters on. Including the closing quote
    // in the search keeps "x5t" from matching "x5t#S256".
    size_t a = jwk.find("\"" + std::string(name) + "\": \"") + name.size() + 5;
    return jwk.substr(a, jwk.find('"', a) - a);
  };
  std::string y = member(p256, "y");
  std::string y_off = y;
  // One x has at most two y on the curve, y and p - y, which differ in parity because p is odd.
  // Changing the sixth character leaves the length and the lowest bits alone, so the new y is
  // neither of them.
  y_off[5] = y_off[5] == 'A' ? 'B' : 'A';

  // AQAB is the bytes 01 00 01, or 65537, and AQAC is 65538, hence the even exponent. Cutting four
  // characters from a 32-byte coordinate leaves 29 bytes. An "x5t" of AAAA is three bytes, where a
  // SHA-1 thumbprint has 20.
  struct Case {
    const char* name;
    std::string jwk;
  } cases[] = {
      {"unknown kty", Edit(rsa2, R"("kty": "RSA")", R"("kty": "DSA")")},
      {"OKP X25519", Edit(ed, R"("crv": "Ed25519")", R"("crv": "X25519")")},
      {"EC secp256k1", Edit(p256, R"("crv": "P-256")", R"("crv": "secp256k1")")},
      {"kty upper-case member name", Edit(rsa2, R"("kty")", R"("KTY")")},
      {"duplicate member", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAB", "e": "AQAB")")},
      {"missing n", Edit(rsa2, R"("n")", R"("nn")")},
      {"padded e", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAB==")")},
      {"standard alphabet", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQ+/")")},
      {"even exponent", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAC")")},
      {"e a number", Edit(rsa2, R"("e": "AQAB")", R"("e": 65537)")},
      {"kid not a string", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAB", "kid": 7)")},
      {"partial CRT", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAB", "d": "AQAB", "p": "AQAB")")},
      {"EC short x", Edit(p256, member(p256, "x"), member(p256, "x").substr(4))},
      {"EC point off the curve", Edit(p256, y, y_off)},
      {"Ed25519 short x", Edit(ed, member(ed, "x"), member(ed, "x").substr(4))},
      {"oct without k", R"({"kty":"oct"})"},
      {"x5c of another key", Edit(rsa2, R"("e": "AQAB")", R"("e": "AQAB", )" + x5c_of(rsa))},
      {"x5c not base64", Edit(rsa, x5c_of(rsa), R"("x5c": ["%%%"])")},
      {"x5c not a certificate", Edit(rsa, x5c_of(rsa), R"("x5c": ["AAAA"])")},
      {"x5t wrong length", Edit(rsa, member(rsa, "x5t"), "AAAA")},
      {"x5t mismatch", Edit(rsa, member(rsa, "x5t"), "AAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {"x5t#S256 mismatch", Edit(rsa, member(rsa, "x5t#S256"), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.jwk.find("<no "), std::string::npos) << c.jwk;
    EXPECT_FALSE(ParseJsonWebKey(c.jwk).ok()) << c.jwk;
    // The broken key follows a good one, so a parser that kept the keys read so far would be
    // noticed.
    std::string set = R"({"keys":[)" + rsa + "," + c.jwk + "]}";
    auto ks = ParseJsonWebKeySet(set);
    EXPECT_FALSE(ks.ok()) << set;
  }
  // The unbroken originals parse, certificates and thumbprints included.
  for (const std::string& k : {rsa, rsa2, p256, ed}) EXPECT_TRUE(ParseJsonWebKey(k).ok()) << k;
}

TEST(JwkSet, Shapes) {
  EXPECT_TRUE(ParseJsonWebKeySet("{}")->keys.empty());
  EXPECT_TRUE(ParseJsonWebKeySet(R"({"keys":[]})")->keys.empty());
  for (const char* bad :
       {R"({"keys":{}})", R"({"keys":[],"keys":[]})", "", "null", "[]", R"({"keys":[]} x)", R"({"keys":[1]})"}) {
    EXPECT_FALSE(ParseJsonWebKeySet(bad).ok()) << bad;
  }
}

TEST(Jws, MalformedInputs) {
  const std::string hdr = Base64UrlEncode(R"({"alg":"RS256"})");
  const std::string body = Base64UrlEncode(R"({"sub":"x"})");
  // c2ln is a well-formed signature segment holding the bytes "sig". No key is used in this test,
  // so a refusal can only come from the parser.
  auto with_header = [&](std::string_view h) { return Base64UrlEncode(h) + "." + body + ".c2ln"; };
  // Three characters carry 18 bits, two bytes and 2 spare: in c2m the m is 38, binary 100110, so
  // the spare bits are 10 and not zero. AB leaves 0001 over after one byte. Five characters leave
  // 6 bits, too few for a byte. The last case gives "alg" in both headers, which counts as a
  // repeat.
  const std::string cases[] = {
      "",
      ".",
      "a.b",
      hdr + "." + body,
      hdr + "." + body + ".c2ln.x",
      hdr + "=." + body + ".c2ln",
      hdr + "." + body + "=.c2ln",
      hdr + "." + body + ".c2ln=",
      hdr + "." + body + ".c2l+",
      hdr + "." + body + ".c2m",    // non-zero trailing bits
      hdr + "." + body + ".AB",     // non-zero trailing bits
      hdr + "." + body + ".AAAAA",  // impossible length
      with_header("not json"),
      with_header("[]"),
      with_header(R"({"alg":5})"),
      with_header(R"({"kid":["a"]})"),
      with_header(R"({"nonce":null})"),
      with_header(R"({"alg":"RS256","alg":"RS256"})"),
      with_header(R"({"alg":"RS256","x5c":"MIIB"})"),
      with_header(R"({"alg":"RS256","x5c":["AAAA"]})"),
      with_header(R"({"alg":"RS256","jwk":{"kty":"RSA","n":"AQAB","e":"AQAB","d":"AQAB"}})"),
      with_header(R"({"alg":"RS256","jwk":{"kty":"EC"}})"),
      "{",
      R"({"payload":"e30","signature":"c2ln","signatures":[]})",
      R"({"signature":"c2ln","protected":")" + hdr + R"("})",
      R"({"payload":"e30","protected":")" + hdr + R"(","header":{"alg":"RS256"},"signature":"c2ln"})",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseSigned(c).ok()) << c;
  }
  // Repeated members are found in headers of many members too.
  std::string many = R"({"alg":"RS256")";
  // `many` stays without its closing brace so that each call below can add its own ending.
  // Repeating m3 and m19 tries an early name and the last one.
  for (int i = 0; i < 20; ++i) many += ",\"m" + std::to_string(i) + "\":1";
  EXPECT_TRUE(ParseSigned(with_header(many + "}")).ok());
  EXPECT_FALSE(ParseSigned(with_header(many + R"(,"m3":1})")).ok());
  EXPECT_FALSE(ParseSigned(with_header(many + R"(,"m19":1})")).ok());
  // "crit" and "b64" of any type parse; the signature check judges them.
  for (const char* h : {R"({"alg":"RS256","crit":"b64"})", R"({"alg":"RS256","crit":[1]})",
                        R"({"alg":"RS256","crit":null,"b64":null})", R"({"alg":"RS256","b64":"false"})"}) {
    auto jws = ParseSigned(with_header(h));
    ASSERT_TRUE(jws.ok()) << h << ": " << jws.error().message;
    // Two of these headers leave "b64" out, one has null and one the text "false"; none is the
    // boolean false, so the flag stays set.
    EXPECT_TRUE(jws->signatures()[0].header.b64) << h;
  }
  // Unpaired surrogate escapes in header texts read as U+FFFD, pairs join,
  // and an escaped backslash starts no escape.
  struct Text {
    // `escaped` goes into the header as JSON text, and `kid` is the UTF-8 it must become. The pair
    // d83d de00 joins as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600. One expected text is split into
    // two literals because a C++ hex escape would take the A after bd as another digit.
    const char* escaped;
    std::string kid;
  } texts[] = {
      {R"(\ud800)", "\xef\xbf\xbd"},
      {R"(\udc00x)", "\xef\xbf\xbdx"},
      {R"(\ud800\ud800)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud800\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
  };
  for (const Text& t : texts) {
    auto jws = ParseSigned(with_header(std::string(R"({"alg":"RS256","kid":")") + t.escaped + "\"}"));
    ASSERT_TRUE(jws.ok()) << t.escaped << ": " << jws.error().message;
    EXPECT_EQ(jws->signatures()[0].header.kid, t.kid) << t.escaped;
  }
  // An embedded public key is typed and kept.
  auto embedded = ParseSigned(with_header(R"({"alg":"RS256","jwk":{"kty":"RSA","n":"AQAB","e":"AQAB"}})"));
  ASSERT_TRUE(embedded.ok()) << embedded.error().message;
  EXPECT_TRUE(embedded->signatures()[0].header.jwk.has_value());
  // JSON serialization: general with no signatures parses with none.
  auto none = ParseSigned(R"({"payload":"e30","signatures":[]})");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->signatures().empty());
  // e30 is base64url for {}. The payload is decoded although no signature covers it, so a
  // successful parse alone proves nothing about its origin.
  EXPECT_EQ(none->payload(), "{}");
}

}  // namespace
}  // namespace zorvik::jose
