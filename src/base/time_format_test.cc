/*
 * Checks FormatTime in three zones by changing TZ, with a tzset after each change so the C library
 * takes it up. The checks are EXPECTs, so a failed one still reaches the lines that put TZ back.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace zorvik {
namespace {

TEST(FormatTime, GoLayoutInLocalZone) {
  const char* old = getenv("TZ");
  // Copied, because setenv may invalidate the text getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTime(0), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(1700000000, 500000000), "2023-11-14 22:13:20.5 +0000 UTC");
  // POSIX TZ offsets are positive west of UTC, so -03:30 prints as +0330 and XYZ5 as -0500.
  setenv("TZ", "ABC-03:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(0, 1), "1970-01-01 03:30:00.000000001 +0330 ABC");
  setenv("TZ", "XYZ5", 1);
  tzset();
  EXPECT_EQ(FormatTime(-1), "1969-12-31 18:59:59 -0500 XYZ");
  // Beyond the C library's years the date-time form stays, to the int64 ends.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTime(std::numeric_limits<int64_t>::max()), "292277026596-12-04 15:30:07 +0000 UTC");
  EXPECT_EQ(FormatTime(std::numeric_limits<int64_t>::min()), "-292277022657-01-27 08:29:52 +0000 UTC");
  EXPECT_EQ(FormatTime(4611686018427387904), "146138514283-06-19 07:45:04 +0000 UTC");
  setenv("TZ", "ABC-03:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(std::numeric_limits<int64_t>::max(), 5), "292277026596-12-04 19:00:07.000000005 +0330 ABC");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zorvik
