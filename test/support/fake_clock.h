// A clock for tests that moves only when told; safe for concurrent use.
//
//   testing::FakeClock clock(std::chrono::system_clock::from_time_t(1767225600));
//   auto validator = validation::NewOIDCValidator(clock);
//   clock.Advance(std::chrono::minutes(5));   // both of its times move
#pragma once

#include <chrono>
#include <mutex>

#include "platform/sys/sys.h"

namespace zorvik::testing {

class FakeClock final : public sys::Clock {
 public:
  // The wall time starts at `now`; the monotonic time at an arbitrary point.
  explicit FakeClock(std::chrono::system_clock::time_point now = {}) : now_(now) {}

  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace zorvik::testing
