#include "validation/aggregated_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace zorvik::validation {
namespace {

// Accepts exactly one token and records every token it is asked about.
class FakeValidator final : public OIDCValidatorIf {
 public:
  FakeValidator(std::string accepts, std::string user) : accepts_(std::move(accepts)), user_(std::move(user)) {}

  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  Result<AuthenticatedUser> ValidateCompositeJWT(const Context&, std::string_view token) const override {
    ++calls;
    last_token = std::string(token);
    if (token != accepts_) return Error{"refused by " + user_};
    AuthenticatedUser u;
    u.UserName = user_;
    u.GroupNames = {"g@" + user_};
    return u;
  }

  mutable int calls = 0;
  mutable std::string last_token;

 private:
  std::string accepts_;
  std::string user_;
};

TEST(MultiValidatorTest, EmptyRegistryRefuses) {
  auto registry = NewMultiValidator();
  Result<AuthenticatedUser> user = registry->ValidateCompositeJWT(Background(), "any");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message, "failed to validate JWT");
}

TEST(MultiValidatorTest, AcceptsWhenAnyValidatorAcceptsWhateverTheOrder) {
  // The accepting validator sits at every position of the insertion order.
  constexpr int kCount = 6;
  for (int accepting = 0; accepting < kCount; ++accepting) {
    auto registry = NewMultiValidator();
    std::vector<std::shared_ptr<FakeValidator>> fakes;
    for (int i = 0; i < kCount; ++i) {
      std::string name = "v" + std::to_string(i);
      fakes.push_back(std::make_shared<FakeValidator>(i == accepting ? "tok:extra" : "other", name));
      registry->AddValidator(name, fakes.back());
    }
    Result<AuthenticatedUser> user = registry->ValidateCompositeJWT(Background(), "tok:extra");
    ASSERT_TRUE(user.ok()) << accepting;
    EXPECT_EQ(user->UserName, "v" + std::to_string(accepting));
    EXPECT_EQ(user->GroupNames, std::vector<std::string>{"g@v" + std::to_string(accepting)});
    // The accepting one was asked once with the whole token; none twice.
    EXPECT_EQ(fakes[accepting]->calls, 1);
    EXPECT_EQ(fakes[accepting]->last_token, "tok:extra");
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
  Result<AuthenticatedUser> user = registry->ValidateCompositeJWT(Background(), "y");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message, "failed to validate JWT");
  for (const auto& f : fakes) EXPECT_EQ(f->calls, 1);
}

// Refuses with a fixed message, one per validator.
class RefusingValidator final : public OIDCValidatorIf {
 public:
  explicit RefusingValidator(std::string message) : message_(std::move(message)) {}
  void UpdateKeySet(std::shared_ptr<const OIDCKeySet>) override {}
  Result<AuthenticatedUser> ValidateCompositeJWT(const Context&, std::string_view) const override {
    return Error{message_};
  }

 private:
  std::string message_;
};

TEST(MultiValidatorTest, RefusalReasonIsTheFurthestCheckAnyValidatorReached) {
  struct Case {
    std::vector<std::string> messages;
    RefusalReason want;
  } cases[] = {
      {{}, RefusalReason::kIssuer},
      {{"oidc: malformed jwt: x"}, RefusalReason::kMalformed},
      // The validator of the token's issuer got further than the others.
      {{R"(oidc: id token issued by a different provider, expected "a" got "b")", "failed to verify signature: x",
        R"(oidc: id token issued by a different provider, expected "c" got "b")"},
       RefusalReason::kSignature},
      {{"oidc-validator: stale ID token (expired at x)", "oidc: id token issued by a different provider"},
       RefusalReason::kExpired},
      {{R"(oidc: expected audience "a" got ["b"])", "oidc: malformed jwt: y"}, RefusalReason::kAudience},
  };
  for (const Case& c : cases) {
    auto registry = NewMultiValidator();
    for (size_t i = 0; i < c.messages.size(); ++i) {
      registry->AddValidator("v" + std::to_string(i), std::make_shared<RefusingValidator>(c.messages[i]));
    }
    RefusalReason why = RefusalReason::kNone;
    Result<AuthenticatedUser> user = registry->ValidateCompositeJWTWithReason(Background(), "t", &why);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().message, "failed to validate JWT");
    EXPECT_EQ(why, c.want) << ::testing::PrintToString(c.messages);
  }
}

TEST(MultiValidatorTest, AddReplacesByNameAndRemoveIgnoresUnknownNames) {
  auto registry = NewMultiValidator();
  auto first = std::make_shared<FakeValidator>("t", "first");
  auto second = std::make_shared<FakeValidator>("t", "second");
  registry->AddValidator("issuer", first);
  registry->AddValidator("issuer", second);
  EXPECT_EQ(registry->size(), 1u);
  Result<AuthenticatedUser> user = registry->ValidateCompositeJWT(Background(), "t");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->UserName, "second");
  EXPECT_EQ(first->calls, 0);

  registry->RemoveValidator("unknown");
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_TRUE(registry->ValidateCompositeJWT(Background(), "t").ok());

  registry->RemoveValidator("issuer");
  EXPECT_EQ(registry->size(), 0u);
  Result<AuthenticatedUser> refused = registry->ValidateCompositeJWT(Background(), "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "failed to validate JWT");
}

}  // namespace
}  // namespace zorvik::validation
