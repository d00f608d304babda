#include "providers/key_set_gate.h"

#include <algorithm>
#include <utility>

namespace zorvik::providers {

void KeySetGate::Trim() {
  // A flood's waiters are gone: give back the room they took.
  if (waiting_.capacity() > 64 && waiting_.size() < waiting_.capacity() / 4) waiting_.shrink_to_fit();
}

bool KeySetGate::Holds(std::string_view kid) const {
  return std::find(current_.begin(), current_.end(), kid) != current_.end();
}

void KeySetGate::Forget(std::string_view kid) {
  auto it = std::find(removed_.begin(), removed_.end(), kid);
  if (it == removed_.end()) return;
  removed_bytes_ -= it->size();
  removed_.erase(it);
}

void KeySetGate::KeysNow(const std::vector<std::string>& kids) {
  for (const std::string& old : current_) {
    if (old.empty() || old.size() > kRememberedKidBytes) continue;
    if (std::find(kids.begin(), kids.end(), old) != kids.end()) continue;
    if (std::find(removed_.begin(), removed_.end(), old) != removed_.end()) continue;
    removed_.push_back(old);
    removed_bytes_ += old.size();
  }
  // Bounded by count and by bytes, so that a provider's long or many key ids
  // cannot make this grow; a forgotten id merely waits for a fetch again.
  while (!removed_.empty() && (removed_.size() > kRememberedKids || removed_bytes_ > kRememberedKidBytes)) {
    removed_bytes_ -= removed_.front().size();
    removed_.pop_front();
  }
  // A key published again is no longer dropped.
  for (const std::string& kid : kids) Forget(kid);
  current_ = kids;
}

KeySetGate::Verdict KeySetGate::Judge(std::string_view kid) const {
  if (Holds(kid)) return Verdict::kHeld;
  if (std::find(removed_.begin(), removed_.end(), kid) != removed_.end()) return Verdict::kRemoved;
  return Verdict::kWait;
}

bool KeySetGate::Wait(std::string_view kid, Waiter waiter, const Context* context) {
  waiting_.push_back({clock_.SteadyNow() + kMaxWait, begun_, kid, std::move(waiter), context});
  if (requested_ || in_flight_) return false;
  requested_ = true;
  requested_kid_ = std::string(kid);
  return true;
}

std::optional<KeySetGate::TimePoint> KeySetGate::RequestDue() const {
  if (!requested_ || in_flight_) return std::nullopt;
  // The gap counts from the start of the last fetch, so that a flood of
  // tokens with invented key ids costs one fetch per kMinGap at most.
  if (!last_start_) return clock_.SteadyNow();
  return *last_start_ + kMinGap;
}

bool KeySetGate::TakeRequest(std::string* kid) {
  if (!requested_ || in_flight_) return false;
  const TimePoint now = clock_.SteadyNow();
  if (last_start_ && now - *last_start_ < kMinGap) return false;
  requested_ = false;
  in_flight_ = true;
  last_start_ = now;
  ++begun_;
  *kid = std::exchange(requested_kid_, std::string());
  return true;
}

void KeySetGate::Begin() {
  requested_ = false;
  requested_kid_.clear();
  in_flight_ = true;
  last_start_ = clock_.SteadyNow();
  ++begun_;
}

std::vector<std::pair<KeySetGate::Waiter, validation::KeySetFetch>> KeySetGate::Finish(bool ok) {
  in_flight_ = false;
  std::vector<std::pair<Waiter, validation::KeySetFetch>> out;
  out.reserve(waiting_.size());
  size_t kept = 0;
  for (Waiting& w : waiting_) {
    const bool found = ok && Holds(w.kid);
    // A review that asked while this fetch was in flight may name a key
    // published after the fetch's request left: it waits for the next one.
    if (ok && !found && w.begun == begun_) {
      if (!requested_) {
        requested_ = true;
        requested_kid_ = std::string(w.kid);
      }
      if (&waiting_[kept] != &w) waiting_[kept] = std::move(w);
      ++kept;
      continue;
    }
    out.emplace_back(std::move(w.waiter), !ok     ? validation::KeySetFetch::kUnavailable
                                          : found ? validation::KeySetFetch::kFound
                                                  : validation::KeySetFetch::kNotFound);
  }
  waiting_.resize(kept);
  Trim();
  return out;
}

std::vector<KeySetGate::Waiter> KeySetGate::Expire() {
  const TimePoint now = clock_.SteadyNow();
  std::vector<Waiter> out;
  size_t kept = 0;
  for (Waiting& w : waiting_) {
    if (w.deadline <= now || (w.context != nullptr && w.context->Cancelled())) {
      out.push_back(std::move(w.waiter));
      continue;
    }
    if (&waiting_[kept] != &w) waiting_[kept] = std::move(w);
    ++kept;
  }
  waiting_.resize(kept);
  if (!out.empty()) Trim();
  // Nobody is left to use a fetch that has not begun.
  if (waiting_.empty() && requested_) {
    requested_ = false;
    requested_kid_.clear();
  }
  return out;
}

std::vector<KeySetGate::Waiter> KeySetGate::Drain() {
  std::vector<Waiter> out;
  out.reserve(waiting_.size());
  for (Waiting& w : waiting_) out.push_back(std::move(w.waiter));
  waiting_.clear();
  Trim();
  requested_ = false;
  requested_kid_.clear();
  return out;
}

std::optional<KeySetGate::TimePoint> KeySetGate::NextDeadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().deadline;
}

}  // namespace zorvik::providers
