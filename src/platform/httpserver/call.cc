// A call keeps its connection only while its answer is deferred: a handler
// that answers at once needs no reference, and a deferred one must find the
// connection still there when it is done, on whichever thread finishes it.
#include "platform/httpserver/call.h"

#include "base/format.h"
#include "platform/httpserver/connection.h"

namespace zorvik::httpserver {

std::shared_ptr<Completion> ServerRequest::Defer() { return call_.Defer(); }

std::shared_ptr<Completion> Call::Defer() {
  if (!deferred_.load(std::memory_order_relaxed)) {
    owner_ = running_on_->self();
    deferred_.store(true, std::memory_order_release);
  }
  return shared_from_this();
}

void Call::Run(Connection& connection, bool on_strand) {
  running_on_ = &connection;
  bool ok = false;
  const Shared& shared = connection.shared();
  try {
    shared.options.router->ServeHTTP(response_, request_);
    ok = true;
  } catch (const std::exception& e) {
    shared.Report(Sprintf("http: panic serving %s: %s", connection.remote(), e.what()));
  } catch (...) {
    shared.Report(Sprintf("http: panic serving %s: unknown exception", connection.remote()));
  }
  // A deferred answer comes back through Done, even when the handler threw
  // after deferring it.
  if (deferred()) return;
  if (on_strand) {
    connection.Answer(shared_from_this(), ok);
  } else {
    connection.PostAnswer(shared_from_this(), ok);
  }
}

void Call::Done() {
  if (!deferred() || done_.exchange(true)) return;
  std::shared_ptr<Connection> owner = std::move(owner_);
  owner->PostAnswer(shared_from_this(), true);
}

}  // namespace zorvik::httpserver
