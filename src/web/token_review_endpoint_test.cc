/*
 * Drives the token review handler with in-memory requests and compares the whole answer: status,
 * body text, headers and log lines, in order. Most cases go through Serve, which wires a
 * stack-owned validator into a fresh handler and hands back the response with the captured log.
 * Waiting for a key-set fetch is tested with a validator that refuses first and providers whose
 * fetch the test ends from another thread. The metrics test instead uses signed tokens, real
 * validators and a registry, and looks at how the exposed counters move.
 */
#include "web/token_review_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/monitoring.h"
#include "platform/jose/jose.h"
#include "test/support/fake_http.h"
#include "test/support/jose_helper.h"
#include "test/support/log_capture.h"
#include "validation/aggregated_validator.h"
#include "validation/validator.h"

namespace zorvik::web {
namespace {

// Compared as text, so member order and spacing count. A false "authenticated" and empty user
// members are left out of the JSON, which is why a refusal shows only an empty user object under
// status.
constexpr char kUnauthenticated[] =
    R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":{"creationTimestamp":null},)"
    R"("spec":{},"status":{"user":{}}})";

using testing::FakeRequest;
using testing::FakeResponse;

// Stands in for the registry: refuses unless `accept` is set, and records what it was asked so
// that tests can tell whether the handler got as far as asking.
class FakeValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(
      const Context&, std::string_view token) const override {
    // Copied into a string, because the view is only good for as long as the text it points into,
    // while tests read the record after the handler has returned.
    tokens.emplace_back(token);
    if (!accept) return validation::Refusal(validation::RefusalReason::kIssuer, Error{"failed to validate JWT"});
    return user;
  }
  bool accept = false;
  validation::AuthenticatedUser user;
  // Mutable because the interface method is const. Nothing guards it, so use this fake only where
  // one thread serves.
  mutable std::vector<std::string> tokens;
};

// Holds copies that outlive the handler, the request and the log capture, all local to Serve.
struct Outcome {
  FakeResponse response;
  std::vector<std::string> log;
};

// Runs one review from start to finish on the calling thread. An error as `body` makes reading the
// body fail with that message; a `write_error` makes writing the answer fail. It does not wait for
// deferred answers, so it suits validators that name no providers to refresh.
Outcome Serve(const FakeValidator& validator, const std::string& method, Result<std::string> body,
              std::optional<std::string> write_error = std::nullopt) {
  // The deleter does nothing because the caller's stack owns the validator; the pointer only meets
  // the handler's shared ownership, and the validator must outlive the handler.
  TokenReviewHandler handler(std::shared_ptr<const validation::Validator>(&validator, [](const auto*) {}));
  FakeRequest request(method, "/authenticate", std::move(body));
  Outcome out;
  out.response.write_error = std::move(write_error);
  // Opened after the set-up, so that the log comparison sees just the lines written while serving.
  testing::ScopedCapture capture;
  handler.ServeHTTP(out.response, request);
  out.log = capture.Messages();
  return out;
}

// Pastes its arguments into the JSON without escaping, so callers must pass text that is already
// valid inside a JSON string. The line-break case relies on this: its backslash sequences reach
// the decoder as JSON escapes and become real line breaks in the version.
std::string Review(std::string_view api_version, std::string_view kind, std::string_view token) {
  return "{\"apiVersion\":\"" + std::string(api_version) + "\",\"kind\":\"" + std::string(kind) +
         "\",\"spec\":{\"token\":\"" + std::string(token) + "\"}}";
}

const std::string kValid = Review("authentication.k8s.io/v1beta1", "TokenReview", "tok");

TEST(TokenReviewHandlerTest, RefusesOtherMethodsWith405AndNoBody) {
  // The lower-case "post" shows that the method is compared by exact case, and the empty method
  // that it has no default meaning.
  for (const char* method : {"GET", "post", "PUT", ""}) {
    FakeValidator v;
    Outcome o = Serve(v, method, kValid);
    EXPECT_EQ(o.response.status, 405) << method;
    EXPECT_EQ(o.response.body, "") << method;
    // No "End:" line here: that line closes a review that was answered, and this request is turned
    // away before one is read.
    EXPECT_EQ(o.log,
              (std::vector<std::string>{"Begin: Token review", "Received non-POST method on token review endpoint"}));
    EXPECT_TRUE(v.tokens.empty());
  }
}

// The cases also fix the order of the checks. A body with a wrongly typed member and no apiVersion
// fails as a bad payload, so decoding comes before the version; a literal null decodes to an empty
// review and stops at the version, before the kind or the token is looked at.
TEST(TokenReviewHandlerTest, EveryRefusalAnswers200WithTheUnauthenticatedReview) {
  struct Case {
    const char* name;
    // An Error here stands for a body that could not be read; a string, even an empty one, is a
    // body that was read.
    Result<std::string> body;
    std::string want_error;                 // the ERROR line
    // Empty means the registry must not be asked at all. When set, it is the token exactly as
    // passed on: "a.b.c:extra" arrives whole, not split at the colon.
    std::optional<std::string> want_token;  // what the registry was asked, if anything
  } cases[] = {
      {"body unreadable", Error{"http: request body too large"},
       "Unable to read request body: http: request body too large", std::nullopt},
      {"empty body", std::string(""), "Bad payload: unexpected end of JSON input", std::nullopt},
      {"malformed", std::string("{x"), "Bad payload: invalid character 'x' looking for beginning of object key string",
       std::nullopt},
      {"trailing data", kValid + " {}", "Bad payload: invalid character '{' after top-level value", std::nullopt},
      {"not an object", std::string("[]"),
       "Bad payload: json: cannot unmarshal array into Go value of type v1beta1.TokenReview", std::nullopt},
      {"token not a text", std::string(R"({"apiVersion":"authentication.k8s.io/v1beta1","spec":{"token":5}})"),
       "Bad payload: json: cannot unmarshal number into Go struct field TokenReview.spec.token of type string",
       std::nullopt},
      {"kind not a text", std::string(R"({"kind":["TokenReview"]})"),
       "Bad payload: json: cannot unmarshal array into Go struct field TokenReview.kind of type string", std::nullopt},
      {"metadata field of wrong type", std::string(R"({"metadata":{"generation":1.5},"spec":{"token":"t"}})"),
       "Bad payload: json: cannot unmarshal number 1.5 into Go struct field TokenReview.metadata.generation of type "
       "int64",
       std::nullopt},
      {"status field of wrong type", std::string(R"({"status":{"user":{"groups":"g"}}})"),
       "Bad payload: json: cannot unmarshal string into Go struct field TokenReview.status.user.groups of type "
       "[]string",
       std::nullopt},
      {"literal null", std::string("null"), "Invalid apiversion: ", std::nullopt},
      {"later version", Review("authentication.k8s.io/v1", "TokenReview", "tok"),
       "Invalid apiversion: authentication.k8s.io/v1", std::nullopt},
      {"kind in lower case", Review("authentication.k8s.io/v1beta1", "tokenreview", "tok"), "Invalid kind: tokenreview",
       std::nullopt},
      // Posted values cannot start a log line of their own, nor flood it.
      {"line breaks in the version", Review("x\\r\\nE1216 forged] Invalid token", "TokenReview", "tok"),
       "Invalid apiversion: x\\r\\nE1216 forged] Invalid token", std::nullopt},
      {"huge kind", Review("authentication.k8s.io/v1beta1", std::string(100000, 'K'), "tok"),
       "Invalid kind: " + std::string(256, 'K') + "\u2026(shortened)", std::nullopt},
      {"no spec", std::string(R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview"})"), "Empty token",
       std::nullopt},
      {"empty token", Review("authentication.k8s.io/v1beta1", "TokenReview", ""), "Empty token", std::nullopt},
      {"null token",
       std::string(R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview",)"
                   R"("spec":{"token":null}})"),
       "Empty token", std::nullopt},
      {"registry refuses", Review("authentication.k8s.io/v1beta1", "TokenReview", "a.b.c:extra"),
       "Invalid token: failed to validate JWT", "a.b.c:extra"},
      {"names matched without case, last member wins, unknown ignored",
       std::string(R"({"APIVERSION":"authentication.k8s.io/v1beta1","Kind":"TokenReview","extra":{"x":[1]},)"
                   R"("spec":{"token":"first"},"SPEC":{"Token":"second","audiences":null},)"
                   R"("metadata":{"creationTimestamp":"2024-01-02T03:04:05Z","labels":{"a":"b"}}})"),
       "Invalid token: failed to validate JWT", "second"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeValidator v;
    Outcome o = Serve(v, "POST", c.body);
    EXPECT_EQ(o.response.status, 200);
    EXPECT_EQ(o.response.body, kUnauthenticated);
    EXPECT_EQ(o.response.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    // Exactly one error line between the opening and closing lines: the cause appears in the log
    // once, while the body above stays the same for every cause.
    EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", c.want_error,
                                               "End: Token review - authenticated = false, user = "}));
    if (c.want_token) {
      // Compares the whole list, so asking twice fails as well. With "spec" given twice in
      // different case, only "second" may arrive.
      EXPECT_EQ(v.tokens, std::vector<std::string>{*c.want_token});
    } else {
      EXPECT_TRUE(v.tokens.empty());
    }
  }
}

TEST(TokenReviewHandlerTest, AcceptedTokenAnswersWithPrefixedUserAndGroups) {
  struct Case {
    const char* name;
    // Groups without an "@" are dropped, text from a second "@" on is cut, and the rest is lowered
    // and prefixed: "Ops@Team@Extra" becomes "sso:ops@team". Order and duplicates are kept, so
    // "Admins@Team" appears twice. Lowering goes letter by letter: the closing Σ becomes σ, not
    // the word-final ς.
    std::vector<std::string> groups;
    std::string user;
    // The user object alone; the loop puts the rest of the review around it. With no group left,
    // "groups" is absent rather than an empty list.
    std::string want_user_json;
    std::string logged_user = user;  // a line separator cannot reach the log raw
  } cases[] = {
      {"group rules",
       {"Admins@Team", "devs", "a@b@c", "@x", "Ops@Team@Extra", "Admins@Team"},
       "dev1@lab",
       R"({"username":"sso:dev1@lab","groups":["sso:admins@team","sso:a@b","sso:@x","sso:ops@team","sso:admins@team"]})"},
      {"non-ASCII groups lowered, user kept",
       {"ÉLODIE@ΣΊΣΥΦΟΣ"},
       "MiXed",
       R"({"username":"sso:MiXed","groups":["sso:élodie@σίσυφοσ"]})"},
      {"no usable groups", {"devs", "ops"}, "u", R"({"username":"sso:u"})"},
      {"no groups, empty user", {}, "", R"({"username":"sso:"})"},
      {"escaped as the Go encoder does",
       {"<a>@&b"},
       "x\"<\u2028",
       R"({"username":"sso:x\"\u003c\u2028","groups":["sso:\u003ca\u003e@\u0026b"]})",
       R"(x"<\u2028)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeValidator v;
    v.accept = true;
    v.user.GroupNames = c.groups;
    v.user.UserName = c.user;
    // Set so that a leak into the answer would show: user "u" must still come out as "sso:u".
    v.user.Domain = "Lab";
    // The same thread serves twice: reused buffers must not leak between reviews.
    for (int round = 0; round < 2; ++round) {
      Outcome o = Serve(v, "POST", kValid);
      EXPECT_EQ(o.response.status, 200);
      EXPECT_EQ(o.response.body, R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":)"
                                 R"({"creationTimestamp":null},"spec":{},"status":{"authenticated":true,"user":)" +
                                     c.want_user_json + "}}");
      EXPECT_EQ(o.log,
                (std::vector<std::string>{"Begin: Token review",
                                          "End: Token review - authenticated = true, user = sso:" + c.logged_user}));
    }
  }
}

// The status stays 200 although the body could not be written; the write error takes the place of
// the closing line, so a log without "End:" marks an answer that was not delivered.
TEST(TokenReviewHandlerTest, WriteFailureIsLoggedWithoutEndLine) {
  FakeValidator v;
  v.accept = true;
  v.user.UserName = "u";
  Outcome o = Serve(v, "POST", kValid, "connection reset");
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", "Error writing response: connection reset"}));

  FakeValidator refusing;
  o = Serve(refusing, "POST", kValid, "broken pipe");
  // A refused review whose answer also fails logs both errors, the cause of the refusal first.
  EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", "Invalid token: failed to validate JWT",
                                             "Error writing response: broken pipe"}));
}

// A provider whose key-set fetch the test ends.
class ScriptedProvider final : public validation::KeySetRefreshIf {
 public:
  // kRefuses returns false and never calls `done`; kFetches keeps `done` until End; kDoneAtOnce
  // calls it before AwaitKeySet has returned, the order a handler that counts its pending fetches
  // must cope with.
  enum Mode { kRefuses, kFetches, kDoneAtOnce };
  explicit ScriptedProvider(Mode mode, bool changed = false) : mode_(mode), changed_(changed) {}
  bool AwaitKeySet(std::string_view kid, std::function<void(bool)> done) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the mode is looked at, so a provider that refuses still shows that it was
    // asked.
    kids.emplace_back(kid);
    if (mode_ == kRefuses) return false;
    if (mode_ == kDoneAtOnce) {
      // Runs with mu_ held, so the callback must not call back into this provider.
      done(changed_);
    } else {
      waiters_.push_back(std::move(done));
    }
    return true;
  }
  // Ends the fetch from a thread of its own, as the refresher does.
  void End() {
    std::vector<std::function<void(bool)>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken out under the lock and called without it, so callbacks are free to use the provider
      // again. Each callback runs once: a second End finds an empty list.
      waiters.swap(waiters_);
    }
    // The join means that every callback has returned by the time End does, though on another
    // thread than the one that served the request.
    std::thread([waiters, changed = changed_] {
      for (const auto& w : waiters) w(changed);
    }).join();
  }
  std::vector<std::string> kids;

 private:
  Mode mode_;
  // Handed to `done`: whether the fetch brought a key set different from the one before.
  bool changed_;
  std::mutex mu_;
  std::vector<std::function<void(bool)>> waiters_;
};

// Refuses at the signature check the first time, naming its providers; then
// accepts when `accept_later`, as after a fetch that brought the key.
class LackingKeyValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(const Context&,
                                                                                  std::string_view) const override {
    // The increment comes first in the condition, so every call is counted, whichever way it is
    // decided.
    if (++calls == 1 || !accept_later) {
      validation::Refusal refusal(validation::RefusalReason::kSignature, Error{"failed to validate JWT"});
      // The key id and the providers are what let the handler wait instead of refusing at once; it
      // passes this id to each provider.
      refusal.kid = "k2";
      refusal.refreshable.assign(providers.begin(), providers.end());
      return refusal;
    }
    validation::AuthenticatedUser u;
    u.UserName = "dev1";
    return u;
  }
  bool accept_later = false;
  std::vector<std::shared_ptr<ScriptedProvider>> providers;
  // Atomic because the second judgement can come from the thread that ends the fetch, while the
  // test thread made the first.
  mutable std::atomic<int> calls{0};
};

TEST(TokenReviewHandlerTest, ATokenNamingAnUnknownKeyWaitsForItsProvidersWithoutAThread) {
  using Mode = ScriptedProvider::Mode;
  const std::string refused = "End: Token review - authenticated = false, user = ";
  const std::string accepted = "End: Token review - authenticated = true, user = sso:dev1";
  struct Case {
    const char* name;
    std::vector<std::pair<Mode, bool>> providers;  // mode, whether its fetch brings a changed set
    // Whether ServeHTTP returns with the answer still pending. In the last case the fetch is over
    // before it returns, so it answers directly even though the token was judged twice.
    bool deferred;
    // Two only when some fetch reports a changed set; with unchanged keys the verdict could not
    // differ, so the token is not judged again.
    int judged;  // times the registry was asked
    std::string end;
  } cases[] = {
      {"no provider may fetch now", {{Mode::kRefuses, true}}, false, 1, refused},
      {"the fetch brings the key", {{Mode::kFetches, true}}, true, 2, accepted},
      {"the fetch brings nothing new, fails or takes too long", {{Mode::kFetches, false}}, true, 1, refused},
      {"one of two providers changed", {{Mode::kFetches, false}, {Mode::kFetches, true}}, true, 2, accepted},
      {"fetched before the handler had asked every provider",
       {{Mode::kDoneAtOnce, true}, {Mode::kRefuses, false}},
       false,
       2,
       accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LackingKeyValidator v;
    for (const auto& [mode, changed] : c.providers) {
      v.providers.push_back(std::make_shared<ScriptedProvider>(mode, changed));
      // Follows the flag, not the mode. In the first case the validator would therefore accept a
      // second call, and the expected refusal proves that none was made.
      v.accept_later = v.accept_later || changed;
    }
    TokenReviewHandler handler(std::shared_ptr<const validation::Validator>(&v, [](const auto*) {}));
    FakeRequest request("POST", "/authenticate", kValid);
    FakeResponse response;
    // Stays open to the end of the case, since the closing line of a deferred review is logged
    // from the provider's thread.
    testing::ScopedCapture capture;
    handler.ServeHTTP(response, request);
    EXPECT_EQ(request.deferred(), c.deferred);
    if (c.deferred) {
      EXPECT_EQ(response.body, "");  // nothing answered while the fetch runs
      for (const auto& p : v.providers) p->End();
      // The minute only bounds a hang. ASSERT leaves the test here, so the checks below never read
      // an unfinished answer.
      ASSERT_TRUE(request.WaitDone(std::chrono::seconds(60)));
    }
    // Each provider is asked exactly once, also when another one has already finished or refused;
    // the second judgement starts no new wait.
    for (const auto& p : v.providers) EXPECT_EQ(p->kids, std::vector<std::string>{"k2"});
    EXPECT_EQ(v.calls.load(), c.judged);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.find("\"authenticated\":true") != std::string::npos, c.end == accepted);
    EXPECT_EQ(capture.Messages().front(), "Begin: Token review");
    EXPECT_EQ(capture.Messages().back(), c.end);
  }
}

// The review counters of the metrics, by their labels.
std::map<std::string, double> ReviewCounts(monitoring::ServiceMetrics& metrics) {
  // The brace belongs to the prefix: it passes over comment lines and any metric whose name merely
  // begins the same way.
  constexpr std::string_view kSeries = "zorvik_token_reviews_total{";
  std::map<std::string, double> counts;
  std::istringstream text(metrics.registry().Expose());
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with(kSeries)) continue;
    // Splits a sample such as zorvik_token_reviews_total{result="authenticated",reason="none"} 3
    // into the key result="authenticated",reason="none" and the value 3. This needs label values
    // without a brace followed by a space.
    const size_t labels_end = line.find("} ");
    counts[line.substr(kSeries.size(), labels_end - kSeries.size())] = std::stod(line.substr(labels_end + 2));
  }
  return counts;
}

// Every class of refusal that the validators give reaches the review counter
// under its own label: tokens signed by the independent implementation,
// judged by real validators behind the registry.
TEST(TokenReviewMetricsTest, EveryRefusalClassIsCountedUnderItsLabel) {
  const std::string now = std::to_string(testing::UnixNow());
  const std::string later = std::to_string(testing::UnixNow() + 3600);
  // A fragment without braces: each token adds its own expiry and closes the object.
  const std::string claims = R"("iss":"https://issuer.test","aud":"client-1","acct":"dev1")";
  // `payload` is pasted in as a JSON object, not as a quoted string, and `key` names one of the
  // keys declared in the request below.
  auto token = [](const char* key, const char* alg, const std::string& payload) {
    return std::string(R"({"key":")") + key + R"(","alg":")" + alg + R"(","payload":)" + payload + "}";
  };
  // The order must match the enum below, whose values index the signed results. The stale token
  // expired 360 seconds ago, past the tolerance. The last one supplies its payload as text, to
  // carry 1e400, a number too large for a double.
  const std::string tokens[] = {
      token("rsa", "RS256", "{" + claims + R"(,"exp":)" + later + "}"),
      token("rsa", "RS256", "{" + claims + R"(,"exp":"soon"})"),
      token("rsa", "RS256", R"({"iss":"https://other.test","aud":"client-1","exp":)" + later + "}"),
      token("rsa", "RS256", R"({"iss":"https://issuer.test","aud":"other","exp":)" + later + "}"),
      token("rsa", "RS256", "{" + claims + R"(,"exp":)" + std::to_string(testing::UnixNow() - 360) + "}"),
      token("rsa", "RS256", "{" + claims + R"(,"exp":)" + later + R"(,"nbf":)" + later + "}"),
      token("oct", "HS256", "{" + claims + R"(,"exp":)" + later + "}"),
      token("rsa_other", "RS256", "{" + claims + R"(,"exp":)" + later + "}"),
      R"({"key":"rsa","alg":"RS256","raw_payload":"{)" + std::string(R"(\"iss\":\"https://issuer.test\",)") +
          R"(\"aud\":\"client-1\",\"big\":1e400,\"exp\":)" + later + R"(}"})",
  };
  std::string request = R"({"keys":{"rsa":{"kty":"RSA"},"rsa_other":{"kty":"RSA"},"oct":{"kty":"oct"}},"tokens":[)";
  // A comma goes before each token but the first, which is recognized by the opening bracket still
  // being the last character.
  for (const std::string& t : tokens) request += (request.back() == '[' ? "" : ",") + t;
  const json::Value out = testing::RunJoseHelper(request + "]}");
  enum { kGood, kExpNotANumber, kOtherIssuer, kOtherAudience, kStale, kNotYetValid, kHS256, kOtherKey, kHugeClaim };

  // "rsa_other" is left out on purpose, so its token fails at the signature. The "oct" key is
  // included, which shows that the HS256 token is refused for its algorithm and not for want of a
  // key.
  auto keys = jose::ParseJsonWebKeySet(R"({"keys":[)" + testing::Text(out, "public_text", "rsa") + "," +
                                       testing::Text(out, "private_text", "oct") + "]}");
  ASSERT_TRUE(keys) << keys.error().message;
  auto key_set = std::make_shared<const validation::OIDCKeySet>(std::move(*keys));
  // Set up as the validator files and providers set them up, or with the
  // verifier's own expiry check on.
  auto validator = [&](bool verifier_checks_expiry) {
    auto v = validation::NewOIDCValidator();
    v->UpdateOIDCConfig(
        validation::VerifierSettings{.ClientID = "client-1", .SkipExpiryCheck = !verifier_checks_expiry});
    v->UpdateIssuerURL("https://issuer.test");
    v->UpdateKeySet(key_set);
    return std::shared_ptr<validation::OIDCValidatorIf>(v);
  };
  struct Case {
    std::string token;
    // Three set-ups must count as "issuer": a validator for another issuer, one that was never
    // configured, and a registry with none.
    std::shared_ptr<validation::OIDCValidatorIf> validator;  // null: an empty registry
    const char* labels;
  } cases[] = {
      {testing::Token(out, kGood), validator(false), R"(result="authenticated",reason="none")"},
      {"not-a-token", validator(false), R"(result="unauthenticated",reason="malformed_token")"},
      {testing::Token(out, kExpNotANumber), validator(false), R"(result="unauthenticated",reason="malformed_token")"},
      {testing::Token(out, kOtherIssuer), validator(false), R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kGood), validation::NewOIDCValidator(), R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kGood), nullptr, R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kOtherAudience), validator(false), R"(result="unauthenticated",reason="audience")"},
      {testing::Token(out, kStale), validator(false), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kStale), validator(true), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kNotYetValid), validator(true), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kHS256), validator(false), R"(result="unauthenticated",reason="algorithm")"},
      {testing::Token(out, kOtherKey), validator(false), R"(result="unauthenticated",reason="signature")"},
      {testing::Token(out, kHugeClaim), validator(false), R"(result="unauthenticated",reason="claims")"},
  };
  // Shared by all cases, so counts pile up and each case is judged by the change it makes.
  auto metrics = std::make_shared<monitoring::ServiceMetrics>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    SCOPED_TRACE(c.token);
    auto registry = validation::NewMultiValidator();
    if (c.validator) registry->AddValidator("issuer.json", c.validator);
    TokenReviewHandler handler(registry, metrics);
    FakeRequest request("POST", "/authenticate", Review("authentication.k8s.io/v1beta1", "TokenReview", c.token));
    FakeResponse response;
    // Taken before serving; the increment then starts an unseen label set from zero. Comparing
    // whole maps also catches a review counted twice or under a second label.
    std::map<std::string, double> want = ReviewCounts(*metrics);
    ++want[c.labels];
    {
      testing::ScopedCapture capture;
      handler.ServeHTTP(response, request);
    }
    // Read straight after ServeHTTP, so every case here must be answered, and counted, before that
    // call returns.
    EXPECT_EQ(ReviewCounts(*metrics), want);
  }
}

// Ties the exported constant to the literal used above, without a handler in between, so an
// encoding change shows up here on its own.
TEST(TokenReviewJSONTest, UnauthenticatedConstantEncodesToTheFixedAnswer) {
  std::string out;
  AppendTokenReviewJSON(&out, UnauthenticatedResponse);
  EXPECT_EQ(out, kUnauthenticated);
  EXPECT_EQ(out.back(), '}');  // no trailing newline
}

}  // namespace
}  // namespace zorvik::web
