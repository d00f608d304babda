#include "providers/key_set_gate.h"

#include <utility>

namespace zorvik::providers {

bool KeySetGate::Join(Waiter waiter) {
  const TimePoint now = clock_.SteadyNow();
  if (!requested_ && !in_flight_) {
    // The gap counts from the start of the last fetch, so that a flood of
    // tokens with invented key ids costs one fetch per kMinGap at most.
    if (last_start_ && now - *last_start_ < kMinGap) return false;
    requested_ = true;
    last_start_ = now;
  }
  waiting_.push_back({now + kMaxWait, std::move(waiter)});
  return true;
}

bool KeySetGate::TakeRequest() {
  if (!requested_) return false;
  requested_ = false;
  in_flight_ = true;
  return true;
}

void KeySetGate::Begin() {
  requested_ = false;
  in_flight_ = true;
  last_start_ = clock_.SteadyNow();
}

std::vector<KeySetGate::Waiter> KeySetGate::Finish() {
  in_flight_ = false;
  std::vector<Waiter> out;
  out.reserve(waiting_.size());
  for (Waiting& w : waiting_) out.push_back(std::move(w.waiter));
  waiting_.clear();
  return out;
}

std::vector<KeySetGate::Waiter> KeySetGate::Expire() {
  const TimePoint now = clock_.SteadyNow();
  std::vector<Waiter> out;
  size_t n = 0;
  while (n < waiting_.size() && waiting_[n].deadline <= now) out.push_back(std::move(waiting_[n++].waiter));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<KeySetGate::TimePoint> KeySetGate::NextDeadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().deadline;
}

}  // namespace zorvik::providers
