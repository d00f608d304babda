/*
 * Runs TokenReviewHandler in process on fake requests and compares the answer bytes, the log
 * lines, the counted labels and what the validator was asked. The plain cases go through Serve or
 * ServeWith, which build a handler around a validator on the caller's stack, serve one POST or
 * other method and return what came out. Reviews that wait for keys pair LackingKeyValidator,
 * whose refusal names providers, with ScriptedProvider, whose fetch the test ends by hand after
 * ServeHTTP has returned. The metrics test instead puts real validators and signed tokens behind a
 * registry and reads the counters back from their text form. Expected answers are spelled out in
 * full, so a changed member order or an added empty member fails here.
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
#include "validation/multi_validator.h"
#include "validation/validator.h"

namespace zorvik::web {
namespace {

// The refusal has no "authenticated" member, since false is left out, while the empty user object
// is written. Its last two braces close status and the review; the test of waiting reviews cuts in
// there to add an error member.
constexpr char kUnauthenticated[] =
    R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":{"creationTimestamp":null},)"
    R"("spec":{},"status":{"user":{}}})";

using testing::FakeRequest;
using testing::FakeResponse;

// Refuses unless `accept` is set, and then answers with `user` as the test filled it. The token
// list has no lock, so one instance serves one thread at a time.
class FakeValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(
      const Context&, std::string_view token) const override {
    // Recorded before the verdict, so a refused token shows up too; an empty list therefore proves
    // that the handler stopped before asking the validator.
    tokens.emplace_back(token);
    // The message reappears in the log behind "Invalid token: ", which is how the cases below
    // recognise a refusal that came from the validator.
    if (!accept) return validation::Refusal(validation::RefusalReason::kIssuer, Error{"failed to validate JWT"});
    return user;
  }
  bool accept = false;
  validation::AuthenticatedUser user;
  // Mutable because validation is const for its callers, yet the fake has to note what it was
  // asked.
  mutable std::vector<std::string> tokens;
};

struct Outcome {
  FakeResponse response;
  std::vector<std::string> log;
};

// Serves one request and returns the response together with the log lines written meanwhile. The
// body is a Result so that a case can pass a read error in place of text; `write_error`, when set,
// makes the response's write fail with that message.
Outcome Serve(const FakeValidator& validator, const std::string& method, Result<std::string> body,
              std::optional<std::string> write_error = std::nullopt) {
  // The deleter does nothing because the validator belongs to the caller. That holds as long as
  // the handler does not outlive the validator, and here the handler ends with this function.
  TokenReviewHandler handler(std::shared_ptr<const validation::Validator>(&validator, [](const auto*) {}));
  FakeRequest request(method, "/authenticate", std::move(body));
  Outcome out;
  out.response.write_error = std::move(write_error);
  testing::ScopedCapture capture;
  handler.ServeHTTP(out.response, request);
  out.log = capture.Messages();
  return out;
}

// Pastes its arguments between quotes without escaping them. A case can thus send JSON escapes, as
// the one with \\r\\n does, but a bare quote or backslash in an argument would change or break the
// JSON.
std::string Review(std::string_view api_version, std::string_view kind, std::string_view token) {
  return "{\"apiVersion\":\"" + std::string(api_version) + "\",\"kind\":\"" + std::string(kind) +
         "\",\"spec\":{\"token\":\"" + std::string(token) + "\"}}";
}

// The token need not be a real JWT, since FakeValidator does not look inside it.
const std::string kValid = Review("authentication.k8s.io/v1beta1", "TokenReview", "tok");

// The body is a valid review, so the method alone can cause the refusal. "post" shows that the
// method is compared with its case, and the empty method is refused like the others. The log has
// two lines here: no "End" line follows, because no review is sent.
TEST(TokenReviewHandlerTest, RefusesOtherMethodsWith405AndNoBody) {
  for (const char* method : {"GET", "post", "PUT", ""}) {
    FakeValidator v;
    Outcome o = Serve(v, method, kValid);
    EXPECT_EQ(o.response.status, 405) << method;
    EXPECT_EQ(o.response.body, "") << method;
    EXPECT_EQ(o.log,
              (std::vector<std::string>{"Begin: Token review", "Received non-POST method on token review endpoint"}));
    EXPECT_TRUE(v.tokens.empty());
  }
}

// The cases pin the order of the checks: the whole body is decoded, then apiVersion, kind and
// token are tested, then the registry is asked. The body with generation 1.5 has no apiVersion,
// yet the decode error is what gets logged. A literal null decodes to an empty review and so fails
// at the version, with nothing after the colon. Where a member comes twice, the later one counts:
// "first" under spec gives way to "second" under SPEC.
TEST(TokenReviewHandlerTest, EveryRefusalAnswers200WithTheUnauthenticatedReview) {
  struct Case {
    const char* name;
    Result<std::string> body;
    std::string want_error;                 // the ERROR line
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
    // The whole log is compared, so each refusal gives exactly one cause line between "Begin" and
    // "End". This also catches a posted line break that would split the cause in two.
    EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", c.want_error,
                                               "End: Token review - authenticated = false, user = "}));
    // Without a wanted token the registry must not have been asked at all; with one, it must have
    // been asked once, with the text unchanged, including the ":extra" part.
    if (c.want_token) {
      EXPECT_EQ(v.tokens, std::vector<std::string>{*c.want_token});
    } else {
      EXPECT_TRUE(v.tokens.empty());
    }
  }
}

// A group without "@" is dropped, and one with several is cut before the second: "a@b@c" gives
// "sso:a@b", and "Ops@Team@Extra" gives "sso:ops@team". Order and duplicates stay, so
// "Admins@Team" given twice comes out twice. Groups are lowered letter by letter, which turns a
// final capital sigma into a plain σ, not ς. The user name keeps its case, and an empty one still
// gets the prefix. When no group is left, the groups member is omitted.
TEST(TokenReviewHandlerTest, AcceptedTokenAnswersWithPrefixedUserAndGroups) {
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    std::string user;
    std::string want_user_json;
    // Takes the value of `user`, which is declared earlier and therefore already set, unless a
    // case gives its own. The last case does, as the log keeps the quote and "<" that the JSON
    // escapes, and escapes just the separator.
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
    // Set to show that the domain does not reach the answer or the log: no expected text contains
    // "Lab", and "MiXed" comes out as "sso:MiXed".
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

// The status stays 200 because the failure comes while the body is being written. The missing
// "End" line is what tells a lost answer from a sent one in the log.
TEST(TokenReviewHandlerTest, WriteFailureIsLoggedWithoutEndLine) {
  FakeValidator v;
  v.accept = true;
  v.user.UserName = "u";
  Outcome o = Serve(v, "POST", kValid, "connection reset");
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", "Error writing response: connection reset"}));

  // A refusal whose answer cannot be written logs both the cause and the write error, in that
  // order.
  FakeValidator refusing;
  o = Serve(refusing, "POST", kValid, "broken pipe");
  EXPECT_EQ(o.log, (std::vector<std::string>{"Begin: Token review", "Invalid token: failed to validate JWT",
                                             "Error writing response: broken pipe"}));
}

// A provider whose key-set fetch the test ends, with the given outcome.
class ScriptedProvider final : public validation::KeySetRefreshIf {
 public:
  // kRefuses turns the caller away and drops the callback, so its outcome is not delivered.
  // kFetches keeps the callback until End. kDoneAtOnce calls it before AwaitKeySet returns, which
  // is the case where a fetch ends while the handler is still going through its providers.
  enum Mode { kRefuses, kFetches, kDoneAtOnce };
  explicit ScriptedProvider(Mode mode, validation::KeySetFetch outcome = validation::KeySetFetch::kNotFound)
      : mode_(mode), outcome_(outcome) {}
  bool AwaitKeySet(const Context&, std::string_view kid, std::function<void(validation::KeySetFetch)> done) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Noted before the mode is looked at, so a provider that refuses also shows that it was asked,
    // and for which key.
    kids.emplace_back(kid);
    if (mode_ == kRefuses) return false;
    if (mode_ == kDoneAtOnce) {
      // The callback runs with mu_ held, so it must not call back into this provider: the mutex is
      // not recursive.
      done(outcome_);
    } else {
      waiters_.push_back(std::move(done));
    }
    return true;
  }
  // Ends the fetch from a thread of its own, as the refresher does.
  void End() {
    std::vector<std::function<void(validation::KeySetFetch)>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken out under the lock and called after it is released, so a callback may ask this
      // provider again without blocking. The swap also means a second End finds nothing and cannot
      // call a waiter twice.
      waiters.swap(waiters_);
    }
    // The join makes End return only after each callback has run, though on another thread than
    // the one that served the request.
    std::thread([waiters, outcome = outcome_] {
      for (const auto& w : waiters) w(outcome);
    }).join();
  }
  std::vector<std::string> kids;

 private:
  Mode mode_;
  validation::KeySetFetch outcome_;
  std::mutex mu_;
  std::vector<std::function<void(validation::KeySetFetch)>> waiters_;
};

// Refuses at the signature check the first time, naming its providers; then
// accepts when `accept_later`, as after a fetch that brought the key.
class LackingKeyValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(const Context&,
                                                                                  std::string_view) const override {
    // With `accept_later`, call 1 refuses and call 2 accepts. Without it every call refuses, and
    // names the key and the providers again, so a handler that kept waiting after its second
    // judgement would show up in `calls` and in the providers' `kids`.
    if (++calls == 1 || !accept_later) {
      validation::Refusal refusal(validation::RefusalReason::kSignature, Error{"failed to validate JWT"});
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
  // Atomic because the second judgement may run on the thread that End starts, not on the one that
  // called ServeHTTP.
  mutable std::atomic<int> calls{0};
};

// The token is judged again only if some fetch ended with kFound; kNotFound and kUnavailable alone
// leave the first refusal standing. With kNotFound and kFound, for example, the registry is asked
// twice and the token is accepted. With kNotFound and kUnavailable it is asked once, and the
// refusal counts as one for want of keys, since the provider that could not be reached might have
// had the key.
TEST(TokenReviewHandlerTest, ATokenNamingAnUnknownKeyWaitsForItsProvidersWithoutAThread) {
  using Mode = ScriptedProvider::Mode;
  constexpr auto kFound = validation::KeySetFetch::kFound;
  constexpr auto kNotFound = validation::KeySetFetch::kNotFound;
  constexpr auto kUnavailable = validation::KeySetFetch::kUnavailable;
  const std::string refused = "End: Token review - authenticated = false, user = ";
  const std::string accepted = "End: Token review - authenticated = true, user = sso:dev1";
  // The answer of a refusal for want of keys (UNAVAILABLE_KEYS_AS_ERROR).
  const std::string unavailable = std::string(kUnauthenticated)
                                      .replace(std::string(kUnauthenticated).size() - 2, 2,
                                               R"(,"error":"signing keys of the token's issuer unavailable"}})");
  struct Case {
    const char* name;
    std::vector<std::pair<Mode, validation::KeySetFetch>> providers;  // mode, how its fetch ends
    // False also where the fetch ends inside AwaitKeySet: the second judgement then happens within
    // ServeHTTP, and the request is answered before it returns.
    bool deferred;
    int judged;  // times the registry was asked
    std::string end;
    bool keys_unavailable = false;  // answered so with UNAVAILABLE_KEYS_AS_ERROR
  } cases[] = {
      {"no provider may fetch now", {{Mode::kRefuses, kFound}}, false, 1, refused},
      {"the fetch brings the key", {{Mode::kFetches, kFound}}, true, 2, accepted},
      {"the fetch answers without the key", {{Mode::kFetches, kNotFound}}, true, 1, refused},
      {"the fetch fails or takes too long", {{Mode::kFetches, kUnavailable}}, true, 1, refused, true},
      {"one of two providers has the key", {{Mode::kFetches, kNotFound}, {Mode::kFetches, kFound}}, true, 2, accepted},
      {"one has the key but the token still fails, the other unavailable",
       {{Mode::kFetches, kUnavailable}, {Mode::kFetches, kFound}},
       true,
       2,
       refused,
       true},
      {"one without the key, the other unavailable",
       {{Mode::kFetches, kNotFound}, {Mode::kFetches, kUnavailable}},
       true,
       1,
       refused,
       true},
      {"fetched before the handler had asked every provider",
       {{Mode::kDoneAtOnce, kFound}, {Mode::kRefuses, kNotFound}},
       false,
       2,
       accepted},
  };
  for (const Case& c : cases) {
    // Both settings run through each case because they may differ in the body of a refusal and
    // nowhere else: judgements, deferral and the closing log line must be the same.
    for (const bool as_error : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(as_error);
      LackingKeyValidator v;
      for (const auto& [mode, outcome] : c.providers) {
        v.providers.push_back(std::make_shared<ScriptedProvider>(mode, outcome));
        // Only a provider that has the key (alone) lets the token in.
        v.accept_later = v.accept_later || (outcome == kFound && c.end == accepted);
      }
      ReviewOptions options;
      options.unavailable_keys_as_error = as_error;
      TokenReviewHandler handler(std::shared_ptr<const validation::Validator>(&v, [](const auto*) {}), nullptr,
                                 options);
      FakeRequest request("POST", "/authenticate", kValid);
      FakeResponse response;
      testing::ScopedCapture capture;
      handler.ServeHTTP(response, request);
      EXPECT_EQ(request.deferred(), c.deferred);
      if (c.deferred) {
        EXPECT_EQ(response.body, "");  // nothing answered while the fetch runs
        for (const auto& p : v.providers) p->End();
        // The callbacks run on another thread, so the response may be read only after the request
        // is done. A timeout has to stop the test here, as the checks below would otherwise read a
        // response that may still be written.
        ASSERT_TRUE(request.WaitDone(std::chrono::seconds(60)));
      }
      // Each provider is asked exactly once, with the key id from the refusal, even if one before
      // it has already delivered the key or one refuses to fetch.
      for (const auto& p : v.providers) EXPECT_EQ(p->kids, std::vector<std::string>{"k2"});
      EXPECT_EQ(v.calls.load(), c.judged);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.find("\"authenticated\":true") != std::string::npos, c.end == accepted);
      if (c.end == refused) {
        EXPECT_EQ(response.body, as_error && c.keys_unavailable ? unavailable : kUnauthenticated);
      }
      EXPECT_EQ(capture.Messages().front(), "Begin: Token review");
      EXPECT_EQ(capture.Messages().back(), c.end);
    }
  }
}

// The review counters of the metrics, by their labels.
std::map<std::string, double> ReviewCounts(monitoring::ServiceMetrics& metrics) {
  constexpr std::string_view kSeries = "zorvik_token_reviews_total{";
  std::map<std::string, double> counts;
  std::istringstream text(metrics.registry().Expose());
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with(kSeries)) continue;
    const size_t labels_end = line.find("} ");
    // Cuts a line such as zorvik_token_reviews_total{result="authenticated",reason="none"} 2 into
    // the text between the braces as the key and 2 as the value. The labels keep the order in
    // which they are exposed, so expected keys must use the same one.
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
  // Left without braces so that each token can add its own exp or nbf before closing the object.
  const std::string claims = R"("iss":"https://issuer.test","aud":"client-1","acct":"dev1")";
  auto token = [](const char* key, const char* alg, const std::string& payload) {
    return std::string(R"({"key":")") + key + R"(","alg":")" + alg + R"(","payload":)" + payload + "}";
  };
  // Each token departs from the first in the one point that should decide its class. The stale one
  // expired 360 seconds ago, which has to lie beyond the tolerance, since it must be refused even
  // with the verifier's own check off. The last carries 1e400, a number too large for a double,
  // inside a raw payload.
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
  // The text ends in "[" before the first token alone, so that one gets no comma and the later
  // ones do.
  for (const std::string& t : tokens) request += (request.back() == '[' ? "" : ",") + t;
  const json::Value out = testing::RunJoseHelper(request + "]}");
  // Indexes into `tokens`, and so into the helper's output; the names must stay in the order of
  // that array.
  enum { kGood, kExpNotANumber, kOtherIssuer, kOtherAudience, kStale, kNotYetValid, kHS256, kOtherKey, kHugeClaim };

  // "rsa_other" is left out, so its token finds no key that verifies it and fails at the
  // signature. The "oct" key is in the set, so the HS256 token is refused for its algorithm and
  // not for lack of a key.
  auto keys = jose::ParseJsonWebKeySet(R"({"keys":[)" + testing::Text(out, "public_text", "rsa") + "," +
                                       testing::Text(out, "private_text", "oct") + "]}");
  ASSERT_TRUE(keys) << keys.error().message;
  auto key_set = std::make_shared<const validation::OIDCKeySet>(std::move(*keys));
  // Set up as the validator files and providers set them up, or with the
  // verifier's own expiry check on.
  auto validator = [&](bool verifier_checks_expiry) {
    auto v = validation::NewOIDCValidator(sys::Clock::System());
    v->UpdateOIDCConfig(
        validation::VerifierSettings{.ClientID = "client-1", .SkipExpiryCheck = !verifier_checks_expiry});
    v->UpdateIssuerURL("https://issuer.test");
    v->UpdateKeySet(key_set);
    return std::shared_ptr<validation::OIDCValidatorIf>(v);
  };
  struct Case {
    std::string token;
    std::shared_ptr<validation::OIDCValidatorIf> validator;  // null: an empty registry
    const char* labels;
  } cases[] = {
      {testing::Token(out, kGood), validator(false), R"(result="authenticated",reason="none")"},
      {"not-a-token", validator(false), R"(result="unauthenticated",reason="malformed_token")"},
      {testing::Token(out, kExpNotANumber), validator(false), R"(result="unauthenticated",reason="malformed_token")"},
      {testing::Token(out, kOtherIssuer), validator(false), R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kGood), validation::NewOIDCValidator(sys::Clock::System()),
       R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kGood), nullptr, R"(result="unauthenticated",reason="issuer")"},
      {testing::Token(out, kOtherAudience), validator(false), R"(result="unauthenticated",reason="audience")"},
      {testing::Token(out, kStale), validator(false), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kStale), validator(true), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kNotYetValid), validator(true), R"(result="unauthenticated",reason="expired")"},
      {testing::Token(out, kHS256), validator(false), R"(result="unauthenticated",reason="algorithm")"},
      {testing::Token(out, kOtherKey), validator(false), R"(result="unauthenticated",reason="signature")"},
      {testing::Token(out, kHugeClaim), validator(false), R"(result="unauthenticated",reason="claims")"},
  };
  // Shared by all cases, so the counts add up: "expired" occurs three times and must reach 3.
  auto metrics = std::make_shared<monitoring::ServiceMetrics>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    SCOPED_TRACE(c.token);
    auto registry = validation::NewMultiValidator();
    if (c.validator) registry->AddValidator("issuer.json", c.validator);
    TokenReviewHandler handler(registry, metrics);
    FakeRequest request("POST", "/authenticate", Review("authentication.k8s.io/v1beta1", "TokenReview", c.token));
    FakeResponse response;
    std::map<std::string, double> want = ReviewCounts(*metrics);
    // The earlier counts plus one for this case; a label not seen before starts at 0. Comparing
    // whole maps proves that the review raised its own counter once and no other.
    ++want[c.labels];
    {
      testing::ScopedCapture capture;
      handler.ServeHTTP(response, request);
    }
    EXPECT_EQ(ReviewCounts(*metrics), want);
  }
}

// Refuses with a given class, its keys unavailable or not; accepts "good".
class ClassValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(
      const Context&, std::string_view token) const override {
    if (token == "good") {
      validation::AuthenticatedUser u;
      u.UserName = "dev1";
      // The second name has no "@", so an accepted review should list the first group alone.
      u.GroupNames = {"Admins@Team", "dropped"};
      return u;
    }
    validation::Refusal refusal(reason, Error{"failed to validate JWT"});
    // Set apart from `reason`, so a test can combine any class with missing keys and see which of
    // the two decides the answer and the label.
    refusal.keys_unavailable = keys_unavailable;
    return refusal;
  }
  validation::RefusalReason reason = validation::RefusalReason::kSignature;
  bool keys_unavailable = false;
};

struct Served {
  std::string body;
  std::vector<std::string> log;
};

// Like Serve, but with options and an observer, and for POST alone. The check for 200 sits in
// here, so every review sent through it is held to that status, refused or not.
Served ServeWith(const ClassValidator& v, ReviewOptions options, const std::string& body,
                 std::shared_ptr<ReviewObserverIf> observer = nullptr) {
  TokenReviewHandler handler(std::shared_ptr<const validation::Validator>(&v, [](const auto*) {}), std::move(observer),
                             options);
  FakeRequest request("POST", "/authenticate", body);
  FakeResponse response;
  testing::ScopedCapture capture;
  handler.ServeHTTP(response, request);
  EXPECT_EQ(response.status, 200);
  return {response.body, capture.Messages()};
}

// A v1 review, where v1 is listed, gets the v1beta1 answer with its version
// changed, byte for byte, and the same log lines; an unlisted version gets
// the v1beta1 refusal and its "Invalid apiversion" line.
TEST(TokenReviewHandlerTest, ListedVersionsAreAnsweredInTheirOwnVersion) {
  const std::string v1beta1 = "authentication.k8s.io/v1beta1";
  const std::string v1 = "authentication.k8s.io/v1";
  // Replaces the first occurrence only, which is the apiVersion member. The answer must contain
  // the v1beta1 name: otherwise find gives npos and replace throws.
  auto in_v1 = [&](std::string answer) {
    const size_t at = answer.find(v1beta1);
    return answer.replace(at, v1beta1.size(), v1);
  };
  ClassValidator v;
  const Served baseline_good = ServeWith(v, {}, Review(v1beta1, "TokenReview", "good"));
  // Fixes the v1beta1 answer as literal text first. The checks below only compare v1 with v1beta1,
  // and would pass if both were wrong in the same way.
  ASSERT_EQ(
      baseline_good.body,
      R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":{"creationTimestamp":null},)"
      R"("spec":{},"status":{"authenticated":true,"user":{"username":"sso:dev1","groups":["sso:admins@team"]}}})");
  const TokenReviewVersions both{true, true}, only_v1{false, true}, only_v1beta1{true, false};
  // One pair for each way a review can end once its version is accepted: authenticated, refused by
  // the validator, without a token, and with the wrong kind.
  for (const auto& [token, kind] : {std::pair{"good", "TokenReview"}, std::pair{"bad", "TokenReview"},
                                    std::pair{"", "TokenReview"}, std::pair{"good", "tokenreview"}}) {
    SCOPED_TRACE(std::string(token) + " " + kind);
    const Served baseline = ServeWith(v, {}, Review(v1beta1, kind, token));
    for (const TokenReviewVersions& versions : {both, only_v1}) {
      const Served got = ServeWith(v, ReviewOptions{versions}, Review(v1, kind, token));
      EXPECT_EQ(got.body, in_v1(baseline.body));
      // The lines can be equal because none of them names the version; that appears only in the
      // "Invalid apiversion" line.
      EXPECT_EQ(got.log, baseline.log);
    }
    EXPECT_EQ(ServeWith(v, ReviewOptions{both}, Review(v1beta1, kind, token)).body, baseline.body);
  }
  // Unlisted: refused before anything else, in v1beta1 as always.
  const std::vector<std::string> refused_v1 = {"Begin: Token review", "Invalid apiversion: " + v1,
                                               "End: Token review - authenticated = false, user = "};
  for (const TokenReviewVersions& versions : {TokenReviewVersions{}, only_v1beta1}) {
    const Served got = ServeWith(v, ReviewOptions{versions}, Review(v1, "TokenReview", "good"));
    EXPECT_EQ(got.body, kUnauthenticated);
    EXPECT_EQ(got.log, refused_v1);
  }
  const Served v1beta1_unlisted = ServeWith(v, ReviewOptions{only_v1}, Review(v1beta1, "TokenReview", "good"));
  EXPECT_EQ(v1beta1_unlisted.body, kUnauthenticated);
  EXPECT_EQ(v1beta1_unlisted.log[1], "Invalid apiversion: " + v1beta1);
  // Other versions of the group stay refused whatever is listed.
  EXPECT_EQ(ServeWith(v, ReviewOptions{both}, Review("authentication.k8s.io/v2", "TokenReview", "good")).body,
            kUnauthenticated);
}

// With the setting, only a refusal for want of keys carries status.error and
// its own class; the log lines stay as they are.
TEST(TokenReviewHandlerTest, RefusalsForWantOfKeysCarryAnErrorOnlyWhenConfigured) {
  const std::string with_error =
      R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1","metadata":{"creationTimestamp":null},)"
      R"("spec":{},"status":{"user":{},"error":"signing keys of the token's issuer unavailable"}})";
  const std::string plain_v1 =
      R"({"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1","metadata":{"creationTimestamp":null},)"
      R"("spec":{},"status":{"user":{}}})";
  struct Case {
    bool as_error;
    validation::RefusalReason reason;
    bool keys_unavailable;
    std::string body;
    const char* labels;
  } cases[] = {
      {true, validation::RefusalReason::kSignature, true, with_error,
       R"(result="unauthenticated",reason="keys_unavailable")"},
      {true, validation::RefusalReason::kIssuer, true, with_error,
       R"(result="unauthenticated",reason="keys_unavailable")"},
      {true, validation::RefusalReason::kSignature, false, plain_v1, R"(result="unauthenticated",reason="signature")"},
      {false, validation::RefusalReason::kSignature, true, plain_v1, R"(result="unauthenticated",reason="signature")"},
      {false, validation::RefusalReason::kIssuer, true, plain_v1, R"(result="unauthenticated",reason="issuer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    auto metrics = std::make_shared<monitoring::ServiceMetrics>(true);
    ClassValidator v;
    v.reason = c.reason;
    v.keys_unavailable = c.keys_unavailable;
    ReviewOptions options{TokenReviewVersions{true, true}, c.as_error};
    const Served got = ServeWith(v, options, Review("authentication.k8s.io/v1", "TokenReview", "bad"), metrics);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.log, (std::vector<std::string>{"Begin: Token review", "Invalid token: failed to validate JWT",
                                                 "End: Token review - authenticated = false, user = "}));
    // The metrics are new for each case, so the count must be 1. A missing series reads as 0
    // through operator[] and fails the check.
    EXPECT_EQ(ReviewCounts(*metrics)[c.labels], 1);
    // An accepted review after it carries no error.
    EXPECT_EQ(ServeWith(v, options, Review("authentication.k8s.io/v1", "TokenReview", "good")).body.find("error"),
              std::string::npos);
  }
}

// An empty value counts as unset, but " " does not: it is one entry that is empty after trimming,
// and so an error, as are the empty entries in "v1," and "v1,,v1beta1". Trimming covers tabs and
// line breaks too, and the order of the entries does not matter. Names are compared with their
// case, so "V1" is refused.
TEST(ReviewSettingsTest, VariablesAreReadStrictly) {
  // Starts with the quote that closes the value, which the message repeats exactly as given,
  // blanks included.
  const std::string versions_error = "\": want v1beta1, v1 or both, separated by a comma";
  struct VersionCase {
    const char* value;
    std::optional<TokenReviewVersions> want;  // nullopt: refused
  } version_cases[] = {
      {nullptr, TokenReviewVersions{true, false}},
      {"", TokenReviewVersions{true, false}},
      {"v1beta1", TokenReviewVersions{true, false}},
      {"v1", TokenReviewVersions{false, true}},
      {"v1beta1,v1", TokenReviewVersions{true, true}},
      {" v1 ,\tv1beta1\n", TokenReviewVersions{true, true}},
      {"v1,v1", std::nullopt},
      {"v1beta1, v1beta1", std::nullopt},
      {"V1", std::nullopt},
      {"authentication.k8s.io/v1", std::nullopt},
      {"v2", std::nullopt},
      {" ", std::nullopt},
      {",", std::nullopt},
      {"v1,", std::nullopt},
      {"v1,,v1beta1", std::nullopt},
  };
  for (const VersionCase& c : version_cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = ParseTokenReviewVersions(c.value);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Adding c.value to a string needs it to be non-null, which holds because the row with
      // nullptr expects a result and takes the other branch.
      EXPECT_EQ(got.error().message, std::string("invalid TOKEN_REVIEW_VERSIONS \"") + c.value + versions_error);
    }
  }
  // Unlike the version list, this value is not trimmed: " true" is refused, and so are "TRUE" and
  // "1".
  struct BoolCase {
    const char* value;
    std::optional<bool> want;
  } bool_cases[] = {
      {nullptr, false},       {"", false},         {"true", true},          {"false", false},
      {"TRUE", std::nullopt}, {"1", std::nullopt}, {" true", std::nullopt}, {"yes", std::nullopt},
  };
  for (const BoolCase& c : bool_cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = ParseUnavailableKeysAsError(c.value);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message,
                std::string("invalid UNAVAILABLE_KEYS_AS_ERROR \"") + c.value + "\": want true or false");
    }
  }
}

// Ties the exported constant to the literal that the other tests compare with. The encoder appends
// to its output, so the string has to start empty for the two to match.
TEST(TokenReviewJSONTest, UnauthenticatedConstantEncodesToTheFixedAnswer) {
  std::string out;
  AppendTokenReviewJSON(&out, UnauthenticatedResponse);
  EXPECT_EQ(out, kUnauthenticated);
  EXPECT_EQ(out.back(), '}');  // no trailing newline
}

}  // namespace
}  // namespace zorvik::web
