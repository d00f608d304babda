/*
 * Checks how the registry merges its validators' answers into one result, using small scripted
 * validators whose verdicts are set by their constructor arguments, so no keys are needed. Each
 * test builds its own registry, fills it through AddValidator, calls ValidateCompositeJWT and
 * inspects the user or the refusal. Short strings such as "t" serve as tokens where the scripted
 * validators decide alone; the tests on key IDs and issuers need well-formed tokens, because the
 * registry reads those two values from the parsed token itself. Two tests add threads, to show
 * that a review keeps the table it read while validators are replaced.
 */
#include "validation/multi_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace zorvik::validation {
namespace {

// Accepts exactly one token and records every token it is asked about.
class FakeValidator final : public OIDCValidatorIf {
 public:
  FakeValidator(std::string accepts, std::string user) : accepts_(std::move(accepts)), user_(std::move(user)) {}

  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  // Not reached in these tests: the registry asks for key IDs only of entries stored with a
  // refresh provider, and this class is always added without one.
  bool HasKeyID(std::string_view) const override { return true; }
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context&, std::string_view token,
                                                      const PreparedIDToken&) const override {
    // The counters are plain members, so one instance must not be asked from two threads at once;
    // the threaded readers below use a stateless validator instead.
    ++calls;
    last_token = std::string(token);
    // Compares the whole composite token, including what follows the first colon, so a registry
    // that passed on just the ID-token part would be refused here.
    if (token != accepts_) return Refusal(RefusalReason::kSignature, Error{"refused by " + user_});
    AuthenticatedUser u;
    u.UserName = user_;
    u.GroupNames = {"g@" + user_};
    return u;
  }

  // Mutable because ValidatePrepared is const in the interface, yet has to record the call.
  mutable int calls = 0;
  mutable std::string last_token;

 private:
  std::string accepts_;
  std::string user_;
};

TEST(MultiValidatorTest, EmptyRegistryRefuses) {
  auto registry = NewMultiValidator();
  // With no validator and no expected provider the registry refuses before parsing, so the token's
  // content is irrelevant.
  Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "any");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message, "failed to validate JWT");
}

TEST(MultiValidatorTest, AcceptsWhenAnyValidatorAcceptsWhateverTheOrder) {
  // The accepting validator sits at every position of the insertion order.
  constexpr int kCount = 6;
  // The table is an unordered map, so insertion order does not fix the order of the attempts.
  // Moving the accepting validator through all six names varies how many refusals come before the
  // success.
  for (int accepting = 0; accepting < kCount; ++accepting) {
    auto registry = NewMultiValidator();
    std::vector<std::shared_ptr<FakeValidator>> fakes;
    for (int i = 0; i < kCount; ++i) {
      std::string name = "v" + std::to_string(i);
      fakes.push_back(std::make_shared<FakeValidator>(i == accepting ? "tok:extra" : "other", name));
      registry->AddValidator(name, fakes.back());
    }
    Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "tok:extra");
    ASSERT_TRUE(user.ok()) << accepting;
    EXPECT_EQ(user->UserName, "v" + std::to_string(accepting));
    EXPECT_EQ(user->GroupNames, std::vector<std::string>{"g@v" + std::to_string(accepting)});
    // The accepting one was asked once with the whole token; none twice.
    EXPECT_EQ(fakes[accepting]->calls, 1);
    EXPECT_EQ(fakes[accepting]->last_token, "tok:extra");
    // At most one, not exactly one: the registry returns at the first success, so validators that
    // come later in the table's order are never asked.
    for (const auto& f : fakes) EXPECT_LE(f->calls, 1);
  }
}

TEST(MultiValidatorTest, RefusesWithOneErrorWhenAllRefuse) {
  auto registry = NewMultiValidator();
  std::vector<std::shared_ptr<FakeValidator>> fakes;
  for (int i = 0; i < 4; ++i) {
    fakes.push_back(std::make_shared<FakeValidator>("x", "v" + std::to_string(i)));
    registry->AddValidator("v" + std::to_string(i), fakes.back());
  }
  Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "y");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message, "failed to validate JWT");
  // Exactly one here, since without a success the loop has to run through the whole table.
  for (const auto& f : fakes) EXPECT_EQ(f->calls, 1);
}

// Refuses with a fixed class and message, one per validator.
class RefusingValidator final : public OIDCValidatorIf {
 public:
  RefusingValidator(RefusalReason reason, std::string message) : reason_(reason), message_(std::move(message)) {}
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  bool HasKeyID(std::string_view) const override { return true; }
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context&, std::string_view,
                                                      const PreparedIDToken&) const override {
    return Refusal(reason_, Error{message_});
  }

 private:
  RefusalReason reason_;
  std::string message_;
};

TEST(MultiValidatorTest, RefusalReasonIsTheFurthestCheckAnyValidatorReached) {
  using R = RefusalReason;
  // The wanted class is the maximum of the listed ones, which relies on the order of the
  // RefusalReason enumerators. With kIssuer, kSignature, kIssuer the running maximum ends at
  // kSignature in whatever order the table yields them. The empty row is a case apart: no
  // validator runs, and the registry answers kIssuer rather than its starting value kMalformed.
  struct Case {
    std::vector<R> reasons;
    R want;
  } cases[] = {
      {{}, R::kIssuer},
      {{R::kMalformed}, R::kMalformed},
      {{R::kClaims}, R::kClaims},
      // The validator of the token's issuer got further than the others.
      {{R::kIssuer, R::kSignature, R::kIssuer}, R::kSignature},
      {{R::kExpired, R::kIssuer}, R::kExpired},
      {{R::kAudience, R::kMalformed}, R::kAudience},
  };
  for (const Case& c : cases) {
    auto registry = NewMultiValidator();
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      registry->AddValidator("v" + std::to_string(i),
                             std::make_shared<RefusingValidator>(c.reasons[i], "refused by v" + std::to_string(i)));
    }
    Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "t");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().message, "failed to validate JWT");
    // The streamed number is how many validators the failing row had.
    EXPECT_EQ(user.error().reason, c.want) << c.reasons.size();
  }
}

TEST(MultiValidatorTest, AddReplacesByNameAndRemoveIgnoresUnknownNames) {
  auto registry = NewMultiValidator();
  // Both accept the same token, so the user name alone tells which of them answered.
  auto first = std::make_shared<FakeValidator>("t", "first");
  auto second = std::make_shared<FakeValidator>("t", "second");
  registry->AddValidator("issuer", first);
  registry->AddValidator("issuer", second);
  EXPECT_EQ(registry->size(), 1u);
  Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "t");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->UserName, "second");
  // Zero calls show that the first validator was replaced, not kept beside the second.
  EXPECT_EQ(first->calls, 0);

  registry->RemoveValidator("unknown");
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_TRUE(registry->ValidateCompositeJWT(Background(), "t").ok());

  registry->RemoveValidator("issuer");
  EXPECT_EQ(registry->size(), 0u);
  Result<AuthenticatedUser, Refusal> refused = registry->ValidateCompositeJWT(Background(), "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "failed to validate JWT");
}

// Blocks inside its validation until released, then accepts as `user`.
class BlockingValidator final : public OIDCValidatorIf {
 public:
  explicit BlockingValidator(std::string user) : user_(std::move(user)) {}
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  bool HasKeyID(std::string_view) const override { return true; }
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context&, std::string_view,
                                                      const PreparedIDToken&) const override {
    // Signals before blocking, so the test knows the review has already read its table when it
    // goes on to replace the validator. A promise can be set once only, so an instance can serve a
    // single review.
    entered.set_value();
    release_.wait();
    AuthenticatedUser u;
    u.UserName = user_;
    return u;
  }
  void Release() { released_.set_value(); }

  mutable std::promise<void> entered;

 private:
  std::string user_;
  std::promise<void> released_;
  // Must stay declared after released_: members are initialized in declaration order, and this one
  // takes its future from that promise.
  std::shared_future<void> release_{released_.get_future()};
};

TEST(MultiValidatorTest, AReviewFinishesOnTheValidatorItStartedWith) {
  auto registry = NewMultiValidator();
  auto old_validator = std::make_shared<BlockingValidator>("old");
  std::future<void> entered = old_validator->entered.get_future();
  registry->AddValidator("issuer", old_validator);
  std::weak_ptr<BlockingValidator> old_alive = old_validator;

  // The async policy forces a separate thread. A deferred review would not start until get(), and
  // the wait for `entered` would time out.
  auto review = std::async(std::launch::async, [&] { return registry->ValidateCompositeJWT(Background(), "t"); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Replacing waits for no review; the next review uses the new validator.
  registry->AddValidator("issuer", std::make_shared<FakeValidator>("t", "new"));
  // Runs to its end on this thread while the old review is still blocked, which shows that neither
  // the replacement nor a new review waits for it.
  Result<AuthenticatedUser, Refusal> next = registry->ValidateCompositeJWT(Background(), "t");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->UserName, "new");

  // The raw pointer is kept because the test gives up its own reference next but still has to
  // release the validator. It stays valid until then through the table held by the blocked review.
  BlockingValidator* raw = old_validator.get();
  old_validator.reset();
  EXPECT_FALSE(old_alive.expired());  // the review in progress holds it
  raw->Release();
  Result<AuthenticatedUser, Refusal> first = review.get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->UserName, "old");
  // The review's table was the last owner; once get() has returned, that table is gone and the
  // validator with it.
  EXPECT_TRUE(old_alive.expired());
}

// Accepts every token as its own name; keeps no state.
class NamedValidator final : public OIDCValidatorIf {
 public:
  explicit NamedValidator(std::string name) : name_(std::move(name)) {}
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  bool HasKeyID(std::string_view) const override { return true; }
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context&, std::string_view,
                                                      const PreparedIDToken&) const override {
    // Touches nothing but the name set at construction, so several readers may call it at once
    // without a lock.
    AuthenticatedUser u;
    u.UserName = name_;
    return u;
  }

 private:
  std::string name_;
};

TEST(MultiValidatorTest, ReviewsRunWhileValidatorsAreReplaced) {
  // Every review sees a whole validator, however often it is replaced, and
  // the next review after a replacement sees the replacement.
  auto registry = NewMultiValidator();
  // Stored before the readers start; a review that met an empty table would be refused and counted
  // as wrong.
  registry->AddValidator("a", std::make_shared<NamedValidator>("a0"));
  std::atomic<bool> done{false};
  std::atomic<int> reviews{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), "x");
        // Any name starting with "a" is right, since a reader may meet any of the replacements. A
        // refusal from "b" must not matter either: the review has to go on to "a".
        if (!user.ok() || user->UserName.empty() || user->UserName[0] != 'a') ++wrong;
        ++reviews;
      }
    });
  }
  // Each round changes the table three times, so the readers meet tables with one entry and with
  // two.
  for (int i = 1; i <= 2000; ++i) {
    registry->AddValidator("a", std::make_shared<NamedValidator>("a" + std::to_string(i)));
    registry->AddValidator("b", std::make_shared<RefusingValidator>(RefusalReason::kIssuer, "refused"));
    registry->RemoveValidator("b");
  }
  while (reviews.load() < 100) std::this_thread::yield();
  // Set only after at least 100 reviews were counted, so the test cannot pass without the readers
  // having run.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  Result<AuthenticatedUser, Refusal> last = registry->ValidateCompositeJWT(Background(), "x");
  ASSERT_TRUE(last.ok());
  // The last round stored "a2000"; any other name would mean that a change was lost.
  EXPECT_EQ(last->UserName, "a2000");
}

// Refuses with a fixed class and says whether it holds the key "k2".
class KeyedRefusingValidator final : public OIDCValidatorIf {
 public:
  KeyedRefusingValidator(RefusalReason reason, bool has_k2) : reason_(reason), has_k2_(has_k2) {}
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  Result<AuthenticatedUser, Refusal> ValidatePrepared(const Context&, std::string_view,
                                                      const PreparedIDToken&) const override {
    return Refusal(reason_, Error{"refused"});
  }
  bool HasKeyID(std::string_view kid) const override { return has_k2_ && kid == "k2"; }

 private:
  RefusalReason reason_;
  bool has_k2_;
};

class NeverRefresh final : public KeySetRefreshIf {
 public:
  // Never keeps or calls the callback. The registry merely lists providers in the refusal, so the
  // test needs distinct objects to compare, not a working fetch.
  bool AwaitKeySet(const Context&, std::string_view, std::function<void(KeySetFetch)>) override { return false; }
};

TEST(MultiValidatorTest, ReviewsNameTheFollowedProvidersThatLackTheTokensKey) {
  const RefusalReason signature = RefusalReason::kSignature;
  const RefusalReason issuer = RefusalReason::kIssuer;
  auto lacking = std::make_shared<NeverRefresh>();
  auto holding = std::make_shared<NeverRefresh>();
  auto other_issuer = std::make_shared<NeverRefresh>();
  auto registry = NewMultiValidator();
  // The four entries differ so that each of the other three misses one condition for being listed:
  // "holding" has the key, "other-issuer" refuses before the signature check, and "not-followed"
  // has no refresh provider.
  registry->AddValidator("lacking", std::make_shared<KeyedRefusingValidator>(signature, false), lacking);
  registry->AddValidator("holding", std::make_shared<KeyedRefusingValidator>(signature, true), holding);
  registry->AddValidator("other-issuer", std::make_shared<KeyedRefusingValidator>(issuer, false), other_issuer);
  registry->AddValidator("not-followed", std::make_shared<KeyedRefusingValidator>(signature, false));

  // {"alg":"RS256","kid":"k2"}.{}.sig
  const std::string named_k2 = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsyIn0.e30.c2ln";
  // The registry cuts the token at the first colon before parsing, so ":rest" must not keep it
  // from finding the key ID.
  Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), named_k2 + ":rest");
  ASSERT_FALSE(user.ok());
  const Refusal& refusal = user.error();
  EXPECT_EQ(refusal.message, "failed to validate JWT");
  EXPECT_EQ(refusal.reason, RefusalReason::kSignature);
  EXPECT_EQ(refusal.kid, "k2");
  ASSERT_EQ(refusal.refreshable.size(), 1u);
  EXPECT_EQ(refusal.refreshable[0], lacking);

  // A token that names no key gives nobody a reason to fetch.
  Result<AuthenticatedUser, Refusal> unnamed =
      registry->ValidateCompositeJWT(Background(), "eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
  ASSERT_FALSE(unnamed.ok());
  // The validator "lacking" would deny holding an empty key ID too, so it is the registry's own
  // check for an empty one that keeps its provider off the list. The refusal's kid is filled only
  // together with that list.
  EXPECT_TRUE(unnamed.error().kid.empty());
  EXPECT_TRUE(unnamed.error().refreshable.empty());
}

// A token of the issuer, signed with nothing that verifies: the registry
// reads its claims, never its signature.
std::string TokenOf(std::string_view issuer) {
  // The issuer goes into the JSON unescaped, so it must not contain quotes or backslashes.
  return "eyJhbGciOiJSUzI1NiJ9." + Base64UrlEncode(std::string(R"({"iss":")") + std::string(issuer) + "\"}") + ".c2ln";
}

TEST(MultiValidatorTest, ATokenOfAConfiguredProviderWithoutValidatorIsRefusedForWantOfKeys) {
  const std::string missing = "https://missing.example";
  struct Case {
    const char* name;
    bool expect;           // ExpectProvider("missing", missing) called
    bool other_validator;  // a validator of another issuer is registered
    bool provider_loaded;  // a validator stands under the name "missing"
    std::string token;
    RefusalReason reason;
    // Expected true only when the refusal is of class kIssuer, the token's issuer equals the
    // configured one exactly, and no validator stands under the provider's name. The malformed
    // token gets kIssuer from the empty table, but yields an empty issuer, which matches no
    // provider.
    bool keys_unavailable;
  } cases[] = {
      {"empty registry", true, false, false, TokenOf(missing), RefusalReason::kIssuer, true},
      {"beside another issuer", true, true, false, TokenOf(missing), RefusalReason::kIssuer, true},
      {"another issuer's token", true, true, false, TokenOf("https://else.example"), RefusalReason::kIssuer, false},
      {"issuer differs by a slash", true, true, false, TokenOf(missing + "/"), RefusalReason::kIssuer, false},
      {"malformed token", true, false, false, "not.a.token", RefusalReason::kIssuer, false},
      {"provider loaded", true, false, true, TokenOf(missing), RefusalReason::kSignature, false},
      {"nothing expected", false, false, false, TokenOf(missing), RefusalReason::kIssuer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = NewMultiValidator();
    if (c.expect) registry->ExpectProvider("missing", missing);
    if (c.other_validator) {
      // Refuses at the issuer check, so the merged class stays kIssuer and the registry goes on to
      // look for a missing provider, now with a table that is not empty.
      registry->AddValidator("other", std::make_shared<KeyedRefusingValidator>(RefusalReason::kIssuer, false));
    }
    if (c.provider_loaded) {
      // Refuses at the signature check, which is past kIssuer, so the mark stays unset although
      // the provider is expected.
      registry->AddValidator("missing", std::make_shared<KeyedRefusingValidator>(RefusalReason::kSignature, false));
    }
    Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(Background(), c.token + ":rest");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().message, "failed to validate JWT");
    EXPECT_EQ(user.error().reason, c.reason);
    EXPECT_EQ(user.error().keys_unavailable, c.keys_unavailable);
  }
}

}  // namespace
}  // namespace zorvik::validation
