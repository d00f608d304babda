// Process facilities that tests replace: sleeping and the cryptographically
// secure random source.
//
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

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for at least `duration` (nothing for zero or less).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // The real clock; safe for concurrent use.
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

}  // namespace zorvik::sys
