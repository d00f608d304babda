#include "platform/httpserver/memory_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "test/support/fake_clock.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kKiB = 1 << 10;
constexpr int64_t kMiB = 1 << 20;

int64_t Ns(const testing::FakeClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow().time_since_epoch()).count();
}

TEST(MemoryBudgetTest, AccountsAddUpAndGiveEverythingBack) {
  testing::FakeClock clock;
  MemoryBudget budget(64 * kMiB, clock);
  MemoryAccount a, b;
  budget.SetFixed(a, MemoryBudget::kHandshakeBytes);
  budget.SetFixed(b, MemoryBudget::kHandshakeBytes);
  budget.SetFixed(a, MemoryBudget::kConnectionBytes);  // the handshake is done
  // SetFixed replaces the earlier cost instead of adding to it: a went from 44 to 16 KiB, so the
  // total is 16 + 44 = 60 KiB.
  EXPECT_EQ(budget.total(), MemoryBudget::kConnectionBytes + MemoryBudget::kHandshakeBytes);

  // The holding starts when the bytes come, not when they grow.
  int64_t start = Ns(clock);
  budget.SetVariable(a, 100 * kKiB, start);
  budget.SetVariable(a, 900 * kKiB, start + 5);
  EXPECT_EQ(a.since_ns(), start);
  EXPECT_EQ(a.held(), MemoryBudget::kConnectionBytes + 900 * kKiB);
  budget.SetVariable(a, 0, start + 6);
  budget.SetVariable(a, 2 * kKiB, start + 7);
  // Dropping to zero ended the first holding, so these bytes start a new one.
  EXPECT_EQ(a.since_ns(), start + 7);

  budget.Release(a);
  EXPECT_EQ(a.held(), 0);
  EXPECT_EQ(budget.total(), MemoryBudget::kHandshakeBytes);
  budget.Release(b);
  EXPECT_EQ(budget.total(), 0);
}

// What deferred requests keep is charged from any thread, counts like
// buffered bytes (for reading past the soft limit and for choosing victims)
// and goes back with the account.
TEST(MemoryBudgetTest, ParkedRequestsCountAsHeld) {
  testing::FakeClock clock;
  MemoryBudget budget(8 * kMiB, clock);
  MemoryAccount parking, neighbour;
  budget.SetFixed(parking, MemoryBudget::kConnectionBytes);
  budget.SetFixed(neighbour, MemoryBudget::kConnectionBytes);
  budget.SetVariable(neighbour, 2 * kKiB, Ns(clock));
  for (int i = 0; i < 32; ++i) budget.AddParked(parking, MemoryBudget::kParkedCallBytes + 1 * kKiB);
  EXPECT_EQ(parking.buffered(), 32 * (MemoryBudget::kParkedCallBytes + kKiB));
  EXPECT_EQ(budget.total(), 2 * MemoryBudget::kConnectionBytes + 2 * kKiB + parking.parked());

  // Past the soft limit the connection keeping many parked requests waits;
  // its neighbour with a small request reads on.
  MemoryAccount others;
  budget.SetVariable(others, budget.soft_limit() - budget.total(), Ns(clock));
  EXPECT_FALSE(budget.MayRead(parking));
  EXPECT_TRUE(budget.MayRead(neighbour));
  std::vector<MemoryBudget::Candidate> candidates = {
      {MemoryBudget::kConnectionBytes, neighbour.buffered(), neighbour.since_ns(), 0, false},
      {MemoryBudget::kConnectionBytes, parking.buffered(), parking.since_ns(), 0, true},
  };
  EXPECT_EQ(budget.ChooseVictims(candidates, 1), std::vector<size_t>{1});

  budget.Release(parking);
  budget.Release(neighbour);
  budget.Release(others);
  EXPECT_EQ(budget.total(), 0);
}

TEST(MemoryBudgetTest, WhoMayReadAsTheBudgetFills) {
  // 8 MiB: the soft limit is 7 MiB.
  struct Case {
    const char* name;
    int64_t others;  // what the other connections hold
    int64_t mine;    // what this one holds beyond its fixed cost
    bool may_read;
    bool full;
  };
  const Case cases[] = {
      {"below the soft limit, holding much", 6 * kMiB, 512 * kKiB, true, false},
      {"past the soft limit, holding much", 7 * kMiB, 512 * kKiB, false, true},
      {"past the soft limit, a small request", 7 * kMiB, MemoryBudget::kAllowance, true, true},
      {"past the soft limit, nothing yet", 7 * kMiB, 0, true, true},
      {"at the limit, nothing yet", 8 * kMiB, 0, false, true},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(8 * kMiB);
    MemoryAccount others, mine;
    budget.SetVariable(mine, c.mine, 0);
    // Subtracting mine makes the total exactly c.others. The 7 MiB cases therefore sit right on
    // the soft limit, which already counts as past it.
    budget.SetVariable(others, c.others - c.mine, 0);
    EXPECT_EQ(budget.MayRead(mine), c.may_read) << c.name;
    EXPECT_EQ(budget.Full(), c.full) << c.name;
  }
}

TEST(MemoryBudgetTest, ShedsWhenFullForTheGraceOrAtTheLimit) {
  testing::FakeClock clock;
  MemoryBudget budget(16 * kMiB, clock);  // soft limit 14 MiB; sheds down to 13 MiB
  MemoryAccount a;
  budget.SetVariable(a, 14 * kMiB, Ns(clock));
  EXPECT_EQ(budget.ToShed(), 0);
  clock.Advance(MemoryBudget::kGrace - 1ms);
  EXPECT_EQ(budget.ToShed(), 0);
  clock.Advance(1ms);
  // At exactly kGrace shedding begins, and it aims below the soft limit: 14 - 13 = 1 MiB.
  EXPECT_EQ(budget.ToShed(), 1 * kMiB);
  // Still full: every round sheds.
  clock.Advance(100ms);
  EXPECT_EQ(budget.ToShed(), 1 * kMiB);
  // Reaching the limit sheds at once.
  budget.SetVariable(a, 16 * kMiB, Ns(clock));
  // No grace applies at the limit: 16 - 13 = 3 MiB. Asking again gives the same answer because
  // ToShed only reports; the total falls when the accounts change.
  EXPECT_EQ(budget.ToShed(), 3 * kMiB);
  EXPECT_EQ(budget.ToShed(), 3 * kMiB);
  // Just under the soft limit it stays full; well under it, the grace
  // starts over.
  budget.SetVariable(a, 13 * kMiB + 1, Ns(clock));
  // 13 MiB + 1 is below the 14 MiB soft limit but one byte above the mark that ends the full
  // state, so that byte is still asked for.
  EXPECT_EQ(budget.ToShed(), 1);
  budget.SetVariable(a, 1 * kMiB, Ns(clock));
  // This call matters even though it sheds nothing: here the sweep sees the total below 13 MiB and
  // ends the full state. The 15 MiB that follow then get a whole new grace, passed in two halves.
  EXPECT_EQ(budget.ToShed(), 0);
  budget.SetVariable(a, 15 * kMiB, Ns(clock));
  EXPECT_EQ(budget.ToShed(), 0);
  clock.Advance(MemoryBudget::kGrace / 2);
  EXPECT_EQ(budget.ToShed(), 0);
  clock.Advance(MemoryBudget::kGrace / 2);
  EXPECT_EQ(budget.ToShed(), 2 * kMiB);
}

// The choice of victims an hour into the fake clock's day, with times given
// as how long ago.
class VictimsTest : public ::testing::Test {
 protected:
  VictimsTest() { clock.Advance(1h); }
  int64_t ago(std::chrono::nanoseconds d) const { return Ns(clock) - d.count(); }

  testing::FakeClock clock;
  MemoryBudget budget{64 * kMiB, clock};
  const int64_t fixed = MemoryBudget::kConnectionBytes;
};

TEST_F(VictimsTest, HoldTheMostForTheLongestThenIdleTheLongest) {
  std::vector<MemoryBudget::Candidate> c = {
      // 0: a review client, active a moment ago, holding nothing.
      {fixed, 0, 0, ago(10ms), false},
      // 1: a large body that arrived quickly.
      {fixed, 1 * kMiB, ago(20ms), ago(20ms), false},
      // 2: half as much, parked ten seconds.
      {fixed, 512 * kKiB, ago(10s), ago(10s), false},
      // 3: a small partial request, stalled for a minute, with a request in
      //    a handler.
      {fixed, 32 * kKiB, ago(60s), ago(60s), true},
      // 4: idle for a minute.
      {fixed, 0, 0, ago(60s), false},
      // 5: idle for an hour.
      {fixed, 0, 0, ago(1h), false},
      // 6: a small request begun five seconds ago, still trickling in.
      {fixed, 16 * kKiB, ago(5s), ago(5s), false},
  };
  EXPECT_EQ(budget.ChooseVictims(c, 1), (std::vector<size_t>{2}));
  EXPECT_EQ(budget.ChooseVictims(c, 600 * kKiB), (std::vector<size_t>{2, 1}));
  EXPECT_EQ(budget.ChooseVictims(c, 4 * kMiB), (std::vector<size_t>{2, 1, 5, 4, 6, 0, 3}));
  EXPECT_TRUE(budget.ChooseVictims(c, 0).empty());
  EXPECT_TRUE(budget.ChooseVictims({}, 1).empty());
}

// Connections that never answered a request go first, those that made no
// progress the longest first: under a connect flood the flood's stalled
// handshakes go before a fresh client that has just finished its own, and
// connections idle since their handshake go before a fresh client still in
// its handshake. A client that was answered a while ago goes next, and one
// answered a moment ago goes last, even when it has been idle longer than
// the flood's connections.
TEST_F(VictimsTest, ClientsThatBehaveAreShedLast) {
  std::vector<MemoryBudget::Candidate> c = {
      // 0: kept alive, answered a second ago, idle since.
      {fixed, 0, 0, ago(2s), false, ago(1s)},
      // 1, 2: the flood's, accepted 100 ms and 300 ms ago, nothing answered.
      {fixed, 0, 0, ago(100ms), false, 0},
      {fixed, 0, 0, ago(300ms), false, 0},
      // 3: answered three seconds ago, idle since.
      {fixed, 0, 0, ago(4s), false, ago(3s)},
      // 4: a fresh health check, accepted 400 ms ago, its handshake done
      // 50 ms ago.
      {fixed, 0, 0, ago(50ms), false, 0},
  };
  // The flood's connections are still in their handshakes.
  c[1].fixed = c[2].fixed = MemoryBudget::kHandshakeBytes;
  EXPECT_EQ(budget.ChooseVictims(c, 1), (std::vector<size_t>{2}));
  EXPECT_EQ(budget.ChooseVictims(c, 10 * kMiB), (std::vector<size_t>{2, 1, 4, 3, 0}));

  // Idle connections past their handshakes, from 5 s and 3 s ago, and a
  // fresh client still in its handshake, accepted 20 ms ago.
  std::vector<MemoryBudget::Candidate> idle = {
      {fixed, 0, 0, ago(3s), false, 0},
      {MemoryBudget::kHandshakeBytes, 0, 0, ago(20ms), false, 0},
      {fixed, 0, 0, ago(5s), false, 0},
  };
  EXPECT_EQ(budget.ChooseVictims(idle, 2 * fixed), (std::vector<size_t>{2, 0}));
}

class CgroupDir {
 public:
  CgroupDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zorvik-cgroup-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~CgroupDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((fs::path(path_) / name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // anyone reads it.
    std::ofstream(fs::path(path_) / name) << text;
  }

 private:
  std::string path_;
};

TEST(ClientMemoryBudgetTest, DefaultFollowsTheCgroupMemoryLimit) {
  struct Case {
    const char* file;  // null: no file
    const char* text;
    int64_t bytes;
    const char* source;
  };
  // The 2 MiB case shows a floor: a quarter would be 512 KiB, yet 1 MiB is expected. The very
  // large v1 value must count as no limit.
  const Case cases[] = {
      {"memory.max", "268435456\n", 64 * kMiB, "a quarter of the cgroup memory limit of 256 MiB"},
      {"memory.max", "max\n", 512 * kMiB, "the default without a cgroup memory limit"},
      {"memory/memory.limit_in_bytes", "1073741824\n", 256 * kMiB, "a quarter of the cgroup memory limit of 1024 MiB"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n", 512 * kMiB,
       "the default without a cgroup memory limit"},
      {"memory.max", "2097152\n", 1 * kMiB, "a quarter of the cgroup memory limit of 2 MiB"},
      {nullptr, "", 512 * kMiB, "the default without a cgroup memory limit"},
  };
  for (const Case& c : cases) {
    CgroupDir dir;
    if (c.file) dir.Write(c.file, c.text);
    ClientMemoryBudget got = DefaultClientMemoryBudget(dir.path());
    EXPECT_EQ(got.bytes, c.bytes) << c.text;
    EXPECT_EQ(got.source, c.source) << c.text;
  }
}

TEST(ClientMemoryBudgetTest, FromTheEnvironmentValue) {
  CgroupDir none;
  auto got = ParseClientMemoryBudget("64", none.path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes, 64 * kMiB);
  EXPECT_EQ(got->source, "from CLIENT_MEMORY_BUDGET");
  got = ParseClientMemoryBudget("+1", none.path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes, 1 * kMiB);
  // The cast gives both list elements the same type, without which the loop's list would not
  // compile.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    got = ParseClientMemoryBudget(unset, none.path());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->bytes, 512 * kMiB);
  }
  // The last value is 2^43; times 2^20 bytes per MiB that is 2^63, one more than int64_t holds, so
  // it must be refused rather than wrap.
  for (const char* bad : {"0", "-5", "64MiB", " 64", "+", "1.5", "8796093022208"}) {
    got = ParseClientMemoryBudget(bad, none.path());
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message,
              std::string("invalid CLIENT_MEMORY_BUDGET \"") + bad + "\": want a positive whole number of MiB");
  }
}

}  // namespace
}  // namespace zorvik::httpserver
