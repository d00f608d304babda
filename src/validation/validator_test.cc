/*
 * Checks OIDCValidator, OIDCKeySet and the registry of validators against signed tokens: the
 * answer, the refusal's text and class, and the lines logged. The suite setup asks a helper once
 * for keys and tokens; tests then fetch tokens by enumerator through T and assemble key sets
 * through KeySet. NewValidator gives a working validator for the fixture's issuer and audience,
 * from which a test departs in one setting or one token. Log captures are opened around single
 * validations, so that a test can demand exactly the lines which that validation wrote.
 */
#include "validation/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/base64.h"
#include "base/time_format.h"
#include "test/support/fake_clock.h"
#include "test/support/jose_helper.h"
#include "test/support/log_capture.h"
#include "validation/multi_validator.h"

namespace zorvik::validation {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture's tokens repeat these two values as "iss" and "aud", and NewValidator configures the
// same pair, so both sides match unless a token or a test departs from them.
constexpr char kIssuer[] = "https://issuer.test";
constexpr char kClient[] = "client-1";

// Fills ClientID and leaves ClientIDs empty. An empty client_id together with skip_client_id false
// is the combination that KeySetAndAudienceVariants uses to provoke the configuration error.
VerifierSettings Settings(std::string client_id, bool skip_client_id, bool skip_expiry) {
  VerifierSettings s;
  s.ClientID = std::move(client_id);
  s.SkipClientIDCheck = skip_client_id;
  s.SkipExpiryCheck = skip_expiry;
  return s;
}

// Tokens signed by PyJWT. Expiry times are relative to the moment the suite
// starts; the checks that depend on them keep at least a minute of margin.
class ValidatorTest : public ::testing::Test {
 protected:
  // The enumerators index the token array of the helper's request and of its answer. Each one
  // before kCount needs an entry in SetUpTestSuite, because a forgotten one would leave an empty
  // element and break the request's JSON.
  enum Tok {
    kGood,
    kGoodAudText,
    kExp4MinAgo,
    kExp6MinAgo,
    kNoExp,
    kOtherIssuer,
    kOtherAudience,
    kHS256,
    kES256,
    kPS256,
    kUnknownKid,
    kOtherKey,
    kExpString,
    kNotJson,
    kClaimNoSource,
    kClaimEmptySource,
    kGoogleHost,
    kExp1MinAgo,
    kExpIn1Min,
    kExpIn3Min,
    kWrongIssuerAndHS256,
    kNbfFuture,
    kExpFraction,
    // Header members typed only by the signature check, header texts,
    // numbers beyond range, "b64" false, and times beyond the int64 range.
    kCritNullOtherIssuer,
    kCritTextOtherIssuer,
    kCritNonTextOtherIssuer,
    kB64NullOtherIssuer,
    kB64TextOtherIssuer,
    kB64ZeroOtherIssuer,
    kCritNull,
    kCritText,
    kB64Text,
    kLoneSurrogateOtherIssuer,
    kLoneSurrogate,
    kHugeUnknownClaim,
    kHugeNegativeUnknownClaim,
    kHugeUnknownClaimOtherIssuer,
    kHugeExp,
    kB64FalseSignsBytes,
    kB64FalseCritEmpty,
    kB64FalseRawSegment,
    kExpBeyondInt64,
    kExp1e19,
    kExpMinus1e19,
    kExpMinus2Pow62,
    kNbf1e19,
    kCount
  };

  // Builds one JSON request with the key specifications and the tokens and runs the helper on it a
  // single time for the suite. The times are computed from now_, which the tests use again to
  // predict the expiry printed in a refusal.
  static void SetUpTestSuite() {
    now_ = testing::UnixNow();
    auto exp = [](int64_t offset) { return std::to_string(now_ + offset); };
    // The inside of a JSON object without its braces, so that a token can append members: kGood is
    // these five members plus "exp". The audience is a list with kClient as its first entry.
    const std::string base = std::string(R"("iss":")") + kIssuer + R"(","aud":[")" + kClient +
                             R"(","other"],"acct":"Dev1","domain":"Lab","group_names":["g1","G2"])";
    // Payload and headers are pasted in as JSON text, not as quoted strings, so both must be valid
    // JSON themselves.
    auto tok = [](const char* key, const char* alg, const std::string& payload, const char* headers = "{}") {
      return std::string(R"({"key":")") + key + R"(","alg":")" + alg + R"(","payload":)" + payload + R"(,"headers":)" +
             headers + "}";
    };
    std::string t[kCount];
    t[kGood] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + "}");
    t[kGoodAudText] = tok(
        "rsa", "RS256",
        std::string(R"({"iss":")") + kIssuer + R"(","aud":")" + kClient + R"(","acct":"x","exp":)" + exp(3600) + "}");
    // Against the default tolerance of 5 minutes, 240 seconds ago lies inside and 360 seconds ago
    // outside, each one minute from the limit.
    t[kExp4MinAgo] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(-240) + "}");
    t[kExp6MinAgo] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(-360) + "}");
    t[kNoExp] = tok("rsa", "RS256", "{" + base + "}");
    t[kOtherIssuer] = tok("rsa", "RS256", R"({"iss":"https://other.test","aud":"client-1","exp":)" + exp(3600) + "}");
    t[kOtherAudience] =
        tok("rsa", "RS256", std::string(R"({"iss":")") + kIssuer + R"(","aud":["a","b"],"exp":)" + exp(3600) + "}");
    // This token and the next two are properly signed with keys that a test can put into the key
    // set, so that a refusal is due to the algorithm and not to the signature.
    t[kHS256] = tok("oct", "HS256", "{" + base + R"(,"exp":)" + exp(3600) + "}");
    t[kES256] = tok("p256", "ES256", "{" + base + R"(,"exp":)" + exp(3600) + "}");
    t[kPS256] = tok("rsa", "PS256", "{" + base + R"(,"exp":)" + exp(3600) + "}");
    t[kUnknownKid] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + "}", R"({"kid":"nobody"})");
    t[kOtherKey] = tok("rsa_other", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + "}");
    t[kExpString] = tok("rsa", "RS256", "{" + base + R"(,"exp":"soon"})");
    t[kNotJson] = R"({"key":"rsa","alg":"RS256","raw_payload":"not json"})";
    // This token and the next fail while their claims are decoded, not for their signature: here
    // "src1" is missing from an empty source table, in the next one the source name itself is
    // empty.
    t[kClaimNoSource] =
        tok("rsa", "RS256",
            "{" + base + R"(,"exp":)" + exp(3600) + R"(,"_claim_names":{"groups":"src1"},"_claim_sources":{}})");
    t[kClaimEmptySource] =
        tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + R"(,"_claim_names":{"groups":""}})");
    t[kGoogleHost] = tok("rsa", "RS256", R"({"iss":"accounts.google.com","aud":"client-1","exp":)" + exp(3600) + "}");
    t[kExp1MinAgo] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(-60) + "}");
    t[kExpIn1Min] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(60) + "}");
    t[kExpIn3Min] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(180) + "}");
    // Wrong in both issuer and algorithm, so that the refusal's text shows which check comes
    // first.
    t[kWrongIssuerAndHS256] = tok("oct", "HS256", R"({"iss":"https://other.test","exp":)" + exp(3600) + "}");
    t[kNbfFuture] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + R"(,"nbf":)" + exp(600) + "}");
    // The fraction is appended to the digits of the whole number, so an expiry of 1700003600 would
    // become 1700003600.75.
    t[kExpFraction] = tok("rsa", "RS256", "{" + base + R"(,"exp":)" + exp(3600) + ".75}");
    // Signed with the header exactly as given ("manual"), or over a payload
    // text kept verbatim (numbers beyond the double range).
    auto manual = [](const std::string& payload, const std::string& headers) {
      return R"({"key":"rsa","alg":"RS256","manual":true,"payload":)" + payload + R"(,"headers":)" + headers + "}";
    };
    // Passes the payload as a JSON string instead of an object, which keeps a number such as 1e400
    // exactly as written. Only quotes are escaped, so the payload must hold no backslash or
    // control character.
    auto raw = [](const std::string& payload, const char* extra = "") {
      std::string quoted;
      for (char c : payload) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
      return R"({"key":"rsa","alg":"RS256","raw_payload":")" + quoted + "\"" + extra + "}";
    };
    const std::string good = "{" + base + R"(,"exp":)" + exp(3600) + "}";
    const std::string other_issuer = R"({"iss":"https://other.test","aud":"client-1","exp":)" + exp(3600) + "}";
    // Several of these odd headers return below with a good payload. The pairs show that the
    // issuer is judged before the signature check gives the header members their types.
    t[kCritNullOtherIssuer] = manual(other_issuer, R"({"crit":null})");
    t[kCritTextOtherIssuer] = manual(other_issuer, R"({"crit":"b64"})");
    t[kCritNonTextOtherIssuer] = manual(other_issuer, R"({"crit":["b64",5]})");
    t[kB64NullOtherIssuer] = manual(other_issuer, R"({"b64":null})");
    t[kB64TextOtherIssuer] = manual(other_issuer, R"({"b64":"false","crit":["b64"]})");
    t[kB64ZeroOtherIssuer] = manual(other_issuer, R"({"b64":0})");
    t[kCritNull] = manual(good, R"({"crit":null})");
    t[kCritText] = manual(good, R"({"crit":"b64"})");
    t[kB64Text] = manual(good, R"({"b64":"false","crit":["b64"]})");
    // In a raw string literal the backslash stays, so the header receives the JSON escape of an
    // unpaired surrogate and not an encoded character.
    t[kLoneSurrogateOtherIssuer] = manual(other_issuer, R"({"kid":"\ud800"})");
    t[kLoneSurrogate] = manual(good, R"({"kid":"k\ud800"})");
    // 1e400 is beyond the largest double, about 1.8e308. In a claim that the verifier does not
    // use, it gets through the verifier and fails later in the claim mapping; as "exp" it already
    // fails in the verifier.
    t[kHugeUnknownClaim] = raw("{" + base + R"(,"exp":)" + exp(3600) + R"(,"big":1e400})");
    t[kHugeNegativeUnknownClaim] = raw("{" + base + R"(,"exp":)" + exp(3600) + R"(,"big":[{"n":-1e400}]})");
    t[kHugeUnknownClaimOtherIssuer] = raw(R"({"big":1e400,"iss":"https://other.test","exp":)" + exp(3600) + "}");
    t[kHugeExp] = raw("{" + base + R"(,"big":1e400,"exp":1e400})");
    t[kB64FalseSignsBytes] = R"({"key":"rsa","alg":"RS256","b64_false_signs_bytes":true,"payload":)" + good + "}";
    t[kB64FalseCritEmpty] =
        R"({"key":"rsa","alg":"RS256","b64_false_signs_bytes":true,"headers":{"crit":[]},"payload":)" + good + "}";
    // The payload segment stays unencoded, and its dollar sign lies outside the base64url
    // alphabet, so the token cannot be parsed.
    t[kB64FalseRawSegment] = R"({"key":"rsa","alg":"RS256","unencoded":true,"raw_payload":"hello$world"})";
    // This is 2^63, one more than int64_t can hold, and 1e19 is larger still. Both count as far in
    // the future, while -1e19 counts as the earliest time and is stale.
    t[kExpBeyondInt64] = raw("{" + base + R"(,"exp":9223372036854775808})");
    t[kExp1e19] = raw("{" + base + R"(,"exp":1e19})");
    t[kExpMinus1e19] = raw("{" + base + R"(,"exp":-1e19})");
    // As seconds this value, -2^62, fits int64_t. Turned into nanoseconds it is about -4.6e27,
    // which only the 128-bit comparison in validateJWT can hold.
    t[kExpMinus2Pow62] = raw("{" + base + R"(,"exp":-4611686018427387904})");
    t[kNbf1e19] = raw("{" + base + R"(,"exp":)" + exp(3600) + R"(,"nbf":1e19})");
    // The member names are the ones that tok, Jwk and KeySet go by. rsa_other is a second key of
    // the same type, for signatures that suit the algorithm but not the key.
    std::string req = R"({"keys":{"rsa":{"kty":"RSA"},"rsa_other":{"kty":"RSA"},"p256":{"kty":"EC","crv":"P-256"},
        "ed":{"kty":"OKP"},"oct":{"kty":"oct"}},"tokens":[)";
    for (int i = 0; i < kCount; ++i) req += (i ? "," : "") + t[i];
    req += "]}";
    // The suite owns this value through a static pointer and frees it in TearDownTestSuite. T and
    // Jwk dereference the pointer, so they can be used only after this line has run.
    out_ = new json::Value(testing::RunJoseHelper(req));
  }
  static void TearDownTestSuite() { delete out_; }

  static std::string T(Tok i) { return testing::Token(*out_, i); }
  static std::string Jwk(const char* name, const char* section = "public_text") {
    return testing::Text(*out_, section, name);
  }
  // Joins the JWK texts into one set in the order given, which becomes the stored order of the
  // keys. A comma goes before a key unless the text still ends in the opening bracket. The section
  // chooses between the public and the private form of the keys.
  static std::shared_ptr<const OIDCKeySet> KeySet(std::initializer_list<const char*> names,
                                                  const char* section = "public_text") {
    std::string text = R"({"keys":[)";
    for (const char* n : names) text += (text.back() == '[' ? "" : ",") + Jwk(n, section);
    text += "]}";
    auto set = jose::ParseJsonWebKeySet(text);
    EXPECT_TRUE(set.ok()) << (set ? "" : set.error().message);
    return std::make_shared<const OIDCKeySet>(std::move(*set));
  }
  // A validator set up as a validator file with a client ID sets it up.
  static std::shared_ptr<OIDCValidator> NewValidator(std::string issuer = kIssuer,
                                                     std::shared_ptr<const OIDCKeySet> keys = nullptr,
                                                     const sys::Clock& clock = sys::Clock::System()) {
    // Skipping the verifier's expiry check leaves the expiry to the validator's own rule with its
    // tolerance. Null keys stand for the "rsa" key alone. The validator keeps a pointer to the
    // clock, so a clock made by a test must outlive it.
    auto v = NewOIDCValidator(clock);
    VerifierSettings s;
    s.ClientID = kClient;
    s.SkipExpiryCheck = true;
    v->UpdateOIDCConfig(s);
    v->UpdateIssuerURL(issuer);
    v->UpdateKeySet(keys ? keys : KeySet({"rsa"}));
    return v;
  }

  static int64_t now_;
  static json::Value* out_;
};
int64_t ValidatorTest::now_ = 0;
json::Value* ValidatorTest::out_ = nullptr;

// The user name joins the "acct" and "domain" claims in lower case, Dev1 and Lab giving dev1@lab,
// while Domain and the group names keep their case. The suffixes show that nothing from the first
// colon on has an influence, even if more colons follow.
TEST_F(ValidatorTest, AcceptsAndMapsClaims) {
  auto v = NewValidator();
  for (std::string suffix : {"", ":", ":anything:at all", ":{}"}) {
    auto user = v->ValidateCompositeJWT(Background(), T(kGood) + suffix);
    ASSERT_TRUE(user.ok()) << suffix << ": " << user.error().message;
    EXPECT_EQ(user->UserName, "dev1@lab");
    EXPECT_EQ(user->Domain, "Lab");
    EXPECT_EQ(user->GroupNames, (std::vector<std::string>{"g1", "G2"}));
    ASSERT_NE(user->RawToken, nullptr);
    json::Document claims;
    ASSERT_TRUE(user->RawToken->Claims(&claims).ok());
    size_t members = 0;
    // The callback returns true at each member, so that the walk goes on to the end. The six are
    // iss, aud, acct, domain, group_names and exp.
    claims.root().ForEachMember([&members](std::string_view, json::View) { return ++members > 0; });
    EXPECT_EQ(members, 6u);
  }
  // Claim names follow the validator's mapping.
  v->SetClaimMappings(std::make_shared<const oidc::ClaimMappings>(oidc::ClaimMappings{"iss", "nodomain", ""}));
  // The user name now comes from "iss". The token has no "nodomain" claim, so nothing is appended
  // to the name after an @.
  auto user = v->ValidateCompositeJWT(Background(), T(kGood));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->UserName, "https://issuer.test");
}

// Each refusal, its exact error, and the one ERROR line that carries it.
TEST_F(ValidatorTest, RefusalsCarryTheCheckMessages) {
  const std::string no_key = "failed to verify signature: Could not verify JWT against any configured key.";
  const std::string unsupported = R"(oidc: id token signed with unsupported algorithm, expected ["RS256"] got )";
  // Rows with prefix set end in a parser's own wording, so only the beginning of their text is
  // compared.
  struct Case {
    std::string token;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix = false;
  } cases[] = {
      {":" + T(kGood), "oidc: malformed jwt: ", true},
      {"", "oidc: malformed jwt: ", true},
      {"a.b.c", "oidc: malformed jwt: ", true},
      {T(kOtherIssuer),
       R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "https://other.test")"},
      {T(kGoogleHost),
       R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "accounts.google.com")"},
      {T(kOtherAudience), R"(oidc: expected audience "client-1" got ["a" "b"])"},
      {T(kHS256), unsupported + R"("HS256")"},
      {T(kES256), unsupported + R"("ES256")"},
      {T(kPS256), unsupported + R"("PS256")"},
      {T(kWrongIssuerAndHS256),
       R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "https://other.test")"},
      {Base64UrlEncode(R"({"alg":"none"})") + "." +
           Base64UrlEncode(R"({"iss":"https://issuer.test","aud":"client-1"})") + ".",
       unsupported + R"("none")"},
      {T(kOtherKey), no_key},
      {T(kExpString),
       R"(oidc: failed to unmarshal claims: json: cannot unmarshal string into claim "exp" of type number)"},
      {T(kNotJson), "oidc: failed to unmarshal claims: ", true},
      {T(kClaimNoSource), "oidc: source does not exist"},
      {T(kClaimEmptySource), "oidc: failed to obtain source from claim name"},
      {T(kNoExp),
       "oidc-validator: stale ID token (expired at 0001-01-01 00:00:00 +0000 UTC, before tolerance-cutoff of 5 minutes "
       "ago)"},
  };
  // The oct and p256 keys match the HS256 and ES256 tokens, so those rows show that the algorithm
  // list refuses a token even when its key is at hand.
  auto v = NewValidator(kIssuer, KeySet({"oct", "p256", "rsa"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // Opened inside the loop, so each case starts without lines and the comparison below demands
    // exactly one.
    testing::ScopedCapture capture;
    auto r = v->ValidateCompositeJWT(Background(), c.token);
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      EXPECT_THAT(r.error().message, StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Invalid ID token: " + r.error().message});
    // The bearer token itself must not reach the log, and its first 20 characters are searched for
    // as a sign of it. Short inputs are left out: an empty text, for one, is contained in any log.
    if (c.token.size() > 20) {
      EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr(c.token.substr(0, 20))));
    }
  }
}

// Which check decides, for header members that only the signature check
// types, header texts with unpaired surrogates, numbers beyond the double
// range, "b64" false, and times beyond the int64 range; and the one ERROR line.
TEST_F(ValidatorTest, EdgeTokensFailAtTheirCheck) {
  using ::testing::EndsWith;
  using ::testing::Eq;
  const std::string other_issuer =
      R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "https://other.test")";
  const std::string no_key = "failed to verify signature: Could not verify JWT against any configured key.";
  const std::string verifier = "Invalid ID token: ";
  // A refusal logged with this prefix has passed the verifier and the expiry rule and comes from
  // ParseClaims.
  const std::string mapping = "Unable to extract claims from id token: ";
  const std::string stale_suffix = ", before tolerance-cutoff of 5 minutes ago)";
  // Times out of range are held at the ends of int64_t: an expiry of -1e19 is printed as the
  // smallest value, a not-before time of 1e19 as the largest.
  struct Case {
    Tok token;
    ::testing::Matcher<const std::string&> error;  // ignored when accepted
    std::string log_prefix;                        // empty: accepted, nothing logged
    bool verifier_expiry_check = false;            // the verifier's own expiry and not-before checks on
  } cases[] = {
      {kCritNullOtherIssuer, Eq(other_issuer), verifier},
      {kCritTextOtherIssuer, Eq(other_issuer), verifier},
      {kCritNonTextOtherIssuer, Eq(other_issuer), verifier},
      {kB64NullOtherIssuer, Eq(other_issuer), verifier},
      {kB64TextOtherIssuer, Eq(other_issuer), verifier},
      {kB64ZeroOtherIssuer, Eq(other_issuer), verifier},
      {kCritNull, Eq(""), ""},
      {kCritText, Eq(no_key), verifier},
      {kB64Text, Eq(""), ""},
      {kLoneSurrogateOtherIssuer, Eq(other_issuer), verifier},
      {kLoneSurrogate, Eq(""), ""},
      {kHugeUnknownClaim, Eq("json: cannot unmarshal number 1e400 into Go value of type float64"), mapping},
      {kHugeNegativeUnknownClaim, Eq("json: cannot unmarshal number -1e400 into Go value of type float64"), mapping},
      {kHugeUnknownClaimOtherIssuer, Eq(other_issuer), verifier},
      {kHugeExp,
       Eq("oidc: failed to unmarshal claims: json: cannot unmarshal number 1e400 into Go value of type float64"),
       verifier},
      {kB64FalseSignsBytes, Eq(""), ""},
      {kB64FalseCritEmpty, Eq(no_key), verifier},
      {kB64FalseRawSegment, StartsWith("oidc: malformed jwt: oidc: malformed jwt payload: "), verifier},
      {kExpBeyondInt64, Eq(""), ""},
      {kExp1e19, Eq(""), ""},
      {kExpMinus1e19,
       Eq("oidc-validator: stale ID token (expired at " + FormatTime(std::numeric_limits<int64_t>::min()) +
          stale_suffix),
       verifier},
      {kExpMinus2Pow62,
       Eq("oidc-validator: stale ID token (expired at " + FormatTime(-4611686018427387904) + stale_suffix), verifier},
      {kNbf1e19, EndsWith(" before the nbf (not before) time: " + FormatTime(std::numeric_limits<int64_t>::max())),
       verifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "token " << c.token);
    // Each case gets a new validator, because one of them changes the settings on the next line.
    // That case needs it: validateJWT looks at the expiry alone, so "nbf" is judged only by the
    // verifier's own check.
    auto v = NewValidator();
    if (c.verifier_expiry_check) v->UpdateOIDCConfig(Settings(kClient, false, false));
    // Opened after the setup, so that it holds the lines of this one validation.
    testing::ScopedCapture capture;
    auto r = v->ValidateCompositeJWT(Background(), T(c.token));
    if (c.log_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->UserName, "dev1@lab");
      EXPECT_TRUE(capture.Messages().empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, c.error);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.log_prefix + r.error().message});
  }
}

TEST_F(ValidatorTest, KeySetAndAudienceVariants) {
  // A kid that names no key still verifies; "aud" as one text is a list of one.
  auto v = NewValidator();
  EXPECT_TRUE(v->ValidateCompositeJWT(Background(), T(kUnknownKid)).ok());
  EXPECT_TRUE(v->ValidateCompositeJWT(Background(), T(kGoodAudText)).ok());
  // Keys are tried in order whatever their type; the right one need not be first.
  EXPECT_TRUE(NewValidator(kIssuer, KeySet({"ed", "rsa_other", "p256", "rsa"}))
                  ->ValidateCompositeJWT(Background(), T(kGood))
                  .ok());
  // The key that the token's "kid" names is tried first; when it does not
  // verify, the others still are.
  auto named_wrong = jose::ParseJsonWebKeySet(R"({"keys":[)" + Jwk("rsa") + R"(,{"kid":"nobody",)" +
                                              Jwk("rsa_other").substr(1) + "]}");
  // The set holds rsa first and rsa_other second. substr(1) dropped the opening brace of the
  // second JWK so that the "kid" could be spliced in as its first member; the token names this key
  // but is signed by the first.
  ASSERT_TRUE(named_wrong.ok());
  auto named = NewValidator(kIssuer, std::make_shared<const OIDCKeySet>(std::move(*named_wrong)));
  EXPECT_TRUE(named->ValidateCompositeJWT(Background(), T(kUnknownKid)).ok());
  // HasKeyID compares key IDs and tells nothing about signatures: "nobody" is found although its
  // key does not verify the token.
  EXPECT_TRUE(named->HasKeyID("nobody"));
  EXPECT_FALSE(named->HasKeyID("somebody"));
  // An empty key set, and a key set holding only the private form of the key.
  for (auto keys : {std::make_shared<const OIDCKeySet>(), KeySet({"rsa"}, "private_text")}) {
    // Both sets end in the same text, although one has no key to try and the other holds a key
    // that does not verify in its private form.
    auto r = NewValidator(kIssuer, keys)->ValidateCompositeJWT(Background(), T(kGood));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "failed to verify signature: Could not verify JWT against any configured key.");
  }
  // Without a client ID and without skipping the audience check.
  auto bare = NewOIDCValidator(sys::Clock::System());
  // There is neither an audience to compare with nor leave to skip the comparison, which the
  // verifier reports as a configuration error and not as a wrong audience.
  bare->UpdateOIDCConfig(Settings("", false, true));
  bare->UpdateIssuerURL(kIssuer);
  bare->UpdateKeySet(KeySet({"rsa"}));
  auto r = bare->ValidateCompositeJWT(Background(), T(kGood));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "oidc: invalid configuration, clientID must be provided or SkipClientIDCheck must be set");
  // New settings are enough here: the issuer URL and the key set stay in the validator, and
  // rebuild uses them again. The token's audiences "a" and "b" then pass unchecked.
  bare->UpdateOIDCConfig(Settings("", true, true));
  EXPECT_TRUE(bare->ValidateCompositeJWT(Background(), T(kOtherAudience)).ok());
}

// Several accepted audiences: a token naming any of them passes; a refusal
// names the list, or the one ID alone; the issuer is still judged first.
TEST_F(ValidatorTest, AcceptedAudienceLists) {
  const std::string other_issuer =
      R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "https://other.test")";
  // A single accepted ID is printed as one quoted text, two as a bracketed list, with quotes
  // inside an ID escaped. The token of the last row has both a wrong issuer and a wrong audience,
  // and the issuer is what the refusal names.
  struct Case {
    std::vector<std::string> accepted;
    Tok token;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"other"}, kGood, ""},  // the token's second audience
      {{"x", "client-1"}, kGoodAudText, ""},
      {{"x", "b"}, kOtherAudience, ""},
      {{"client-1"}, kOtherAudience, R"(oidc: expected audience "client-1" got ["a" "b"])"},
      {{"client-1", "cli \"2\""}, kOtherAudience, R"(oidc: expected audience ["client-1" "cli \"2\""] got ["a" "b"])"},
      {{"x", "y"}, kOtherIssuer, other_issuer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "token " << c.token << ", " << c.accepted.size() << " accepted");
    auto v = NewValidator();
    // These settings replace those of NewValidator as a whole, so ClientID is empty and the list
    // alone decides.
    VerifierSettings s;
    s.ClientIDs = c.accepted;
    s.SkipExpiryCheck = true;
    v->UpdateOIDCConfig(s);
    auto r = v->ValidateCompositeJWT(Background(), T(c.token));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(ValidatorTest, GoogleIssuerAcceptsItsHostName) {
  // The token's "iss" is the bare host name, which is accepted although the configured issuer is
  // the full URL. The second half checks that configuring the bare host name does not let in a
  // token from a different issuer.
  auto v = NewValidator("https://accounts.google.com");
  EXPECT_TRUE(v->ValidateCompositeJWT(Background(), T(kGoogleHost)).ok());
  auto r = NewValidator("accounts.google.com")->ValidateCompositeJWT(Background(), T(kOtherIssuer));
  EXPECT_FALSE(r.ok());
}

// The tolerance in force, as the stale-token refusal of a token without an
// expiry (stale whatever the tolerance) names it.
std::string ToleranceInForce(const OIDCValidator& v, const std::string& no_exp_token) {
  // A token whose only fault is the missing expiry gets as far as the stale rule, whose text
  // carries the tolerance. From "before tolerance-cutoff of 5 minutes ago)" the function returns
  // "5".
  auto r = v.ValidateCompositeJWT(Background(), no_exp_token);
  if (r.ok()) return "accepted";
  const std::string& m = r.error().message;
  const std::string before = "before tolerance-cutoff of ", after = " minutes ago)";
  const size_t from = m.find(before);
  // An unexpected message is returned whole, so that a failed comparison shows what came instead.
  if (from == std::string::npos || !m.ends_with(after)) return m;
  // The length is the message's size less everything up to the number and less the closing words.
  return m.substr(from + before.size(), m.size() - after.size() - from - before.size());
}

TEST_F(ValidatorTest, ToleranceUpdates) {
  auto v = NewValidator();
  // No tolerance has been set yet, so this is the constructor's default.
  EXPECT_EQ(ToleranceInForce(*v, T(kNoExp)), "5");
  testing::ScopedCapture capture;
  // The steps act on one validator in turn, so a refused step wants the value left by an earlier
  // one: 11 leaves 10, and the two extremes of int64_t leave -2. The last step is the lowest value
  // accepted, -153722867 minutes, whose nanoseconds still fit.
  struct Step {
    int64_t set;
    int64_t want;
    bool refused;
  } steps[] = {{10, 10, false},
               {11, 10, true},
               {0, 0, false},
               {-2, -2, false},
               {std::numeric_limits<int64_t>::max(), -2, true},
               {std::numeric_limits<int64_t>::min(), -2, true},
               {std::numeric_limits<int64_t>::min() / 60'000'000'000,
                std::numeric_limits<int64_t>::min() / 60'000'000'000, false}};
  for (const Step& s : steps) {
    // Drops the stale-token line that ToleranceInForce caused in the round before, which would
    // otherwise be counted among the lines of this update.
    capture.Clear();
    v->UpdateIDTokenToleranceMinutes(s.set);
    if (s.refused) {
      EXPECT_EQ(capture.Messages(),
                std::vector<std::string>{"Ignoring invalid ID token tolerance: " + std::to_string(s.set)});
    } else {
      EXPECT_TRUE(capture.Messages().empty()) << s.set;
    }
    // After the check of the update's lines: the refusal is logged too.
    EXPECT_EQ(ToleranceInForce(*v, T(kNoExp)), Sprint(static_cast<double>(s.want))) << s.set;
  }
}

TEST_F(ValidatorTest, StaleRuleWithTolerance) {
  // The cutoff is the present time less the tolerance. With -2 it lies 120 seconds ahead, so an
  // expiry in 60 seconds is already stale and one in 180 seconds is not. With 10 it lies 600
  // seconds back, and a token that expired 360 seconds ago still passes.
  struct Case {
    Tok token;
    int64_t tolerance;  // minutes; 5 is the default
    bool accepted;
  } cases[] = {
      {kExp4MinAgo, 5, true},  {kExp6MinAgo, 5, false}, {kExp1MinAgo, 0, false}, {kExpIn1Min, 0, true},
      {kExpIn1Min, -2, false}, {kExpIn3Min, -2, true},  {kExp6MinAgo, 10, true}, {kExpFraction, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "token " << c.token << " tolerance " << c.tolerance);
    auto v = NewValidator();
    // For 5 the setter is not called, so those rows test the built-in default itself.
    if (c.tolerance != 5) v->UpdateIDTokenToleranceMinutes(c.tolerance);
    testing::ScopedCapture capture;
    auto r = v->ValidateCompositeJWT(Background(), T(c.token));
    EXPECT_EQ(r.ok(), c.accepted) << (r ? "" : r.error().message);
    // The expectation above does not end the test on a wrong answer, so the error is read only if
    // there is one.
    if (!c.accepted && !r.ok()) {
      EXPECT_THAT(r.error().message, StartsWith("oidc-validator: stale ID token (expired at "));
      EXPECT_THAT(r.error().message,
                  HasSubstr(", before tolerance-cutoff of " + std::to_string(c.tolerance) + " minutes ago)"));
    }
  }
  // The expiry prints as a local time.
  auto r = NewValidator()->ValidateCompositeJWT(Background(), T(kExp6MinAgo));
  // The exact expiry is known from now_, so the whole text can be compared and not just its
  // beginning.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "oidc-validator: stale ID token (expired at " + FormatTime(now_ - 360) +
                                   ", before tolerance-cutoff of 5 minutes ago)");
}

// With an injected clock the boundary is exact: an expiry equal to the cutoff
// is accepted, one nanosecond later it is not.
TEST_F(ValidatorTest, CutoffBoundary) {
  // The expiry of kGood in seconds, worked out from now_ in the same way as in SetUpTestSuite.
  const int64_t exp = now_ + 3600;
  for (auto [offset_ns, accepted] : {std::pair<int64_t, bool>{0, true}, {1, false}}) {
    // 300 seconds past the expiry equals the default tolerance, so the cutoff falls exactly on the
    // expiry, and a further nanosecond moves it just beyond. The clock is declared before the
    // validator that points to it, and is therefore destroyed after it.
    testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(exp + 300)));
    clock.Advance(std::chrono::nanoseconds(offset_ns));
    auto v = NewValidator(kIssuer, nullptr, clock);
    VerifierSettings s;
    s.ClientID = kClient;
    // With the verifier's own check on, a token five minutes past its expiry would be refused
    // before the tolerance came into play.
    s.SkipExpiryCheck = true;
    v->UpdateOIDCConfig(s);
    EXPECT_EQ(v->ValidateCompositeJWT(Background(), T(kGood)).ok(), accepted) << offset_ns;
  }
}

// The verifier's own expiry and not-before checks, when not skipped.
TEST_F(ValidatorTest, VerifierExpiryCheck) {
  VerifierSettings s;
  s.ClientID = kClient;
  auto v = NewValidator();
  // SkipExpiryCheck is left at its default, with which the verifier does make its check. These
  // settings replace the ones from NewValidator, which skipped it.
  v->UpdateOIDCConfig(s);
  EXPECT_TRUE(v->ValidateCompositeJWT(Background(), T(kGood)).ok());
  // Four minutes lie within the validator's tolerance of five, so this refusal comes from the
  // verifier, which does not apply that tolerance.
  auto r = v->ValidateCompositeJWT(Background(), T(kExp4MinAgo));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "oidc: token is expired (Token Expiry: " + FormatTime(now_ - 240) + ")");
  // The expiry is an hour ahead, so the token is refused only because its "nbf" lies 600 seconds
  // in the future.
  r = v->ValidateCompositeJWT(Background(), T(kNbfFuture));
  ASSERT_FALSE(r.ok());
  // The text contains the current time, which the test cannot predict, so just its beginning and
  // its end are compared.
  EXPECT_THAT(r.error().message, StartsWith("oidc: current time "));
  EXPECT_THAT(r.error().message, ::testing::EndsWith(" before the nbf (not before) time: " + FormatTime(now_ + 600)));
}

TEST_F(ValidatorTest, UpdatesTakeEffect) {
  auto v = NewOIDCValidator(sys::Clock::System());
  // Not configured at all: refused, no crash.
  EXPECT_FALSE(v->ValidateCompositeJWT(Background(), T(kGood)).ok());
  // These three updates are enough to make the validator work, because the constructor has already
  // set the tolerance and the default claim mappings.
  v->UpdateOIDCConfig(Settings("c", true, true));
  v->UpdateIssuerURL(kIssuer);
  v->UpdateKeySet(KeySet({"rsa"}));
  // The token's audience is not "c": the client ID check is skipped. The
  // default claim names map the user.
  auto user = v->ValidateCompositeJWT(Background(), T(kGood));
  ASSERT_TRUE(user.ok()) << user.error().message;
  EXPECT_EQ(user->UserName, "dev1@lab");
}

// VerifySignature works for every algorithm and key type, independent of
// the verifier's algorithm list.
TEST_F(ValidatorTest, KeySetVerifySignature) {
  // The RSA key that kGood and kPS256 need is stored last; the three keys of other types before it
  // must not end the search if they are tried. rsa_other is absent, which the failing token below
  // depends on.
  auto keys = KeySet({"oct", "p256", "ed", "rsa"});
  for (Tok t : {kGood, kHS256, kES256, kPS256}) {
    auto payload = keys->VerifySignature(Background(), T(t));
    ASSERT_TRUE(payload.ok()) << t << ": " << payload.error().message;
    EXPECT_THAT(*payload, HasSubstr(R"("iss":"https://issuer.test")"));
  }
  auto r = keys->VerifySignature(Background(), T(kOtherKey));
  ASSERT_FALSE(r.ok());
  // The key set returns its bare text. The "failed to verify signature: " seen in the refusals of
  // whole validations is not part of it.
  EXPECT_EQ(r.error().message, FailedJWTVerifyErrorMessage);
  // A parse error comes back unchanged.
  r = keys->VerifySignature(Background(), "a.b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, jose::ParseSigned("a.b").error().message);
  EXPECT_TRUE(keys->Key("none").empty());
}

// The registry parses the ID token once and hands the parsed form to each
// validator; what each validator answers and logs must be what it answers
// and logs when asked alone, and a refusal's class is the furthest any of
// them reached alone. Edge tokens included: the shared parse must keep the
// decoded b64 payload and leave an out-of-range claim to the claim mapping.
TEST_F(ValidatorTest, RegistryOfValidatorsAgreesWithEachValidatorAlone) {
  // For kGood the four differ: the first and the last expect other issuers, the second has the
  // wrong RSA key, and the third accepts. kOtherKey turns this round, as its key is held by the
  // second, and kOtherIssuer carries the issuer that the fourth expects.
  std::vector<std::shared_ptr<OIDCValidator>> validators = {NewValidator("https://first.test"),
                                                            NewValidator(kIssuer, KeySet({"rsa_other"})),
                                                            NewValidator(), NewValidator("https://other.test")};
  auto registry = NewMultiValidator();
  // The registry shares these very objects, so the runs alone and the run through the registry ask
  // validators with identical settings and keys.
  for (size_t i = 0; i < validators.size(); ++i) registry->AddValidator("v" + std::to_string(i), validators[i]);
  for (Tok tok : {kGood,
                  kNotJson,
                  kClaimNoSource,
                  kClaimEmptySource,
                  kExpFraction,
                  kExpString,
                  kOtherKey,
                  kOtherIssuer,
                  kHS256,
                  kNoExp,
                  kCritNull,
                  kCritText,
                  kLoneSurrogate,
                  kHugeUnknownClaim,
                  kHugeUnknownClaimOtherIssuer,
                  kHugeExp,
                  kB64FalseSignsBytes,
                  kB64FalseCritEmpty,
                  kExpBeyondInt64,
                  kExpMinus1e19}) {
    SCOPED_TRACE(tok);
    const std::string bearer = T(tok) + ":extra";
    std::vector<std::string> alone_lines;
    std::optional<std::string> accepted_by_alone;
    // Starts at the lowest class and is raised in the order of the enumerators. For kHS256 two
    // validators stop at the issuer and two at the algorithm, so the registry must report
    // kAlgorithm.
    RefusalReason furthest_alone = RefusalReason::kMalformed;
    for (const auto& v : validators) {
      testing::ScopedCapture capture;
      auto user = v->ValidateCompositeJWT(Background(), bearer);
      for (const std::string& m : capture.Messages()) alone_lines.push_back(m);
      if (user) {
        // The mapped fields are joined into one text, so that a single comparison covers them. If
        // several validators accept, the last of them is the one compared with.
        accepted_by_alone = user->UserName + "|" + user->Domain + "|" + ::testing::PrintToString(user->GroupNames);
      } else {
        furthest_alone = std::max(furthest_alone, user.error().reason);
      }
    }
    // Opened after the runs alone, so that it holds only what is logged while the registry judges
    // the token.
    testing::ScopedCapture capture;
    auto user = registry->ValidateCompositeJWT(Background(), bearer);
    std::vector<std::string> registry_lines = capture.Messages();
    ASSERT_EQ(user.ok(), accepted_by_alone.has_value());
    if (user) {
      EXPECT_EQ(user->UserName + "|" + user->Domain + "|" + ::testing::PrintToString(user->GroupNames),
                *accepted_by_alone);
      ASSERT_NE(user->RawToken, nullptr);
      json::Document claims;
      EXPECT_TRUE(user->RawToken->Claims(&claims).ok());
      // Validators tried before the accepting one logged; none after it did.
      for (const std::string& line : registry_lines) {
        EXPECT_NE(std::find(alone_lines.begin(), alone_lines.end(), line), alone_lines.end()) << line;
      }
    } else {
      EXPECT_EQ(user.error().message, "failed to validate JWT");
      EXPECT_EQ(user.error().reason, furthest_alone);
      // Sorting both sides makes the order in which the registry asks its validators irrelevant. A
      // line repeated by several validators must still occur equally often, and a line added by
      // the registry itself would fail the comparison.
      std::sort(alone_lines.begin(), alone_lines.end());
      std::sort(registry_lines.begin(), registry_lines.end());
      EXPECT_EQ(registry_lines, alone_lines);
    }
  }
}

// Two of the three keys share the "kid" "a". Both must come back in stored order, which the "alg"
// and "use" of the second result show, since only the third stored key has them. An empty "kid"
// matches none of the three.
TEST(KeySet, KeyByKid) {
  auto set = jose::ParseJsonWebKeySet(R"({"keys":[{"kty":"oct","k":"AQ","kid":"a"},{"kty":"oct","k":"Ag","kid":"b"},
      {"kty":"oct","k":"Aw","kid":"a","use":"sig","alg":"HS256"}]})");
  ASSERT_TRUE(set.ok()) << set.error().message;
  OIDCKeySet keys(std::move(*set));
  auto a = keys.Key("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].alg(), "HS256");
  EXPECT_EQ(a[1].use(), "sig");
  EXPECT_EQ(keys.Key("b").size(), 1u);
  EXPECT_TRUE(keys.Key("").empty());
}

// A token built by default has no payload, so Claims must report that instead of succeeding with
// an empty document.
TEST(IDToken, ClaimsNotSet) {
  IDToken t;
  json::Document d;
  auto st = t.Claims(&d);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "oidc: claims not set");
}

// Each check's refusal carries the class of that check beside its text; the
// registry counts refusals by it.
TEST_F(ValidatorTest, RefusalsCarryTheClassOfTheCheckThatFailed) {
  // Without an update there is no verifier at all; the refusal then comes from validateJWT itself
  // and is classed as kIssuer.
  auto unconfigured = NewOIDCValidator(sys::Clock::System());
  auto no_client = NewOIDCValidator(sys::Clock::System());
  // Neither a client ID nor SkipClientIDCheck is given, so a token with the right issuer fails at
  // the audience step and is classed there, although the text speaks of the configuration.
  no_client->UpdateOIDCConfig(VerifierSettings{.SkipExpiryCheck = true});
  no_client->UpdateIssuerURL(kIssuer);
  no_client->UpdateKeySet(KeySet({"rsa"}));
  // Its verifier refuses a token one minute past its expiry, which the five-minute tolerance alone
  // would let through. The rows below thus reach kExpired both from the verifier and from the
  // validator's stale rule.
  auto checks_expiry = NewValidator();
  checks_expiry->UpdateOIDCConfig(Settings(kClient, false, false));
  // Holds the P-256 key as well, so the ES256 token is refused for its algorithm although the key
  // for it is present.
  auto with_p256 = NewValidator(kIssuer, KeySet({"rsa", "p256"}));
  auto no_keys = NewValidator(kIssuer, std::make_shared<const OIDCKeySet>());
  // The rows follow the order of RefusalReason, and each class has at least one. The text is
  // checked beside the class, so that a row cannot pass by failing at a different check of the
  // same class.
  struct Case {
    std::shared_ptr<OIDCValidator> v;
    std::string token;
    const char* text;  // how the refusal's text begins
    RefusalReason want;
  } cases[] = {
      {with_p256, "not-a-token", "oidc: malformed jwt: ", RefusalReason::kMalformed},
      {with_p256, ":" + T(kGood), "oidc: malformed jwt: ", RefusalReason::kMalformed},
      {with_p256, T(kExpString), "oidc: failed to unmarshal claims: ", RefusalReason::kMalformed},
      {with_p256, T(kNotJson), "oidc: failed to unmarshal claims: ", RefusalReason::kMalformed},
      {with_p256, T(kClaimEmptySource), "oidc: failed to obtain source from claim name", RefusalReason::kMalformed},
      {with_p256, T(kClaimNoSource), "oidc: source does not exist", RefusalReason::kMalformed},
      {unconfigured, T(kGood), "oidc: validator is not configured", RefusalReason::kIssuer},
      {with_p256, T(kOtherIssuer), "oidc: id token issued by a different provider", RefusalReason::kIssuer},
      {with_p256, T(kOtherAudience), "oidc: expected audience ", RefusalReason::kAudience},
      {no_client, T(kGood), "oidc: invalid configuration, clientID must be provided", RefusalReason::kAudience},
      {checks_expiry, T(kExp1MinAgo), "oidc: token is expired ", RefusalReason::kExpired},
      {checks_expiry, T(kNbfFuture), "oidc: current time ", RefusalReason::kExpired},
      {with_p256, T(kExp6MinAgo), "oidc-validator: stale ID token ", RefusalReason::kExpired},
      {with_p256, T(kNoExp), "oidc-validator: stale ID token ", RefusalReason::kExpired},
      {with_p256, T(kHS256), "oidc: id token signed with unsupported algorithm", RefusalReason::kAlgorithm},
      {with_p256, T(kES256), "oidc: id token signed with unsupported algorithm", RefusalReason::kAlgorithm},
      {with_p256, T(kOtherKey), "failed to verify signature: ", RefusalReason::kSignature},
      {no_keys, T(kGood), "failed to verify signature: ", RefusalReason::kSignature},
      {with_p256, T(kHugeUnknownClaim), "json: ", RefusalReason::kClaims},
  };
  for (const Case& c : cases) {
    testing::ScopedCapture capture;
    auto user = c.v->ValidateCompositeJWT(Background(), c.token);
    ASSERT_FALSE(user.ok()) << c.token;
    EXPECT_THAT(user.error().message, StartsWith(c.text));
    EXPECT_EQ(user.error().reason, c.want) << user.error().message;
    // One line, of the stage that refused.
    const char* line =
        c.want == RefusalReason::kClaims ? "Unable to extract claims from id token: " : "Invalid ID token: ";
    // A list of one matcher demands exactly one line, so a refusal by the verifier must not be
    // followed by a line from the claim mapping.
    EXPECT_THAT(capture.Messages(), ::testing::ElementsAre(StartsWith(line)));
  }
}

}  // namespace
}  // namespace zorvik::validation
