// Bounded waits on a condition, for tests of threads and child processes:
// a test waits for what it expects, never for a fixed time.
//
//   ASSERT_TRUE(testing::WaitFor([&] { return Served() == want; }));
//   std::unique_lock lock(mu_);
//   return testing::WaitFor(cv_, lock, [&] { return lines_.size() > n; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorvik::testing {

// Long enough for a sanitized build on a loaded machine; a condition that
// holds is seen at once, so only a failing test waits this long.
inline constexpr std::chrono::seconds kWaitBound{60};

// Polls `pred` until it holds or `bound` passes; whether it held. For state
// that nothing announces (another thread's counters, a peer's answers).
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits on `cv` with `lock` held until `pred` holds or `bound` passes;
// whether it held. For state guarded by the lock whose writers notify `cv`.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred,
             std::chrono::milliseconds bound = kWaitBound) {
  return cv.wait_for(lock, bound, pred);
}

}  // namespace zorvik::testing
