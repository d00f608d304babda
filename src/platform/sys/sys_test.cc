#include "platform/sys/sys.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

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

}  // namespace
}  // namespace zorvik::sys
