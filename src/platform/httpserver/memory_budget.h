// What clients make the server hold, process-wide, against one budget: every
// connection's fixed cost (its TLS and protocol state) and every byte it
// buffers (request heads and bodies, HTTP/2 session state, answers waiting to
// be sent). Internal to the server.
//
//   MemoryBudget budget(64 << 20);
//   budget.SetFixed(conn.account, MemoryBudget::kAcceptedBytes);  // accepted
//   if (budget.MayRead(conn.account)) read, then
//   budget.SetVariable(conn.account, bytes_buffered, now_ns);
//   if (int64_t bytes = budget.ToShed()) shed ChooseVictims(...) of them;
//   budget.Release(conn.account);                                  // gone
//
// Three levels. Below the soft limit (seven eighths of the budget) every
// connection reads. From it on, only connections holding at most
// kAllowance beyond their fixed cost read (small requests keep being
// answered; the connections holding more wait, and their clients meet TCP
// backpressure), and new connections make room by closing the one idle the
// longest. At the limit nobody reads. When the soft limit has been passed for
// kGrace, or the limit is reached, connections are shed: those holding the
// most for the longest first, until the total is back under the soft limit
// with a margin.
//
// Accounts are written by their connection's strand only (what deferred
// requests keep, by whichever thread defers or finishes them) and read by the
// sweep from any thread; the total is one relaxed atomic. Nothing takes a
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/sys/sys.h"

namespace zorvik::httpserver {

// One connection's share of the budget.
class MemoryAccount {
 public:
  int64_t fixed() const { return fixed_.load(std::memory_order_relaxed); }
  int64_t variable() const { return variable_.load(std::memory_order_relaxed); }
  // What its deferred requests keep in their handlers.
  int64_t parked() const { return parked_.load(std::memory_order_relaxed); }
  int64_t held() const { return fixed() + variable() + parked(); }
  // What it holds beyond its fixed cost.
  int64_t buffered() const { return variable() + parked(); }
  // Steady-clock nanoseconds at which `variable` last rose from zero.
  int64_t since_ns() const { return since_ns_.load(std::memory_order_relaxed); }

 private:
  friend class MemoryBudget;
  std::atomic<int64_t> fixed_{0};
  std::atomic<int64_t> variable_{0};
  std::atomic<int64_t> parked_{0};
  std::atomic<int64_t> since_ns_{0};
};

class MemoryBudget {
 public:
  // A connection accepted that has sent nothing yet (its socket, its record,
  // its TLS object), one whose TLS handshake has begun, until it is done
  // (the handshake's buffers and key material), and one past it (the TLS
  // state, the connection and its socket); measured with a thousand
  // connections each.
  static constexpr int64_t kAcceptedBytes = 12 << 10;
  static constexpr int64_t kHandshakeBytes = 48 << 10;
  static constexpr int64_t kConnectionBytes = 20 << 10;
  // A connection closing that only discards what still arrives: its record
  // and socket, its TLS state freed.
  static constexpr int64_t kLingeringBytes = 4 << 10;
  // What a handler keeps for a request whose answer it defers, beyond the
  // request itself: a review waiting for a key-set fetch keeps a copy of its
  // token, its refusal, its timer and its place in the fetch's queue.
  static constexpr int64_t kParkedCallBytes = 2 << 10;
  // What a connection may hold beyond its fixed cost and still read past the
  // soft limit: a small request, whole.
  static constexpr int64_t kAllowance = 64 << 10;
  // How long the soft limit may stay passed before connections are shed.
  static constexpr std::chrono::milliseconds kGrace{1000};

  explicit MemoryBudget(int64_t limit_bytes, const sys::Clock& clock = sys::Clock::System());
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  int64_t limit() const { return limit_; }
  int64_t soft_limit() const { return limit_ - limit_ / 8; }
  // What all accounts hold together.
  int64_t total() const { return total_.load(std::memory_order_relaxed); }

  // Updates an account; from the connection's strand only. `now_ns`: when
  // the bytes came (the steady clock, as sys::Clock gives it).
  void SetFixed(MemoryAccount& a, int64_t bytes);
  void SetVariable(MemoryAccount& a, int64_t bytes, int64_t now_ns);
  // Adds to (or, negative, takes from) what the account's deferred requests
  // keep; from any thread.
  void AddParked(MemoryAccount& a, int64_t bytes);
  // Gives everything of the account back.
  void Release(MemoryAccount& a);

  // Whether the connection may read more now.
  bool MayRead(const MemoryAccount& a) const {
    int64_t t = total();
    return t < soft_limit() || (t < limit_ && a.buffered() <= kAllowance);
  }
  // Past the soft limit: a new connection closes the one idle the longest.
  bool Full() const { return total() >= soft_limit(); }

  // For the periodic sweep: how many bytes to shed now (0: none), while the
  // limit is reached or the budget has stayed full for kGrace: from passing
  // the soft limit until back under it by a sixteenth of the budget.
  int64_t ToShed();

  // A connection as the choice of victims sees it.
  struct Candidate {
    int64_t fixed = 0;
    int64_t variable = 0;
    int64_t since_ns = 0;  // MemoryAccount::since_ns
    // When it was accepted, finished its TLS handshake, or last began or
    // completed a request: bytes trickling in on a request that never ends
    // do not count.
    int64_t last_request_ns = 0;
    bool busy = false;  // a request of it is in a handler
    // When it last answered a request; 0: never.
    int64_t answered_ns = 0;
  };
  // A connection that answered a request this recently is a client that
  // behaves: it is shed last.
  static constexpr std::chrono::seconds kRecentlyAnswered{2};
  // Indices into `candidates` of the connections to shed, in order, until
  // what they hold reaches `bytes`: first those holding more than the
  // allowance, by bytes held times how long they have held them; then those
  // that never answered a request (in their TLS handshake or past it), then
  // those that answered one but not within kRecentlyAnswered, then those
  // that did; within each, those without a request in a handler first, then
  // those that made no progress (accept, handshake, request) the longest.
  std::vector<size_t> ChooseVictims(const std::vector<Candidate>& candidates, int64_t bytes) const;

 private:
  int64_t NowNs() const;

  int64_t limit_;
  const sys::Clock& clock_;
  std::atomic<int64_t> total_{0};
  // The sweep's own state (one sweep at a time).
  std::optional<int64_t> full_since_ns_;
};

// The budget's size and where it came from, for the start-up log.
struct ClientMemoryBudget {
  int64_t bytes = 0;
  std::string source;  // e.g. "from CLIENT_MEMORY_BUDGET"
};

// The budget where there is no cgroup memory limit and no CLIENT_MEMORY_BUDGET.
inline constexpr int64_t kDefaultClientMemoryBytes = int64_t{512} << 20;

// The budget without CLIENT_MEMORY_BUDGET: a quarter of the cgroup memory
// limit (v2 `memory.max`, else v1 `memory.limit_in_bytes`, under
// `cgroup_root`) when there is one, else 512 MiB.
ClientMemoryBudget DefaultClientMemoryBudget(std::string_view cgroup_root = "/sys/fs/cgroup");

// CLIENT_MEMORY_BUDGET's value (nullptr stands for "unset"), a positive whole
// number of MiB ("+" allowed); unset or empty gives
// DefaultClientMemoryBudget(); anything else an error naming the value.
Result<ClientMemoryBudget> ParseClientMemoryBudget(const char* value, std::string_view cgroup_root = "/sys/fs/cgroup");

}  // namespace zorvik::httpserver
