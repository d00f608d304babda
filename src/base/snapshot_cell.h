// A shared, immutable value that many threads read and a few replace: each
// read hands out the value current at that moment, which stays valid for as
// long as the reader keeps it, whatever replaces it meanwhile.
//
//   SnapshotCell<Table> cell(std::make_shared<const Table>());
//   std::shared_ptr<const Table> t = cell.Load();        // never waits
//   cell.Store(std::make_shared<const Table>(changed));  // waits for readers
//
// Load takes no lock and never waits: a few atomic operations, whatever the
// writers do. Store waits, briefly, until no Load can still be copying the
// value it replaced (a reader is inside only while it copies one
// shared_ptr); writers are serialized among themselves. Safe for concurrent
// use; not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvik {

template <typename T>
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<const T> initial)
      : current_(new std::shared_ptr<const T>(std::move(initial))) {}
  ~SnapshotCell() { delete current_.load(); }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> Load() const {
    // The reader announces itself in the counter of the current epoch before
    // it looks at the pointer, so that a writer that swapped the pointer
    // after that look sees the reader and waits for it.
    const unsigned epoch = epoch_.load() & 1;
    readers_[epoch].fetch_add(1);
    std::shared_ptr<const T> copy = *current_.load();
    readers_[epoch].fetch_sub(1, std::memory_order_acq_rel);
    return copy;
  }

  void Store(std::shared_ptr<const T> next) {
    std::lock_guard<std::mutex> lock(write_mu_);
    std::shared_ptr<const T>* old = current_.exchange(new std::shared_ptr<const T>(std::move(next)));
    // A reader that may still copy *old counted itself in one of the two
    // epochs before the exchange. New readers are sent to the other epoch
    // so that a steady stream of them cannot keep the old one from draining.
    const unsigned epoch = epoch_.load() & 1;
    WaitDrained(epoch ^ 1);
    epoch_.store(epoch ^ 1);
    WaitDrained(epoch);
    delete old;
  }

 private:
  void WaitDrained(unsigned epoch) const {
    while (readers_[epoch].load() != 0) std::this_thread::yield();
  }

  std::atomic<std::shared_ptr<const T>*> current_;
  mutable std::atomic<uint64_t> readers_[2] = {0, 0};
  std::atomic<unsigned> epoch_{0};
  std::mutex write_mu_;
};

}  // namespace zorvik
