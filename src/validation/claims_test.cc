/*
 * Checks how a claim set given as JSON text becomes an AuthenticatedUser: its user name, domain,
 * groups and logged messages. A fake token parses the text when its claims are asked for, so no
 * signature, key or verifier takes part. The table test sends its rows through the ParseClaims
 * overload that takes a shared pointer, while the other tests cover the reference overload with
 * null mappings, the error path and the two text helpers. Logged messages are compared as a whole
 * list, so an extra or reordered line fails a row.
 */
#include "validation/claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/log_capture.h"

namespace zorvik::validation {
namespace {

// A verified token whose claim set is the given JSON text.
class FakeToken final : public TokenWithClaimsIf {
 public:
  explicit FakeToken(std::string payload) : payload_(std::move(payload)) {}
  // Parses the stored text afresh into the caller's document at each call and passes a parse error
  // on as it is.
  Status Claims(json::Document* target) const override {
    if (Status s = target->Parse(payload_); !s) return s;
    // Text that parses but is no object, such as [1], fails here, which gives the error test a
    // claim set that is valid JSON and still refused.
    if (!target->root().is_object()) return Error{"json: cannot unmarshal into map"};
    return OkStatus();
  }

 private:
  std::string payload_;
};

// The rows fill this by position, so a new field belongs at the end or in every row. An empty {}
// for mappings leaves the claim names empty, which selects the default ones.
struct Case {
  const char* name;
  std::string claims;
  oidc::ClaimMappings mappings;
  std::string want_user;
  std::string want_domain;
  std::vector<std::string> want_groups;
  std::vector<std::string> want_log;
};

// In the first row "Dev1" has no "@", so it is joined with "Lab" to "Dev1@Lab" and then
// lower-cased to "dev1@lab", while Domain stays "Lab". The same rule turns a missing user into
// "@lab".
TEST(ParseClaimsTest, MapsClaimsToUser) {
  const Case cases[] = {
      {"user joined with domain", R"({"acct":"Dev1","domain":"Lab"})", {}, "dev1@lab", "Lab", {}, {}},
      {"user with @ keeps its domain", R"({"acct":"Dev1@Home","domain":"Lab"})", {}, "dev1@home", "Lab", {}, {}},
      {"missing domain", R"({"acct":"Dev1"})", {}, "dev1", "", {}, {}},
      {"empty domain", R"({"acct":"Dev1","domain":""})", {}, "dev1", "", {}, {}},
      {"domain not a text", R"({"acct":"Dev1","domain":5})", {}, "dev1", "", {}, {}},
      {"missing user", R"({"domain":"Lab"})", {}, "@lab", "Lab", {}, {}},
      {"user not a text", R"({"acct":["x"],"domain":"Lab"})", {}, "@lab", "Lab", {}, {}},
      {"nothing", R"({})", {}, "", "", {}, {}},
      {"non-ASCII lowered",
       R"({"acct":"ÉLODIE","domain":"ΣΊΣΥΦΟΣ.GR"})",
       {},
       "élodie@σίσυφοσ.gr",
       "ΣΊΣΥΦΟΣ.GR",
       {},
       {}},
      {"no trimming", R"({"acct":" A ","domain":"B "})", {}, " a @b ", "B ", {}, {}},
      {"repeated claim takes the last", R"({"acct":"a","acct":"B"})", {}, "b", "", {}, {}},
      {"groups in order with case and duplicates",
       R"({"group_names":["Admins@Team","devs","Admins@Team"]})",
       {},
       "",
       "",
       {"Admins@Team", "devs", "Admins@Team"},
       {}},
      {"group claim not a list", R"({"group_names":"Admins"})", {}, "", "", {}, {}},
      {"group items that are not non-empty texts are skipped",
       R"({"group_names":["ok",7,"",null,true,[1,"a"],{"k":"v"},1.5e6]})",
       {},
       "",
       "",
       {"ok"},
       {"unable to parse the group name from 7", "unable to parse the group name from ",
        "unable to parse the group name from <nil>", "unable to parse the group name from true",
        "unable to parse the group name from [1 a]", "unable to parse the group name from map[k:v]",
        "unable to parse the group name from 1.5e+06"}},
      {"mapped claim names",
       R"({"acct":"no","email":"Ann","org":"Corp","groups":["g1"],"group_names":["no"]})",
       {"email", "org", "groups"},
       "ann@corp",
       "Corp",
       {"g1"},
       {}},
      // Claim sets the faster reading leaves to the general one read alike.
      {"invalid UTF-8 repaired",
       "{\"acct\":\"Bad \xff\",\"domain\":\"\\ud800\"}",
       {},
       "bad \xef\xbf\xbd@\xef\xbf\xbd",
       "\xef\xbf\xbd",
       {},
       {}},
      {"negative zero and a long integer as group items",
       R"({"group_names":[-0,123456789012345678901234567890,"g"]})",
       {},
       "",
       "",
       {"g"},
       {"unable to parse the group name from -0", "unable to parse the group name from 1.2345678901234568e+29"}},
      {"empty mapping fields use defaults", R"({"acct":"a","group_names":["g"]})", {"", "", ""}, "a", "", {"g"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each row and before the call, so that it holds the messages of this row
    // alone.
    testing::ScopedCapture capture;
    auto token = std::make_shared<FakeToken>(c.claims);
    Result<AuthenticatedUser> user = ParseClaims(token, &c.mappings);
    ASSERT_TRUE(user.ok()) << user.error().message;
    EXPECT_EQ(user->UserName, c.want_user);
    EXPECT_EQ(user->Domain, c.want_domain);
    EXPECT_EQ(user->GroupNames, c.want_groups);
    // Compares pointers: the user must hold the very token passed in, not a copy.
    EXPECT_EQ(user->RawToken, token);
    EXPECT_EQ(capture.Messages(), c.want_log);
  }
}

TEST(ParseClaimsTest, NullMappingsUseDefaults) {
  FakeToken token(R"({"acct":"X","domain":"D","group_names":["G@H"]})");
  Result<AuthenticatedUser> user = ParseClaims(token, nullptr);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->UserName, "x@d");
  EXPECT_EQ(user->GroupNames, std::vector<std::string>{"G@H"});
  EXPECT_EQ(user->RawToken, nullptr);  // the reference overload leaves it to the caller
}

// The claim set [1] makes FakeToken::Claims fail, and its text must come back without a prefix and
// without a logged line.
TEST(ParseClaimsTest, ClaimsErrorIsReturnedUnchanged) {
  testing::ScopedCapture capture;
  Result<AuthenticatedUser> user = ParseClaims(std::make_shared<FakeToken>("[1]"), nullptr);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message, "json: cannot unmarshal into map");
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(ClaimsHelpersTest, GetUserNameAndConvert) {
  AuthenticatedUser u;
  u.UserName = "ÉLODIE";
  u.Domain = "Ex.Org";
  EXPECT_EQ(getUserName(u), "élodie@ex.org");
  // With an empty domain no "@" is added, so only the lower-casing remains.
  u.Domain.clear();
  EXPECT_EQ(getUserName(u), "élodie");
  json::Value s = json::Value::String("Keep Case");
  EXPECT_EQ(convertInterfaceToString(json::View(s)), "Keep Case");
  json::Value n = json::Value::Number(1, "1");
  EXPECT_EQ(convertInterfaceToString(json::View(n)), "");
  // A default-made View stands for a missing value and reads as empty text, as the number above
  // does.
  EXPECT_EQ(convertInterfaceToString(json::View()), "");
}

}  // namespace
}  // namespace zorvik::validation
