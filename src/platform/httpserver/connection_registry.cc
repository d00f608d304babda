// Connections are listed with a raw pointer and a weak owner: the registry
// never keeps a connection alive, and a connection leaves the list before it
// is destroyed.
#include "platform/httpserver/connection_registry.h"

#include <vector>

namespace zorvik::httpserver {

ConnectionRegistry::Handle ConnectionRegistry::Add(const std::shared_ptr<Tracked>& c) {
  std::lock_guard lock(mu_);
  ++size_;
  return list_.insert(list_.end(), Entry{c.get(), c});
}

bool ConnectionRegistry::Remove(Handle h) {
  std::lock_guard lock(mu_);
  --size_;
  list_.erase(h);
  return size_ == 0 || ++removed_ % 1024 == 0;
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Connections are read through the raw pointers and owned only outside the
// lock: the last owner going away inside it would remove itself under it.
void ConnectionRegistry::EvictIdlest() {
  std::shared_ptr<Tracked> victim;
  {
    std::lock_guard lock(mu_);
    const Entry* chosen = nullptr;
    bool chosen_idle = false;
    int64_t chosen_at = 0;
    for (const Entry& e : list_) {
      bool idle = !e.conn->busy.load(std::memory_order_relaxed);
      int64_t at = e.conn->last_active_ns.load(std::memory_order_relaxed);
      if (!chosen || (idle && !chosen_idle) || (idle == chosen_idle && at < chosen_at)) {
        chosen = &e;
        chosen_idle = idle;
        chosen_at = at;
      }
    }
    if (chosen) victim = chosen->owner.lock();
  }
  if (victim) victim->Evict();
}

void ConnectionRegistry::TrimQuiet(int64_t cutoff_ns) {
  std::vector<std::shared_ptr<Tracked>> quiet;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : list_) {
      Tracked& c = *e.conn;
      if (!c.trimmable.load(std::memory_order_relaxed) || c.trimmed.load(std::memory_order_relaxed) ||
          c.busy.load(std::memory_order_relaxed) || c.last_active_ns.load(std::memory_order_relaxed) > cutoff_ns) {
        continue;
      }
      if (auto owner = e.owner.lock()) {
        c.trimmed.store(true, std::memory_order_relaxed);
        quiet.push_back(std::move(owner));
      }
    }
  }
  for (auto& c : quiet) c->Trim();
}

void ConnectionRegistry::DrainAll() {
  std::vector<std::shared_ptr<Tracked>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(size_);
    for (const Entry& e : list_) {
      if (auto owner = e.owner.lock()) all.push_back(std::move(owner));
    }
  }
  for (auto& c : all) c->Drain();
}

}  // namespace zorvik::httpserver
