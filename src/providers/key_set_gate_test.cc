#include "providers/key_set_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "test/support/fake_clock.h"

namespace zorvik::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = KeySetGate::Verdict;

// Records which waiters were handed back and with what.
struct Calls {
  std::vector<std::string> seen;
  KeySetGate::Waiter Waiter(std::string name) {
    return [this, name](validation::KeySetFetch how) {
      seen.push_back(name + (how == validation::KeySetFetch::kFound      ? ":found"
                             : how == validation::KeySetFetch::kNotFound ? ":not-found"
                                                                         : ":unavailable"));
    };
  }
  void Run(std::vector<std::pair<KeySetGate::Waiter, validation::KeySetFetch>> decided) {
    for (auto& [w, how] : decided) w(how);
  }
  // Waits that ran out, or that the owner ends as it stops.
  void Run(std::vector<KeySetGate::Waiter> waiters) {
    for (auto& w : waiters) w(validation::KeySetFetch::kUnavailable);
  }
};

// Runs the fetch the gate allows now, bringing `kids`; false when none may
// begin.
bool Fetch(KeySetGate& gate, const std::vector<std::string>& kids, Calls& calls, std::string* asked = nullptr) {
  std::string kid;
  if (!gate.TakeRequest(&kid)) return false;
  if (asked != nullptr) *asked = kid;
  gate.KeysNow(kids);
  calls.Run(gate.Finish(true));
  return true;
}

TEST(KeySetGateTest, ANewKeyWaitsForTheNextFetchHoweverSoonTheGapEnds) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  gate.KeysNow({"initial"});
  Calls calls;
  // A token with an invented key uses the fetch at once.
  EXPECT_EQ(gate.Judge("invented"), Verdict::kWait);
  EXPECT_TRUE(gate.Wait("invented", calls.Waiter("invented")));
  EXPECT_EQ(gate.RequestDue(), clock.SteadyNow());
  std::string asked;
  ASSERT_TRUE(Fetch(gate, {"initial"}, calls, &asked));
  EXPECT_EQ(asked, "invented");
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"invented:not-found"}));
  const auto first = clock.SteadyNow();

  // The provider rotates just after: the new key's review waits for the
  // next fetch the gap allows, and so do all that come meanwhile (one fetch
  // for all of them).
  clock.Advance(milliseconds(300));
  EXPECT_EQ(gate.Judge("rotated"), Verdict::kWait);
  EXPECT_TRUE(gate.Wait("rotated", calls.Waiter("rotated")));
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(gate.Wait("flood", calls.Waiter("flood")));
  EXPECT_EQ(gate.RequestDue(), first + KeySetGate::kMinGap);
  clock.Advance(KeySetGate::kMinGap - milliseconds(301));
  EXPECT_FALSE(Fetch(gate, {}, calls));
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(Fetch(gate, {"initial", "rotated"}, calls, &asked));
  EXPECT_EQ(asked, "rotated");
  ASSERT_EQ(calls.seen.size(), 202u);
  EXPECT_EQ(calls.seen[1], "rotated:found");
  EXPECT_EQ(calls.seen[2], "flood:not-found");
  EXPECT_FALSE(gate.NextDeadline());
  EXPECT_FALSE(gate.requested());
  // Well within its wait: the fetch came 9.7 s after it asked.
  EXPECT_LT(KeySetGate::kMinGap, KeySetGate::kMaxWait);
}

TEST(KeySetGateTest, ReviewsThatAskDuringAFetchAreDecidedByItOnlyWhenItHoldsTheirKey) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  gate.KeysNow({"k1"});
  Calls calls;
  ASSERT_TRUE(gate.Wait("a", calls.Waiter("before")));
  std::string kid;
  ASSERT_TRUE(gate.TakeRequest(&kid));
  // In flight: these join it without asking for another.
  clock.Advance(seconds(1));
  EXPECT_FALSE(gate.Wait("k2", calls.Waiter("during-k2")));
  EXPECT_FALSE(gate.Wait("k3", calls.Waiter("during-k3")));
  EXPECT_FALSE(gate.requested());
  gate.KeysNow({"k1", "k2"});
  calls.Run(gate.Finish(true));
  // "k3" may have been published after the fetch's request left: it waits
  // for the next fetch, asked for in its name.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"before:not-found", "during-k2:found"}));
  EXPECT_TRUE(gate.requested());
  EXPECT_EQ(gate.RequestDue(), clock.SteadyNow() - seconds(1) + KeySetGate::kMinGap);
  clock.Advance(KeySetGate::kMinGap - seconds(1));
  std::string asked;
  ASSERT_TRUE(Fetch(gate, {"k1", "k2", "k3"}, calls, &asked));
  EXPECT_EQ(asked, "k3");
  EXPECT_EQ(calls.seen.back(), "during-k3:found");

  // A failed fetch leaves everyone who waits for it without keys, whenever
  // they asked.
  clock.Advance(KeySetGate::kMinGap);
  ASSERT_TRUE(gate.Wait("x", calls.Waiter("x")));
  ASSERT_TRUE(gate.TakeRequest(&kid));
  EXPECT_FALSE(gate.Wait("y", calls.Waiter("y")));
  calls.Run(gate.Finish(false));
  EXPECT_EQ(calls.seen.back(), "y:unavailable");
  EXPECT_FALSE(gate.requested());
  EXPECT_FALSE(gate.NextDeadline());
}

TEST(KeySetGateTest, KeysThatWereDroppedAreRefusedAtOnceAndHeldOnesJudgedAgain) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  gate.KeysNow({"old", "current"});
  gate.KeysNow({"current", "new"});
  struct Case {
    const char* kid;
    Verdict want;
  } cases[] = {
      {"old", Verdict::kRemoved}, {"current", Verdict::kHeld}, {"new", Verdict::kHeld},
      {"never", Verdict::kWait},  {"", Verdict::kWait},
  };
  for (const Case& c : cases) EXPECT_EQ(gate.Judge(c.kid), c.want) << c.kid;
  // Judging takes no fetch, even while the gap is closed.
  EXPECT_FALSE(gate.requested());
  // A key published again is held again; dropped again, refused again.
  gate.KeysNow({"old"});
  EXPECT_EQ(gate.Judge("old"), Verdict::kHeld);
  EXPECT_EQ(gate.Judge("current"), Verdict::kRemoved);
  gate.KeysNow({});
  EXPECT_EQ(gate.Judge("old"), Verdict::kRemoved);
}

TEST(KeySetGateTest, DroppedKeysAreRememberedWithinTheirBounds) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  const size_t total = KeySetGate::kRememberedKids + 44;
  std::vector<std::string> many;
  for (size_t i = 0; i < total; ++i) many.push_back("kid-" + std::to_string(i));
  gate.KeysNow(many);
  gate.KeysNow({});
  // The oldest dropped beyond the count are forgotten: they wait again.
  EXPECT_EQ(gate.Judge("kid-0"), Verdict::kWait);
  EXPECT_EQ(gate.Judge("kid-43"), Verdict::kWait);
  EXPECT_EQ(gate.Judge("kid-44"), Verdict::kRemoved);
  EXPECT_EQ(gate.Judge("kid-" + std::to_string(total - 1)), Verdict::kRemoved);

  // And by their bytes: a key id longer than the whole allowance is never
  // kept, and long ones push the oldest out.
  const std::string huge(KeySetGate::kRememberedKidBytes + 1, 'h');
  gate.KeysNow({huge});
  gate.KeysNow({});
  EXPECT_EQ(gate.Judge(huge), Verdict::kWait);
  EXPECT_EQ(gate.Judge("kid-" + std::to_string(total - 1)), Verdict::kRemoved);
  const std::string half_a(KeySetGate::kRememberedKidBytes / 2, 'a');
  const std::string half_b(KeySetGate::kRememberedKidBytes / 2, 'b');
  gate.KeysNow({half_a, half_b});
  gate.KeysNow({});
  EXPECT_EQ(gate.Judge(half_a), Verdict::kRemoved);
  EXPECT_EQ(gate.Judge(half_b), Verdict::kRemoved);
  EXPECT_EQ(gate.Judge("kid-" + std::to_string(total - 1)), Verdict::kWait);
}

TEST(KeySetGateTest, WaitsEndAfterMaxWaitWhileTheFetchHangs) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  ASSERT_TRUE(gate.Wait("a", calls.Waiter("a")));
  const auto start = clock.SteadyNow();
  std::string kid;
  ASSERT_TRUE(gate.TakeRequest(&kid));
  clock.Advance(seconds(2));
  EXPECT_FALSE(gate.Wait("b", calls.Waiter("b")));
  EXPECT_EQ(gate.NextDeadline(), start + KeySetGate::kMaxWait);

  clock.Advance(KeySetGate::kMaxWait - seconds(2) - milliseconds(1));
  EXPECT_TRUE(gate.Expire().empty());
  clock.Advance(milliseconds(1));
  calls.Run(gate.Expire());
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:unavailable"}));
  EXPECT_EQ(gate.NextDeadline(), start + seconds(2) + KeySetGate::kMaxWait);

  // The hung fetch still counts as in flight: nobody starts another.
  clock.Advance(seconds(20));
  calls.Run(gate.Expire());
  EXPECT_FALSE(gate.Wait("c", calls.Waiter("c")));
  EXPECT_FALSE(gate.RequestDue());
  EXPECT_FALSE(gate.TakeRequest(&kid));
  gate.KeysNow({"c"});
  calls.Run(gate.Finish(true));
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:unavailable", "b:unavailable", "c:found"}));

  // A request whose reviews all ran out is dropped: no fetch for nobody.
  ASSERT_TRUE(gate.Wait("d", calls.Waiter("d")));
  clock.Advance(KeySetGate::kMaxWait);
  calls.Run(gate.Expire());
  EXPECT_FALSE(gate.requested());
}

TEST(KeySetGateTest, ScheduledRefreshServesAPendingRequestAndStartsTheGap) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  ASSERT_TRUE(gate.Wait("a", calls.Waiter("a")));
  gate.Begin();
  std::string kid;
  EXPECT_FALSE(gate.TakeRequest(&kid));  // the refresh fetches the key set anyway
  gate.KeysNow({"a"});
  calls.Run(gate.Finish(true));
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"a:found"}));

  // A scheduled refresh alone also starts the gap.
  clock.Advance(KeySetGate::kMinGap);
  gate.Begin();
  calls.Run(gate.Finish(true));
  clock.Advance(seconds(1));
  EXPECT_TRUE(gate.Wait("b", calls.Waiter("b")));
  EXPECT_FALSE(gate.TakeRequest(&kid));
  EXPECT_EQ(gate.RequestDue(), clock.SteadyNow() - seconds(1) + KeySetGate::kMinGap);
  calls.Run(gate.Drain());
  EXPECT_EQ(calls.seen.back(), "b:unavailable");
  EXPECT_FALSE(gate.requested());
}

// A review whose client went away (its connection shed or closed) stops
// waiting at the next Expire, wherever it stands in the queue; the others
// keep waiting for the fetch.
TEST(KeySetGateTest, CancelledReviewsAreHandedBackAtTheNextExpire) {
  testing::FakeClock clock;
  KeySetGate gate(clock);
  Calls calls;
  std::atomic<bool> gone{false};
  const Context left{&gone}, stays{};
  ASSERT_TRUE(gate.Wait("a", calls.Waiter("stays-1"), &stays));
  EXPECT_FALSE(gate.Wait("a", calls.Waiter("left"), &left));
  EXPECT_FALSE(gate.Wait("a", calls.Waiter("stays-2"), &stays));
  calls.Run(gate.Expire());
  EXPECT_TRUE(calls.seen.empty());
  gone = true;
  calls.Run(gate.Expire());
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"left:unavailable"}));
  gate.KeysNow({"a"});
  ASSERT_TRUE(Fetch(gate, {"a"}, calls));
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"left:unavailable", "stays-1:found", "stays-2:found"}));
}

}  // namespace
}  // namespace zorvik::providers
