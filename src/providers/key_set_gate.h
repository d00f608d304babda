// Bounds the key-set fetches that tokens naming unknown keys cause for one
// provider, and decides what such a token waits for:
//
// - a key id in the provider's latest set (it arrived after the token was
//   judged): judge the token again at once;
// - a key id the provider published before and has since dropped: refuse at
//   once, without waiting and without using a fetch;
// - any other key id waits for the next fetch that begins after it asked
//   (or for the one in flight, when that one's set holds it), however soon
//   the gap lets that fetch start, and is judged on its result; at most
//   kMaxWait in all.
//
// Fetches: at most one in flight, and at most one started every kMinGap (a
// scheduled refresh counts). Pure bookkeeping: the caller locks, runs the
// fetch and calls the waiters it is handed back.
//
//   switch (gate.Judge(kid)) { ... }                    // a review asks
//   if (gate.Wait(kid, std::move(done))) wake_fetcher();
//   std::string kid;
//   if (gate.TakeRequest(&kid)) { fetch(); gate.KeysNow(kids); for (auto& [d, how] : gate.Finish(ok)) d(how); }
//   for (auto& d : gate.Expire()) d(KeySetFetch::kUnavailable);  // at gate.NextDeadline()
//
// Not safe for concurrent use: the owner serializes calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/sys/sys.h"
#include "validation/validator_if.h"

namespace zorvik::providers {

class KeySetGate {
 public:
  // Called once with how the review's wait ended: kFound when the
  // provider's latest set holds its key, kNotFound when the fetch it waited
  // for answered without it, kUnavailable when that fetch failed or the wait
  // ran out.
  using Waiter = std::function<void(validation::KeySetFetch)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kMinGap{10};
  // Longer than kMinGap, so that a review always outlives the gap and has
  // two seconds left for the fetch that follows it.
  static constexpr std::chrono::seconds kMaxWait{12};
  // Key ids remembered as dropped by the provider, oldest forgotten first.
  static constexpr size_t kRememberedKids = 256;
  static constexpr size_t kRememberedKidBytes = 64 * 1024;
  // How soon the owner looks for waits whose review was cancelled (Expire
  // hands them back), while anyone waits.
  static constexpr std::chrono::milliseconds kCancelPoll{100};

  enum class Verdict {
    kHeld,     // the latest set holds the key: judge again now
    kRemoved,  // the provider dropped the key: judge against the keys held
    kWait,     // never seen: Wait for a fetch
  };

  explicit KeySetGate(sys::Clock& clock) : clock_(clock) {}

  // The key ids of the set the provider's validator holds now. Ids of the
  // previous set that are missing are remembered as dropped.
  void KeysNow(const std::vector<std::string>& kids);

  Verdict Judge(std::string_view kid) const;

  // Keeps the waiter until a fetch's result or kMaxWait decides it. `kid`
  // is not copied: it must stay valid until the waiter has been handed back
  // (the waiter's own state may hold it). True when this asked for a fetch
  // that none had asked for yet (requested() turned true).
  // A wait whose `context` is cancelled is handed back by the next Expire;
  // the context must stay valid until then.
  bool Wait(std::string_view kid, Waiter waiter, const Context* context = nullptr);

  // Whether a fetch was asked for and has not begun.
  bool requested() const { return requested_; }
  // When the fetch asked for may begin (now or later), if one is asked for
  // and none is in flight.
  std::optional<TimePoint> RequestDue() const;
  // Begins the fetch asked for, when the gap allows it now; *kid receives
  // the key id that asked for it. False otherwise.
  bool TakeRequest(std::string* kid);
  // Begins a fetch that nobody asked for (a scheduled refresh): reviews that
  // ask meanwhile join it, and a pending request is served by it.
  void Begin();
  // The fetch in flight ended (`ok`: it brought a set, already given to
  // KeysNow). Hands back the waiters it decides, with how their wait ended:
  // all of them on a failure (kUnavailable); on a success, those whose key
  // is there (kFound) and those that asked before the fetch began
  // (kNotFound). The others (they asked while it was in flight, after its
  // request may have left) wait for the next fetch, which is then asked for.
  std::vector<std::pair<Waiter, validation::KeySetFetch>> Finish(bool ok);
  // Hands back the waiters whose wait has run out or whose review was
  // cancelled.
  std::vector<Waiter> Expire();
  // Hands back every waiter (the owner stops).
  std::vector<Waiter> Drain();
  // When the next wait runs out, if anyone waits.
  std::optional<TimePoint> NextDeadline() const;

 private:
  struct Waiting {
    TimePoint deadline;
    uint64_t begun;        // fetches begun when it asked
    std::string_view kid;  // owned by the waiter's caller
    Waiter waiter;
    const Context* context;  // the review's; null: never cancelled
  };

  bool Holds(std::string_view kid) const;
  void Trim();
  void Forget(std::string_view kid);

  sys::Clock& clock_;
  bool requested_ = false;
  bool in_flight_ = false;
  uint64_t begun_ = 0;  // fetches begun so far
  std::optional<TimePoint> last_start_;
  std::string requested_kid_;
  // In the order they came, so by deadline. One entry a review (64 bytes,
  // and the waiter's own allocation); the key id is the review's.
  std::vector<Waiting> waiting_;
  std::vector<std::string> current_;
  std::deque<std::string> removed_;  // oldest first
  size_t removed_bytes_ = 0;
};

}  // namespace zorvik::providers
