// The health endpoint: GET answers 200 with an empty body (503 once the
// service drains before it exits), every other method 405. It says only that
// the process serves requests.
#pragma once

#include <atomic>

#include "platform/httpserver/handler.h"

namespace zorvik::healthz {

class HealthzHandler final : public httpserver::Handler {
 public:
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;
  // From now on GET answers 503, so that probes and balancers stop sending
  // here. Safe from any thread.
  void SetDraining() { draining_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
};

}  // namespace zorvik::healthz
