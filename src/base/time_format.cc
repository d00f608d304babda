/*
 * Renders a Unix time in the process's local zone: the date from localtime_r, then any fraction,
 * the offset and the zone name. Seconds that localtime_r refuses are moved by whole 400-year
 * cycles into years it takes, and those years are added back when printing.
 */
#include "base/time_format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace zorvik {

std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  int64_t extra_years = 0;
  if (!localtime_r(&t, &tm)) {
    // Beyond the C library's years: the Gregorian calendar repeats every 400
    // years, so convert the same moment of a cycle near 2000 and add the
    // cycles' years back.
    constexpr int64_t kCycleSeconds = 146097LL * 86400;
    constexpr int64_t kCycleBase = 946684800;  // 2000-01-01 00:00:00 UTC
    __int128 rel = static_cast<__int128>(unix_seconds) - kCycleBase;
    __int128 cycles = rel / kCycleSeconds;
    // Division truncates toward zero, so a negative remainder steps one cycle down: rel -1 gives
    // cycles -1, and t becomes the last second of the cycle that starts at kCycleBase.
    if (rel % kCycleSeconds < 0) --cycles;
    t = static_cast<time_t>(unix_seconds - cycles * kCycleSeconds);
    if (!localtime_r(&t, &tm)) return Sprintf("%d", unix_seconds);
    extra_years = static_cast<int64_t>(cycles) * 400;
  }
  char buf[96];
  snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", tm.tm_year + int64_t{1900} + extra_years,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanoseconds != 0) {
    snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(nanoseconds));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, " %c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
  out += ' ';
  // Without a zone name the offset is printed twice; buf + 1 skips its leading space.
  out += (tm.tm_zone && *tm.tm_zone) ? std::string(tm.tm_zone) : std::string(buf + 1);
  return out;
}

}  // namespace zorvik
