// Process facilities that tests replace: the clock, sleeping and the
// cryptographically secure random source. Code that needs one takes it as a
// parameter or an option, defaulting to System().
//
//   sys::Clock& c = sys::Clock::System();
//   auto deadline = c.SteadyNow() + std::chrono::seconds(5);
//   sys::Sleeper& s = sys::Sleeper::System();
//   s.Sleep(std::chrono::milliseconds(500));
//   uint8_t buf[8];
//   if (Status st = sys::RandomSource::System().Read(buf, sizeof buf); !st) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace zorvik::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for comparing with times from outside (token expiry).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // The system's clocks; safe for concurrent use.
  static Clock& System();
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for at least `duration` (nothing for zero or less).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Sleeps for real; safe for concurrent use.
  static Sleeper& System();
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills buf with n uniformly random bytes, or fails and leaves buf unspecified.
  virtual Status Read(uint8_t* buf, size_t n) = 0;
  // The system's cryptographically secure generator; safe for concurrent use.
  static RandomSource& System();
};

// Names the calling thread as `top -H` and /proc/<pid>/task/<tid>/comm show
// it; the kernel keeps the first 15 bytes.
void NameThisThread(const char* name);

}  // namespace zorvik::sys
