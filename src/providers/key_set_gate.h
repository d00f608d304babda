// Bounds the key-set fetches that tokens naming unknown keys cause for one
// provider: at most one fetch in flight, and at most one started every
// kMinGap; a review that asks while a fetch is in flight, or that starts one,
// waits for it, at most kMaxWait. Every other review is judged against the
// keys held. Pure bookkeeping: the caller locks, runs the fetch and calls the
// waiters it is handed back.
//
//   if (gate.Join(std::move(done))) wake_fetcher();    // a review asks
//   if (gate.TakeRequest()) { fetch(); for (auto& d : gate.Finish()) d(outcome); }
//   for (auto& d : gate.Expire()) d(KeySetFetch::kUnavailable);   // at gate.NextDeadline()
//
// Not safe for concurrent use: the owner serializes calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/sys/sys.h"
#include "validation/validator_if.h"

namespace zorvik::providers {

class KeySetGate {
 public:
  // Called once with how the fetch ended (kUnavailable also when the wait
  // ran out first).
  using Waiter = std::function<void(validation::KeySetFetch)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kMinGap{10};
  static constexpr std::chrono::seconds kMaxWait{5};

  explicit KeySetGate(sys::Clock& clock) : clock_(clock) {}

  // A review whose token names a key the provider's set lacks. True: the
  // waiter is kept until Finish or Expire hands it back, and when no fetch
  // was in flight one is now requested (requested() turns true). False: a
  // fetch started less than kMinGap ago; the waiter is dropped.
  bool Join(Waiter waiter);

  // Whether a fetch was requested and has not begun.
  bool requested() const { return requested_; }
  // Begins the requested fetch, if any; false when none was requested.
  bool TakeRequest();
  // Begins a fetch that nobody requested (a scheduled refresh): reviews that
  // ask meanwhile wait for it, and a pending request is served by it.
  void Begin();
  // The fetch in flight ended: hands back every waiter.
  std::vector<Waiter> Finish();
  // Hands back the waiters whose wait has run out.
  std::vector<Waiter> Expire();
  // When the next wait runs out, if anyone waits.
  std::optional<TimePoint> NextDeadline() const;

 private:
  struct Waiting {
    TimePoint deadline;
    Waiter waiter;
  };

  sys::Clock& clock_;
  bool requested_ = false;
  bool in_flight_ = false;
  std::optional<TimePoint> last_start_;
  std::vector<Waiting> waiting_;  // in the order they came, so by deadline
};

}  // namespace zorvik::providers
