/*
 * Runs ParseShutdownDrainSeconds over a table of raw values and checks that each gives no drain, a
 * number of seconds or an error quoting the value.
 */
#include "cmd/shutdown.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorvik {
namespace {

TEST(ShutdownDrainTest, FromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    // The negative markers cannot clash with a real result, which lies from 0 to 300.
    int seconds;        // -1: no drain; -2: an error
  } cases[] = {
      {nullptr, -1}, {"", -1},  {"0", 0},   {"+10", 10}, {"300", 300}, {"007", 7},  {"301", -2},
      {"-1", -2},    {"+", -2}, {" 5", -2}, {"5 ", -2},  {"1.5", -2},  {"10s", -2}, {"1000", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = ParseShutdownDrainSeconds(c.value);
    if (c.seconds == -2) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, std::string("invalid SHUTDOWN_DRAIN_SECONDS \"") + c.value +
                                         "\": want a whole number of seconds from 0 to 300");
    } else {
      ASSERT_TRUE(got.ok());
      // "0" must give a set optional holding 0 seconds, unlike null or "", which give an empty
      // one.
      EXPECT_EQ(got->has_value(), c.seconds >= 0);
      if (c.seconds >= 0) {
        EXPECT_EQ((*got)->count(), c.seconds);
      }
    }
  }
}

}  // namespace
}  // namespace zorvik
