#include "platform/httpserver/line_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik::httpserver {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A burst writes its first line; the rest of the second is counted, and the
// count goes with the next line written or, when the burst ends, once on
// its own.
TEST(LineLimiterTest, OneLineAnIntervalWithTheCountLeftOut) {
  LineLimiter limiter;
  int64_t left_out = -1;
  EXPECT_TRUE(limiter.Admit(0, kSecond, &left_out));
  EXPECT_EQ(left_out, 0);
  for (int64_t t = 1; t < 100; ++t) EXPECT_FALSE(limiter.Admit(t * kSecond / 100, kSecond, &left_out));
  EXPECT_EQ(limiter.Overdue(kSecond / 2, kSecond), 0) << "the interval is not over";
  EXPECT_TRUE(limiter.Admit(kSecond, kSecond, &left_out));
  EXPECT_EQ(left_out, 99);

  EXPECT_FALSE(limiter.Admit(kSecond + 1, kSecond, &left_out));
  EXPECT_EQ(limiter.Overdue(2 * kSecond, kSecond), 1);
  EXPECT_EQ(limiter.Overdue(5 * kSecond, kSecond), 0) << "counted once";
  EXPECT_TRUE(limiter.Admit(5 * kSecond, kSecond, &left_out));
  EXPECT_EQ(left_out, 0);
}

}  // namespace
}  // namespace zorvik::httpserver
