// Request context passed through the review path unchanged. It tells work
// done for a request whether anyone still waits for its answer.
#pragma once

#include <atomic>

namespace zorvik {

struct Context {
  // Set by the server for a request it serves: true once the client is gone
  // or its connection was shed, and the answer will not be read. Work that
  // waits on a request's behalf (a key-set fetch) may then give up early.
  const std::atomic<bool>* cancelled = nullptr;

  bool Cancelled() const { return cancelled != nullptr && cancelled->load(std::memory_order_relaxed); }
};

inline Context Background() { return Context{}; }

}  // namespace zorvik
