// A call keeps its connection only while its answer is deferred: a handler
// that answers at once needs no reference, and a deferred one must find the
// connection still there when it is done, on whichever thread finishes it.
#include "platform/httpserver/call.h"

#include "base/format.h"
#include "platform/httpserver/memory_budget.h"

namespace zorvik::httpserver {

std::shared_ptr<Completion> ServerRequest::Defer() { return call_.Defer(); }

std::shared_ptr<Completion> Call::Defer() {
  if (!deferred_.load(std::memory_order_relaxed)) {
    owner_ = running_on_->KeepAlive();
    // A deferring handler keeps its own copy of what it needs of the request
    // (for a review: the token, the refusal, its place in a queue), and the
    // answer is made later.
    parked_bytes_ = MemoryBudget::kParkedCallBytes + static_cast<int64_t>(held_bytes_);
    owner_->ChargeParked(parked_bytes_);
    deferred_.store(true, std::memory_order_release);
  }
  return shared_from_this();
}

void Call::Run(CallHostIf& host, bool on_strand) {
  running_on_ = &host;
  bool ok = false;
  try {
    host.handler().ServeHTTP(response_, request_);
    ok = true;
  } catch (const std::exception& e) {
    host.Report(Sprintf("http: panic serving %s: %s", host.remote(), e.what()));
  } catch (...) {
    host.Report(Sprintf("http: panic serving %s: unknown exception", host.remote()));
  }
  // A deferred answer comes back through Done, even when the handler threw
  // after deferring it.
  if (deferred()) return;
  if (on_strand) {
    host.Answer(shared_from_this(), ok);
  } else {
    host.PostAnswer(shared_from_this(), ok);
  }
}

void Call::Done() {
  if (!deferred() || done_.exchange(true)) return;
  std::shared_ptr<CallHostIf> owner = std::move(owner_);
  owner->ChargeParked(-parked_bytes_);
  owner->PostAnswer(shared_from_this(), true);
}

}  // namespace zorvik::httpserver
