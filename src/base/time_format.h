// Times as the service prints them in answers and log lines.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

// A time as the service prints it: "2006-01-02 15:04:05.999999999 -0700 MST"
// in the local zone (exposed for tests).
std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds = 0);

}  // namespace zorvik
