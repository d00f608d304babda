// Connections are listed with a raw pointer and a weak owner: the registry
// never keeps a connection alive, and a connection leaves the list before it
// is destroyed.
#include "platform/httpserver/connection_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zorvik::httpserver {

// Keeps the list of open connections and picks among them which to evict, shed, resume or trim. A
// pass reads the connections' atomic flags and times under mu_, locks the weak owners of those it
// picks, and calls them only once the mutex is released. Eviction, shedding and trimming set a
// flag under that mutex, so the next pass does not pick the same connection again. The iterator
// handed out here stays valid while other entries come and go, and must be given to Remove once.
ConnectionRegistry::Handle ConnectionRegistry::Add(const std::shared_ptr<TrackedIf>& c) {
  std::lock_guard lock(mu_);
  ++size_;
  return list_.insert(list_.end(), Entry{c.get(), c});
}

bool ConnectionRegistry::Remove(Handle h) {
  std::lock_guard lock(mu_);
  // A connection that leaves while paused takes its count with it; otherwise AnyPaused would stay
  // true with nobody left to resume.
  if (h->conn->paused_.exchange(false, std::memory_order_relaxed)) paused_.fetch_sub(1, std::memory_order_relaxed);
  --size_;
  list_.erase(h);
  // The removal that empties the list returns before removed_ is counted. With others still
  // listed, a removed_ of 1023 becomes 1024 and gives true.
  return size_ == 0 || ++removed_ % 1024 == 0;
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Connections are read through the raw pointers and owned only outside the
// lock: the last owner going away inside it would remove itself under it.
bool ConnectionRegistry::EvictIdlest() {
  std::shared_ptr<TrackedIf> victim;
  {
    std::lock_guard lock(mu_);
    const Entry* chosen = nullptr;
    bool chosen_idle = false;
    int64_t chosen_at = 0;
    for (const Entry& e : list_) {
      if (e.conn->leaving_.load(std::memory_order_relaxed)) continue;
      bool idle = !e.conn->busy_.load(std::memory_order_relaxed);
      int64_t at = e.conn->last_active_ns_.load(std::memory_order_relaxed);
      // Idle beats busy whatever the times: an idle connection last active at 900 replaces a busy
      // one at 100, and among idle ones 500 replaces 900.
      if (!chosen || (idle && !chosen_idle) || (idle == chosen_idle && at < chosen_at)) {
        chosen = &e;
        chosen_idle = idle;
        chosen_at = at;
      }
    }
    if (chosen) victim = chosen->owner.lock();
    // Set before Evict, which closes only later on the strand, so that a second call meanwhile
    // picks another connection.
    if (victim) victim->leaving_.store(true, std::memory_order_relaxed);
  }
  if (!victim) return false;
  victim->Evict();
  return true;
}

size_t ConnectionRegistry::Shed(const MemoryBudget& budget, int64_t bytes) {
  std::vector<std::shared_ptr<TrackedIf>> victims;
  {
    std::lock_guard lock(mu_);
    std::vector<const Entry*> entries;
    std::vector<MemoryBudget::Candidate> candidates;
    entries.reserve(size_);
    candidates.reserve(size_);
    for (const Entry& e : list_) {
      const TrackedIf& c = *e.conn;
      // What connections already on their way out hold is as good as shed:
      // their buffers went at once, the rest goes when they close.
      if (c.leaving_.load(std::memory_order_relaxed)) {
        // If 1000 bytes are wanted and a leaving connection holds 600, the budget is asked for
        // victims worth 400.
        bytes -= c.account_.held();
        continue;
      }
      // Filled in step with candidates, so an index from ChooseVictims names the same connection
      // in both.
      entries.push_back(&e);
      candidates.push_back({c.account_.fixed(), c.account_.buffered(), c.account_.since_ns(),
                            c.last_request_ns_.load(std::memory_order_relaxed), c.busy_.load(std::memory_order_relaxed),
                            c.answered_ns_.load(std::memory_order_relaxed)});
    }
    if (bytes <= 0) return 0;
    for (size_t i : budget.ChooseVictims(candidates, bytes)) {
      if (auto owner = entries[i]->owner.lock()) {
        owner->leaving_.store(true, std::memory_order_relaxed);
        victims.push_back(std::move(owner));
      }
    }
  }
  for (auto& v : victims) v->Shed();
  return victims.size();
}

void ConnectionRegistry::Paused(TrackedIf& c) {
  // The exchange counts changes only: pausing twice adds one, and the matching Unpaused takes one
  // away.
  if (!c.paused_.exchange(true, std::memory_order_relaxed)) paused_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionRegistry::Unpaused(TrackedIf& c) {
  if (c.paused_.exchange(false, std::memory_order_relaxed)) paused_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionRegistry::ResumePaused(const MemoryBudget& budget) {
  std::vector<std::pair<int64_t, std::shared_ptr<TrackedIf>>> resumed;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : list_) {
      TrackedIf& c = *e.conn;
      if (!c.paused_.load(std::memory_order_relaxed) || !budget.MayRead(c.account_)) continue;
      if (auto owner = e.owner.lock()) {
        // Cleared before Resume is called, so a connection that is held back again counts as a new
        // pause. Unpaused takes no lock and can run under mu_.
        Unpaused(c);
        resumed.emplace_back(c.account_.buffered(), std::move(owner));
      }
    }
  }
  // Those holding the least (a small request starting) read first.
  std::stable_sort(resumed.begin(), resumed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [held, c] : resumed) c->Resume();
}

void ConnectionRegistry::TrimQuiet(int64_t cutoff_ns) {
  std::vector<std::shared_ptr<TrackedIf>> quiet;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : list_) {
      TrackedIf& c = *e.conn;
      // A connection last active exactly at the cutoff counts as quiet.
      if (!c.trimmable_.load(std::memory_order_relaxed) || c.trimmed_.load(std::memory_order_relaxed) ||
          c.busy_.load(std::memory_order_relaxed) || c.last_active_ns_.load(std::memory_order_relaxed) > cutoff_ns) {
        continue;
      }
      if (auto owner = e.owner.lock()) {
        // Stays set until MarkActive sees new bytes, so one silence brings one Trim.
        c.trimmed_.store(true, std::memory_order_relaxed);
        quiet.push_back(std::move(owner));
      }
    }
  }
  for (auto& c : quiet) c->Trim();
}

std::vector<std::shared_ptr<TrackedIf>> ConnectionRegistry::All() const {
  std::vector<std::shared_ptr<TrackedIf>> all;
  std::lock_guard lock(mu_);
  all.reserve(size_);
  for (const Entry& e : list_) {
    if (auto owner = e.owner.lock()) all.push_back(std::move(owner));
  }
  return all;
}

void ConnectionRegistry::DrainAll() {
  // Works on a copy of the owners: a connection added after it was taken is not told here and has
  // to look at Shared::draining itself.
  for (auto& c : All()) c->Drain();
}

void ConnectionRegistry::EndDrainAll() {
  for (auto& c : All()) c->EndDrain();
}

}  // namespace zorvik::httpserver
