#include "platform/sys/sys.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zorvik::sys {
namespace {

TEST(RandomSourceTest, SystemSourceFillsBuffersWithVaryingBytes) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(RandomSource::System().Read(a.data(), a.size()));
  ASSERT_TRUE(RandomSource::System().Read(b.data(), b.size()));
  EXPECT_NE(a, b);  // 2^-512 chance of a false failure
  EXPECT_TRUE(RandomSource::System().Read(nullptr, 0));
}

TEST(ClockTest, SystemClockFollowsTheStandardClocks) {
  const auto steady_before = std::chrono::steady_clock::now();
  const auto steady = Clock::System().SteadyNow();
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(steady, std::chrono::steady_clock::now());
  // The wall clock may be stepped, so only its neighbourhood is checked.
  const auto skew = Clock::System().Now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(skew), std::chrono::minutes(1));
}

TEST(SleeperTest, SystemSleeperWaitsAtLeastTheDuration) {
  const auto start = std::chrono::steady_clock::now();
  Sleeper::System().Sleep(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  Sleeper::System().Sleep(std::chrono::milliseconds(-5));  // returns at once
}

// Operators and tests find a thread by its name in /proc; a long name is cut
// to what the kernel keeps instead of being refused.
TEST(NameThisThreadTest, NameIsShownAndLongNamesAreCut) {
  std::string seen[2];
  const char* names[2] = {"cert-reloader", "a-name-longer-than-fifteen-bytes"};
  for (int i = 0; i < 2; ++i) {
    std::thread([&, i] {
      NameThisThread(names[i]);
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, seen[i]);
    }).join();
  }
  EXPECT_EQ(seen[0], "cert-reloader");
  EXPECT_EQ(seen[1], "a-name-longer-t");
}

}  // namespace
}  // namespace zorvik::sys
