/*
 * Derives the status from the method and the draining flag alone; a non-GET request gets 405 even
 * while draining.
 */
#include "healthz/healthz.h"

#include "platform/log/log.h"

namespace zorvik::healthz {

void HealthzHandler::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.Method() == "GET") {
    LOG_INFO_V(log::LOGLEVEL_DEBUG, "Received health check");
    // Relaxed order is enough, as the flag guards no other data.
    w.WriteHeader(draining_.load(std::memory_order_relaxed) ? 503 : 200);
    return;
  }
  LOG_INFO("Received non-GET request on health endpoint");
  w.WriteHeader(405);
}

}  // namespace zorvik::healthz
