// The open connections of a server, for the connection cap, the memory
// budget and the sweep of quiet ones: each is seen as a TrackedIf. Internal to
// the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/httpserver/memory_budget.h"

namespace zorvik::httpserver {

// A connection as the connection cap sees it.
class TrackedIf {
 public:
  virtual ~TrackedIf() = default;
  // Closes the connection soon, from its own strand.
  virtual void Evict() = 0;
  // Gives memory the connection keeps only for its next bytes back to the
  // system, soon, from its own strand.
  virtual void Trim() = 0;
  // Closes the connection soon, from its own strand, to give its memory
  // back: a partial request is answered first where the protocol allows.
  virtual void Shed() = 0;
  // Reads again, soon, from its own strand, after the budget held it back.
  virtual void Resume() = 0;
  // Begins a graceful close, soon, from its own strand (Server::BeginDrain).
  virtual void Drain() = 0;
  // Closes, soon, from its own strand, if idle between requests: the drain
  // is over (Server::StopListening).
  virtual void EndDrain() = 0;

  // What it holds, against the budget.
  const MemoryAccount& account() const { return account_; }

 protected:
  // The connection's own records, from its strand: bytes received at
  // `now_ns`; a request began (at the time bytes last arrived); a request of
  // it is queued for or running in a handler; it keeps memory Trim can give
  // back.
  void MarkActive(int64_t now_ns) {
    last_active_ns_.store(now_ns, std::memory_order_relaxed);
    if (trimmed_.load(std::memory_order_relaxed)) trimmed_.store(false, std::memory_order_relaxed);
  }
  void MarkRequest() {
    last_request_ns_.store(last_active_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  void MarkBusy(bool busy) { busy_.store(busy, std::memory_order_relaxed); }
  void MarkTrimmable() { trimmable_.store(true, std::memory_order_relaxed); }
  void MarkAnswered(int64_t now_ns) { answered_ns_.store(now_ns, std::memory_order_relaxed); }
  int64_t last_active_ns() const { return last_active_ns_.load(std::memory_order_relaxed); }
  MemoryAccount& mutable_account() { return account_; }

 private:
  friend class ConnectionRegistry;

  // Steady-clock nanoseconds of the last bytes received (or of the accept).
  std::atomic<int64_t> last_active_ns_{0};
  // Of the accept, or when it last began a request (HTTP/1.1) or handed one
  // to a handler (HTTP/2).
  std::atomic<int64_t> last_request_ns_{0};
  std::atomic<bool> busy_{false};
  // When it last answered a request; 0: never.
  std::atomic<int64_t> answered_ns_{0};
  // Trim was asked since it last received.
  std::atomic<bool> trimmable_{false};
  std::atomic<bool> trimmed_{false};
  MemoryAccount account_;
  // The budget holds its reading back until Resume (a stalled client's bytes
  // wait in the kernel).
  std::atomic<bool> paused_{false};
  // Evicted or shed: it closes soon and is no one's victim again.
  std::atomic<bool> leaving_{false};
};

// The open connections, for the connection cap.
class ConnectionRegistry {
  struct Entry {
    // Valid while listed: a connection leaves the list (under the lock)
    // before it is destroyed.
    TrackedIf* conn;
    std::weak_ptr<TrackedIf> owner;
  };

 public:
  using Handle = std::list<Entry>::iterator;
  Handle Add(const std::shared_ptr<TrackedIf>& c);
  // True when the caller should return freed memory to the system: the last
  // connection went, or many did.
  bool Remove(Handle h);
  size_t size() const;
  // Evicts the connection without a request in a handler that received
  // nothing for the longest (or, when all are busy, the longest silent one);
  // false when there was none to evict.
  bool EvictIdlest();
  // Sheds the connections the budget chooses until what they hold, with what
  // the connections already closing hold, reaches `bytes`; returns how many
  // it shed.
  size_t Shed(const MemoryBudget& budget, int64_t bytes);
  // Records that the budget holds `c`'s reading back; ResumePaused lets it
  // go on. Clearing `c.paused` otherwise goes through Unpaused.
  void Paused(TrackedIf& c);
  void Unpaused(TrackedIf& c);
  bool AnyPaused() const { return paused_.load(std::memory_order_relaxed) > 0; }
  // Resumes the paused connections the budget lets read again, those
  // holding the least first.
  void ResumePaused(const MemoryBudget& budget);
  // Asks the connections that can, received nothing since `cutoff_ns` and
  // were not asked since, to Trim.
  void TrimQuiet(int64_t cutoff_ns);
  // Asks every connection to Drain, or to EndDrain.
  void DrainAll();
  void EndDrainAll();

 private:
  // Owners of every listed connection; taken outside the lock's callers.
  std::vector<std::shared_ptr<TrackedIf>> All() const;

  mutable std::mutex mu_;
  std::list<Entry> list_;
  size_t size_ = 0;
  size_t removed_ = 0;
  std::atomic<int64_t> paused_{0};
};

}  // namespace zorvik::httpserver
