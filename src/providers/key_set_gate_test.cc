#include "providers/key_set_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fake_clock.h"

namespace zorvik::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kChanged = validation::KeySetFetch::kChanged;
constexpr auto kUnchanged = validation::KeySetFetch::kUnchanged;
constexpr auto kUnavailable = validation::KeySetFetch::kUnavailable;

// Records which waiters were handed back and with what.
struct Calls {
  std::vector<std::string> seen;
  KeySetGate::Waiter Waiter(std::string name) {
    return [this, name](validation::KeySetFetch outcome) {
      seen.push_back(name + (outcome == validation::KeySetFetch::kChanged     ? ":changed"
                             : outcome == validation::KeySetFetch::kUnchanged ? ":same"
                                                                              : ":unavailable"));
    };
  }
  void Run(std::vector<KeySetGate::Waiter> waiters, validation::KeySetFetch outcome) {
    for (auto& w : waiters) w(outcome);
  }
};

TEST(KeySetGateTest, OneFetchInFlightServesEveryReviewThatAsks) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  EXPECT_FALSE(gate.TakeRequest());  // nothing asked yet
  ASSERT_TRUE(gate.Join(calls.Waiter("a")));
  ASSERT_TRUE(gate.Join(calls.Waiter("b")));  // requested, not begun: joins
  ASSERT_TRUE(gate.TakeRequest());
  EXPECT_FALSE(gate.TakeRequest());  // one fetch for both
  clock.Advance(seconds(1));
  ASSERT_TRUE(gate.Join(calls.Waiter("c")));  // in flight: joins, asks for no other
  EXPECT_FALSE(gate.requested());
  calls.Run(gate.Finish(), kChanged);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:changed", "b:changed", "c:changed"}));
  EXPECT_TRUE(gate.Finish().empty());  // each waiter is handed back once
  EXPECT_FALSE(gate.NextDeadline());
}

TEST(KeySetGateTest, AtMostOneFetchStartsPerGap) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  ASSERT_TRUE(gate.Join(calls.Waiter("first")));
  ASSERT_TRUE(gate.TakeRequest());
  clock.Advance(seconds(2));
  calls.Run(gate.Finish(), kUnchanged);
  // Until the gap since the last start is over, tokens are judged against
  // the keys held: no waiter kept, no fetch asked for.
  clock.Advance(KeySetGate::kMinGap - seconds(2) - milliseconds(1));
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(gate.Join(calls.Waiter("flood")));
  EXPECT_FALSE(gate.requested());
  EXPECT_FALSE(gate.NextDeadline());
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(gate.Join(calls.Waiter("later")));
  EXPECT_TRUE(gate.requested());
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"first:same"}));
}

TEST(KeySetGateTest, WaitsEndAfterMaxWaitWhileTheFetchHangs) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  ASSERT_TRUE(gate.Join(calls.Waiter("a")));
  const auto start = clock.SteadyNow();
  ASSERT_TRUE(gate.TakeRequest());
  clock.Advance(seconds(2));
  ASSERT_TRUE(gate.Join(calls.Waiter("b")));
  EXPECT_EQ(gate.NextDeadline(), start + KeySetGate::kMaxWait);

  clock.Advance(KeySetGate::kMaxWait - seconds(2) - milliseconds(1));
  EXPECT_TRUE(gate.Expire().empty());
  clock.Advance(milliseconds(1));
  calls.Run(gate.Expire(), kUnavailable);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:unavailable"}));
  EXPECT_EQ(gate.NextDeadline(), start + seconds(2) + KeySetGate::kMaxWait);

  // The hung fetch still counts as in flight: nobody starts another.
  clock.Advance(seconds(20));
  calls.Run(gate.Expire(), kUnavailable);
  ASSERT_TRUE(gate.Join(calls.Waiter("c")));
  EXPECT_FALSE(gate.requested());
  calls.Run(gate.Finish(), kChanged);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:unavailable", "b:unavailable", "c:changed"}));
}

TEST(KeySetGateTest, ScheduledRefreshServesAPendingRequestAndStartsTheGap) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  ASSERT_TRUE(gate.Join(calls.Waiter("a")));
  gate.Begin();
  EXPECT_FALSE(gate.TakeRequest());  // the refresh fetches the key set anyway
  calls.Run(gate.Finish(), kChanged);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:changed"}));

  // A scheduled refresh alone also starts the gap.
  clock.Advance(KeySetGate::kMinGap);
  gate.Begin();
  calls.Run(gate.Finish(), kUnchanged);
  clock.Advance(seconds(1));
  EXPECT_FALSE(gate.Join(calls.Waiter("b")));
}

}  // namespace
}  // namespace zorvik::providers
