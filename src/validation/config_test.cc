/*
 * Tests that a validator configuration file is decoded by the stated rules and that the validator
 * then acts on it. The first test goes the whole way, from a generated key and tokens through
 * UpdateValidatorConfig to accepted and refused tokens. The others stay with decoding: a table of
 * accepted and refused files, the exact error texts, and key members with escapes. Log lines are
 * captured where they show whether a configuration was applied or a value refused.
 */
#include "validation/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "test/support/jose_helper.h"
#include "test/support/log_capture.h"

namespace zorvik::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kOctKey[] = R"({"kty":"oct","k":"c2VjcmV0","kid":"one"})";

// A file made by hand with a key and tokens from the independent
// implementation: the configured validator accepts the token for its client,
// skips the expiry check and applies the default tolerance of five minutes.
TEST(ValidatorConfigFile, ConfiguresAWorkingValidator) {
  // The time is read once, so the four expiries below keep fixed distances from each other.
  const int64_t now = testing::UnixNow();
  // "acct" is written "Dev1" so that the lower-cased user name expected below shows the claim
  // mapping at work.
  const auto token = [](const char* aud, int64_t exp) {
    return std::string(R"({"key":"rsa","alg":"RS256","payload":{"iss":"https://issuer.test","aud":")") + aud +
           R"(","acct":"Dev1","exp":)" + std::to_string(exp) + "}}";
  };
  // The order sets the indexes used below: 0 is valid, 1 is for another audience, 2 expired 240
  // seconds ago and 3 expired 360 seconds ago. The last two lie 60 seconds on either side of the
  // 300-second tolerance, which leaves token 2 a minute of running time before its result would
  // change.
  auto out = testing::RunJoseHelper(R"({"keys":{"rsa":{"kty":"RSA"}},"tokens":[)" + token("client-1", now + 3600) +
                                    "," + token("someone-else", now + 3600) + "," + token("client-1", now - 240) + "," +
                                    token("client-1", now - 360) + "]}");
  // The file gives no tolerance member, so the validator's default is what tokens 2 and 3 measure.
  const std::string file = R"({"issuer_url":"https://issuer.test","client_id":"client-1","keyset":{"keys":[)" +
                           testing::Text(out, "public_text", "rsa") + "]}}";
  ValidationConfigWatcher w{NewOIDCValidator(sys::Clock::System())};
  testing::ScopedCapture capture;
  ASSERT_TRUE(w.UpdateValidatorConfig(file).ok());
  EXPECT_THAT(capture.Messages(), ElementsAre("Config loaded for issuer='https://issuer.test', clientID='client-1'"));
  // A reference is enough because later updates must act on this same validator, which the watcher
  // keeps alive.
  const OIDCValidator& v = *w.ManagedValidator;
  auto user = v.ValidateCompositeJWT(Background(), testing::Token(out, 0));
  ASSERT_TRUE(user.ok()) << user.error().message;
  EXPECT_EQ(user->UserName, "dev1");
  // Token 1 differs from token 0 only in its audience, so the refusal comes from the client ID
  // check.
  EXPECT_FALSE(v.ValidateCompositeJWT(Background(), testing::Token(out, 1)).ok());
  // Expired four minutes ago: within the tolerance; six: stale.
  EXPECT_TRUE(v.ValidateCompositeJWT(Background(), testing::Token(out, 2)).ok());
  auto stale = v.ValidateCompositeJWT(Background(), testing::Token(out, 3));
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().message, ::testing::HasSubstr("stale ID token"));

  // A file that does not decode leaves the validator as it was.
  capture.Clear();
  // The text is valid JSON of the wrong kind. The missing log line and the token accepted again
  // afterwards show that the earlier issuer, client and keys are still in force.
  ASSERT_FALSE(w.UpdateValidatorConfig("[]").ok());
  EXPECT_THAT(capture.Messages(), IsEmpty());
  EXPECT_TRUE(v.ValidateCompositeJWT(Background(), testing::Token(out, 0)).ok());

  // Without a client ID the audience is not checked.
  ValidationConfigWatcher open{NewOIDCValidator(sys::Clock::System())};
  capture.Clear();
  std::string no_client = file;
  // The removed text is 23 characters long: 11 for the quoted name, 1 for the colon, 10 for the
  // quoted value and 1 for the comma. A changed client ID needs a new count, or the rest is no
  // longer valid JSON.
  no_client.replace(no_client.find(R"("client_id":"client-1",)"), 23, "");
  ASSERT_TRUE(open.UpdateValidatorConfig(no_client).ok());
  EXPECT_THAT(capture.Messages(), ElementsAre("Config loaded for issuer='https://issuer.test', clientID=''"));
  // This is the token refused above for its audience; the same key and issuer now accept it.
  EXPECT_TRUE(open.ManagedValidator->ValidateCompositeJWT(Background(), testing::Token(out, 1)).ok());
}

TEST(ValidatorConfigFile, DecodingRules) {
  // The defaults describe an empty configuration, so a row lists only what its file sets. "ok" is
  // the result of the update as a whole, and the word "refused" in a name is read by the test
  // below, so renaming such a row changes what is expected.
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    std::string issuer = "";
    std::string client = "";
    size_t keys = 0;
    std::optional<int64_t> tolerance = std::nullopt;  // as decoded
  } cases[] = {
      {"null file", "null", true},
      {"empty object", " {} \n", true},
      {"upper-case member names", R"({"ISSUER_URL":"i","Client_ID":"c"})", true, "i", "c"},
      {"exact name wins over folded", R"({"issuer_url":"exact","ISSUER_URL":"folded"})", true, "exact"},
      {"repeated member: last wins", R"({"issuer_url":"a","issuer_url":"b"})", true, "b"},
      {"null members are absent", R"({"issuer_url":null,"keyset":null,"id_token_tolerance_minutes":null})", true},
      {"unknown members ignored", R"({"other":[1,{"x":2}],"issuer_url":"i"})", true, "i"},
      {"key set", std::string(R"({"keyset":{"keys":[)") + kOctKey + "," + kOctKey + "]}}", true, "", "", 2},
      {"tolerance 0", R"({"id_token_tolerance_minutes":0})", true, "", "", 0, 0},
      {"tolerance -3", R"({"id_token_tolerance_minutes":-3})", true, "", "", 0, -3},
      {"tolerance 11 refused by the validator", R"({"id_token_tolerance_minutes":11})", true, "", "", 0, 11},
      {"tolerance int64 min refused by the validator", R"({"id_token_tolerance_minutes":-9223372036854775808})", true,
       "", "", 0, std::numeric_limits<int64_t>::min()},
      {"empty file", "", false},
      {"white space only", "  \n", false},
      {"malformed", R"({"issuer_url":"i")", false},
      {"trailing data", R"({} {})", false},
      {"array", "[]", false},
      {"issuer a number", R"({"issuer_url":5})", false},
      {"client id a list", R"({"client_id":["c"]})", false},
      {"tolerance a fraction", R"({"id_token_tolerance_minutes":2.5})", false},
      {"tolerance with exponent", R"({"id_token_tolerance_minutes":1e1})", false},
      {"tolerance a string", R"({"id_token_tolerance_minutes":"5"})", false},
      {"tolerance beyond int64", R"({"id_token_tolerance_minutes":9223372036854775808})", false},
      {"key set an array", R"({"keyset":[]})", false},
      {"unknown key type", std::string(R"({"keyset":{"keys":[)") + kOctKey + R"(,{"kty":"XYZ"}]}})", false},
      {"repeated member inside a key", R"({"keyset":{"keys":[{"kty":"oct","k":"AQ","k":"AQ"}]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watcher for each row keeps one file's settings from reaching the next.
    ValidationConfigWatcher w{NewOIDCValidator(sys::Clock::System())};
    testing::ScopedCapture capture;
    Status st = w.UpdateValidatorConfig(c.file);
    // A tolerance of 11 decodes, so the update succeeds even though the validator turns the value
    // down; the refusal shows only in the log.
    ASSERT_EQ(st.ok(), c.ok) << (st ? "" : st.error().message);
    if (!c.ok) {
      EXPECT_FALSE(st.error().message.empty());
      // Calling the decoder directly shows that the failure lies in decoding and not in applying
      // the result.
      EXPECT_FALSE(w.loadConfig(c.file));
      continue;
    }
    // What the validator was given; ConfiguresAWorkingValidator shows how it
    // acts on it.
    Result<OIDCValidatorConfig> cfg = w.loadConfig(c.file);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->IssuerURL, c.issuer);
    EXPECT_EQ(cfg->ClientID, c.client);
    EXPECT_EQ(cfg->KeySet.keys.size(), c.keys);
    // Comparing optionals keeps a tolerance of 0 apart from an absent one.
    EXPECT_EQ(cfg->IDTokenToleranceMinutes, c.tolerance);
    // Rows with an issuer are left out because a loaded issuer has its own log line, as the first
    // test shows. For the rest, a refused tolerance gives one message and anything else none. The
    // count covers the loadConfig call above as well, so decoding must stay silent.
    if (c.issuer.empty()) {
      bool refused = std::string(c.name).find("refused") != std::string::npos;
      EXPECT_EQ(capture.Messages().size(), refused ? 1u : 0u);
    }
  }
}

// The whole text is compared. The member appears in its lower-case form even where the file writes
// "Issuer_URL", and a fraction is quoted with its value, as in "number 2.5", where other wrong
// types give only their kind.
TEST(ValidatorConfigFile, WrongTypesNameTheMember) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {R"({"Issuer_URL":5})", R"(json: cannot unmarshal number into member "issuer_url" of type string)"},
      {R"({"client_id":["c"]})", R"(json: cannot unmarshal array into member "client_id" of type string)"},
      {R"({"keyset":"k"})", R"(json: cannot unmarshal string into member "keyset" of type object)"},
      {R"({"id_token_tolerance_minutes":true})",
       R"(json: cannot unmarshal bool into member "id_token_tolerance_minutes" of type int64)"},
      {R"({"id_token_tolerance_minutes":2.5})",
       R"(json: cannot unmarshal number 2.5 into member "id_token_tolerance_minutes" of type int64)"},
      {"[]", "json: cannot unmarshal array into a validator configuration object"},
  };
  for (const Case& c : cases) {
    ValidationConfigWatcher w{NewOIDCValidator(sys::Clock::System())};
    auto cfg = w.loadConfig(c.file);
    // The assertion stops the test here on success, since the next line reads the error.
    ASSERT_FALSE(cfg) << c.file;
    EXPECT_EQ(cfg.error().message, c.error);
  }
}

TEST(ValidatorConfigFile, LoadConfigKeepsKeyMembers) {
  ValidationConfigWatcher w{NewOIDCValidator(sys::Clock::System())};
  // The raw string leaves the backslashes for the JSON reader to decode. "KeySet" in mixed case
  // also checks that a folded member name reaches the key-set reader.
  auto cfg = w.loadConfig(
      R"({"KeySet":{"keys":[{"kty":"oct","k":"AQ","kid":"k\"1<&>\n\u00e9\u2028\u0001","use":"sig","alg":"HS256"}]},
                              "id_token_tolerance_minutes":7})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  ASSERT_EQ(cfg->KeySet.keys.size(), 1u);
  // Escapes survive the way to the key-set reader.
  EXPECT_EQ(cfg->KeySet.keys[0].kid(), "k\"1<&>\n\xc3\xa9\xe2\x80\xa8\x01");
  EXPECT_EQ(cfg->KeySet.keys[0].use(), "sig");
  EXPECT_EQ(cfg->IDTokenToleranceMinutes, 7);
  // loadConfig only decodes: the validator has no keys yet.
  EXPECT_FALSE(w.ManagedValidator->HasKeyID("k\"1<&>\n\xc3\xa9\xe2\x80\xa8\x01"));
  auto absent = w.loadConfig("{}");
  ASSERT_TRUE(absent.ok());
  // Absence has to stay visible to the caller, because 0 is itself a tolerance that a file may
  // set.
  EXPECT_FALSE(absent->IDTokenToleranceMinutes.has_value());
}

}  // namespace
}  // namespace zorvik::validation
