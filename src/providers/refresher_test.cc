#include "providers/refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace zorvik::providers {
namespace {

// The context of the reviews that wait here: nobody cancels them, and it
// outlives every wait.
const Context kReview;

using ::testing::Contains;
using ::testing::Not;
using testing::WaitFor;

// Key sets of symmetric keys named by their ids: enough to tell sets apart.
jose::JsonWebKeySet Keys(std::initializer_list<const char*> kids) {
  std::string text = R"({"keys":[)";
  for (const char* kid : kids) {
    if (text.back() != '[') text += ',';
    text += std::string(R"({"kty":"oct","k":"AQ","kid":")") + kid + "\"}";
  }
  auto set = jose::ParseJsonWebKeySet(text + "]}");
  EXPECT_TRUE(set.ok());
  return *set;
}

// Stands for a provider's validator: refuses everything, knows its keys.
class KeysValidator final : public validation::OIDCValidatorIf {
 public:
  explicit KeysValidator(jose::JsonWebKeySet keys) : keys(std::move(keys)) {}
  void UpdateKeySet(std::shared_ptr<const validation::OIDCKeySet>) override {}
  Result<validation::AuthenticatedUser, validation::Refusal> ValidatePrepared(
      const Context&, std::string_view, const validation::PreparedIDToken&) const override {
    return validation::Refusal(validation::RefusalReason::kSignature,
                               Error{"failed to verify signature: Could not verify JWT against any configured key."});
  }
  bool HasKeyID(std::string_view kid) const override {
    for (const auto& k : keys.keys) {
      if (k.kid() == kid) return true;
    }
    return false;
  }
  const jose::JsonWebKeySet keys;
};

// What a load of the test issuer brings.
oidc::OIDCConfig Loaded(jose::JsonWebKeySet keys) {
  oidc::OIDCConfig c;
  c.IssuerURL = "https://issuer.test";
  c.KeySet = std::move(keys);
  return c;
}

std::shared_ptr<validation::OIDCValidatorIf> Build(const oidc::OIDCHostConfig&, const oidc::OIDCConfig& loaded) {
  return std::make_shared<KeysValidator>(loaded.KeySet);
}

// The kids of the validator registered under the name ("" when none).
std::string KidsOf(const validation::MultiValidator& registry, const std::string& name) {
  auto v = std::dynamic_pointer_cast<KeysValidator>(registry.Find(name));
  if (!v) return "";
  std::string out;
  for (const auto& k : v->keys.keys) out += (out.empty() ? "" : ",") + k.kid();
  return out;
}

// Scripted fetches: each call takes the next answer (the last one repeats)
// and is counted.
struct Script {
  std::mutex mu;
  std::vector<Result<jose::JsonWebKeySet>> answers;
  size_t next = 0;
  std::atomic<int> calls{0};

  Result<jose::JsonWebKeySet> Take() {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    Result<jose::JsonWebKeySet> r = answers[std::min(next, answers.size() - 1)];
    if (next < answers.size()) ++next;
    return r;
  }
};

class RefresherTest : public ::testing::Test {
 protected:
  Provider Serving(ValidatorSource source, const std::string& name, jose::JsonWebKeySet keys) {
    Provider p = Pending(source, name);
    p.loaded = Loaded(std::move(keys));
    p.jwks_uri = "https://issuer.test/keys";
    p.validator = Build(host_, *p.loaded);
    registry_->AddValidator(name, p.validator);
    return p;
  }
  Provider Pending(ValidatorSource source, const std::string& name) {
    Provider p;
    p.source = source;
    p.host_config = &host_;
    p.name = name;
    return p;
  }
  RefresherOptions Options(std::chrono::nanoseconds interval) {
    RefresherOptions o;
    o.interval = interval;
    o.build = Build;
    o.load = [this](const Provider& p, std::string* jwksUri) -> Result<oidc::OIDCConfig> {
      {
        std::lock_guard<std::mutex> lock(loads_mu_);
        loads_of_[p.name]++;
      }
      Result<jose::JsonWebKeySet> keys = load_.Take();
      if (!keys) return keys.error();
      *jwksUri = "https://issuer.test/keys";
      return Loaded(std::move(*keys));
    };
    o.load_key_set = [this](const Provider&, const std::string&) { return key_set_.Take(); };
    return o;
  }

  oidc::OIDCHostConfig host_;
  std::shared_ptr<validation::MultiValidator> registry_ = validation::NewMultiValidator();
  Script load_;
  Script key_set_;
  int LoadsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(loads_mu_);
    return loads_of_[name];
  }

  std::mutex loads_mu_;
  std::map<std::string, int> loads_of_;
};

TEST_F(RefresherTest, RefreshesReplaceChangedKeysAndFailuresKeepThem) {
  testing::ScopedCapture capture;
  load_.answers = {Error{"GET x failed with HTTP status: 503 Service Unavailable"}, Keys({"k1"}), Keys({"k1", "k2"})};
  std::vector<Provider> providers;
  providers.push_back(Serving(ValidatorSource::kPrimaryProvider, "https://issuer.test", Keys({"k1"})));
  Refresher refresher(registry_, std::move(providers), Options(std::chrono::milliseconds(20)));
  refresher.Start();
  // The line follows the replacement: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    return KidsOf(*registry_, "https://issuer.test") == "k1,k2" &&
           std::ranges::count(capture.Messages(),
                              "Refreshed OIDC provider https://issuer.test: key set changed, 2 keys") >= 1;
  }));
  EXPECT_THAT(capture.Messages(),
              Contains("Failure refreshing OIDC provider https://issuer.test, keeping its validator: GET x failed "
                       "with HTTP status: 503 Service Unavailable"));
  // The unchanged set in between replaced nothing and said nothing.
  std::vector<std::string> lines;
  for (const std::string& m : capture.Messages()) {
    if (m.find("OIDC provider") != std::string::npos) lines.push_back(m);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Refreshed OIDC provider https://issuer.test: key set changed, 2 keys");
}

TEST_F(RefresherTest, LateProvidersTakeOnlyNamesNoLaterSourceHolds) {
  testing::ScopedCapture capture;
  load_.answers = {Keys({"late"})};
  // The primary provider failed and a validator file took its name: it is
  // left alone. The alternate failed under a free name: it loads late.
  registry_->AddValidator("shared", std::make_shared<KeysValidator>(Keys({"file"})));
  std::vector<Provider> providers;
  providers.push_back(Pending(ValidatorSource::kPrimaryProvider, "shared"));
  providers.push_back(Pending(ValidatorSource::kAlternateProvider, "alternate"));
  Refresher refresher(registry_, std::move(providers), Options(std::chrono::milliseconds(20)));
  refresher.Start();
  // The line follows the registration: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    return KidsOf(*registry_, "alternate") == "late" &&
           std::ranges::count(capture.Messages(), "OIDC provider alternate loaded after start-up: 1 keys") >= 1;
  }));
  EXPECT_EQ(KidsOf(*registry_, "shared"), "file");
  EXPECT_EQ(LoadsOf("shared"), 0);  // never even fetched
}

TEST_F(RefresherTest, ALaterProviderReplacesAnEarlierOneOfTheSameName) {
  testing::ScopedCapture capture;
  std::vector<Provider> providers;
  providers.push_back(Serving(ValidatorSource::kPrimaryProvider, "same", Keys({"primary"})));
  providers.push_back(Pending(ValidatorSource::kAlternateProvider, "same"));
  RefresherOptions options = Options(std::chrono::milliseconds(20));
  // Every refresh of the primary brings a changed set, so that it would show
  // if the primary kept publishing after the alternate took its name.
  options.load = [this](const Provider& p, std::string* jwksUri) -> Result<oidc::OIDCConfig> {
    const bool primary = p.source == ValidatorSource::kPrimaryProvider;
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(loads_mu_);
      n = ++loads_of_[primary ? "primary" : "alternate"];
    }
    *jwksUri = "https://issuer.test/keys";
    return Loaded(Keys({primary ? (n % 2 ? "p-odd" : "p-even") : "alternate"}));
  };
  Refresher refresher(registry_, std::move(providers), options);
  refresher.Start();
  ASSERT_TRUE(WaitFor([&] { return KidsOf(*registry_, "same") == "alternate" && LoadsOf("alternate") >= 3; }));
  EXPECT_EQ(KidsOf(*registry_, "same"), "alternate");
}

TEST_F(RefresherTest, UnknownKeysShareOneFetchAndWaitersSeeTheNewSet) {
  testing::ScopedCapture capture;
  // The provider rotated: k2 in, k1 out.
  key_set_.answers = {Keys({"k2"})};
  std::vector<Provider> providers;
  providers.push_back(Serving(ValidatorSource::kPrimaryProvider, "p", Keys({"k1"})));
  std::optional<Refresher> refresher;
  refresher.emplace(registry_, std::move(providers), Options(std::chrono::hours(1)));

  // The refresher stored the entry again with its follower.
  // {"alg":"RS256","kid":"k2"}.{}.sig
  auto refused = registry_->ValidateCompositeJWT(Background(), "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsyIn0.e30.c2ln");
  ASSERT_FALSE(refused);
  const validation::Refusal& refusal = refused.error();
  ASSERT_EQ(refusal.refreshable.size(), 1u);
  const std::shared_ptr<validation::KeySetRefreshIf> provider = refusal.refreshable[0];

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(provider->AwaitKeySet(kReview, "k2", [&, i](validation::KeySetFetch how) {
      std::lock_guard<std::mutex> lock(mu);
      // The new validator is in place before anyone is told.
      seen.push_back(std::to_string(i) + (how == validation::KeySetFetch::kFound ? " found " : " refused ") +
                     KidsOf(*registry_, "p"));
      cv.notify_all();
    }));
  }
  refresher->Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(WaitFor(cv, lock, [&] { return seen.size() == 3; }));
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("0 found k2", "1 found k2", "2 found k2"));
  EXPECT_EQ(key_set_.calls.load(), 1);
  EXPECT_THAT(capture.Messages(),
              Contains("Fetched key set of OIDC provider p for a token with unknown key id \"k2\": 1 keys, changed"));

  // Within the gap after that fetch: the dropped key is refused at once, the
  // key just fetched is judged again at once, and a key never seen waits
  // for the next fetch (here: until the refresher stops, which leaves it
  // without keys).
  EXPECT_FALSE(provider->AwaitKeySet(kReview, "k1", [](validation::KeySetFetch) { ADD_FAILURE() << "k1 waited"; }));
  auto again = validation::KeySetFetch::kUnavailable;
  EXPECT_TRUE(provider->AwaitKeySet(kReview, "k2", [&again](validation::KeySetFetch how) { again = how; }));
  EXPECT_EQ(again, validation::KeySetFetch::kFound);
  auto k3 = std::make_shared<std::atomic<int>>(-1);
  EXPECT_TRUE(provider->AwaitKeySet(kReview, "k3", [k3](validation::KeySetFetch how) { *k3 = static_cast<int>(how); }));
  EXPECT_EQ(k3->load(), -1);
  refresher.reset();
  EXPECT_EQ(k3->load(), static_cast<int>(validation::KeySetFetch::kUnavailable));
  EXPECT_EQ(key_set_.calls.load(), 1);
  EXPECT_THAT(capture.Messages(), Not(Contains(::testing::HasSubstr("k3"))));
}

TEST_F(RefresherTest, WaitersLearnWhetherTheKeysCouldBeObtained) {
  testing::ScopedCapture capture;
  // One provider and fetch per case, in this order.
  key_set_.answers = {Error{"connection refused"}, Keys({"k1"})};
  for (const auto want : {validation::KeySetFetch::kUnavailable, validation::KeySetFetch::kNotFound}) {
    SCOPED_TRACE(static_cast<int>(want));
    registry_ = validation::NewMultiValidator();
    std::vector<Provider> providers;
    providers.push_back(Serving(ValidatorSource::kPrimaryProvider, "p", Keys({"k1"})));
    Refresher refresher(registry_, std::move(providers), Options(std::chrono::hours(1)));
    auto refused = registry_->ValidateCompositeJWT(Background(), "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsyIn0.e30.c2ln");
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().refreshable.size(), 1u);
    std::atomic<int> got{-1};
    ASSERT_TRUE(refused.error().refreshable[0]->AwaitKeySet(
        kReview, "k2", [&](validation::KeySetFetch outcome) { got = static_cast<int>(outcome); }));
    refresher.Start();
    ASSERT_TRUE(WaitFor([&] { return got.load() != -1; }));
    EXPECT_EQ(got.load(), static_cast<int>(want));
  }
  EXPECT_THAT(capture.Messages(),
              Contains("Failure fetching key set of OIDC provider p for a token with unknown key id \"k2\": "
                       "connection refused"));
}

TEST(RefreshIntervalTest, ParsesLikeTheReloadInterval) {
  struct Case {
    const char* value;
    int64_t seconds;  // 0: unset; -1: error
  } cases[] = {
      {nullptr, 0}, {"", 0},     {"300", 300},       {"+7", 7},  {"9223372036", 9223372036},
      {"0", -1},    {"-5", -1},  {"9223372037", -1}, {"5s", -1}, {" 5", -1},
      {"+", -1},    {"1.5", -1},
  };
  for (const Case& c : cases) {
    auto r = ParseProviderRefreshInterval(c.value);
    if (c.seconds < 0) {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message, std::string("invalid PROVIDER_REFRESH_INTERVAL \"") + c.value +
                                       "\": want a positive whole number of seconds");
      continue;
    }
    ASSERT_TRUE(r.ok()) << (c.value ? c.value : "null");
    EXPECT_EQ(r->has_value(), c.seconds > 0);
    if (c.seconds > 0) {
      EXPECT_EQ(**r, std::chrono::seconds(c.seconds));
    }
  }
}

}  // namespace
}  // namespace zorvik::providers
