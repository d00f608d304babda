// The health endpoint: GET answers 200 with an empty body, every other method
// 405. It says only that the process serves requests.
#pragma once

#include "platform/httpserver/handler.h"

namespace zorvik::healthz {

class HealthzHandler final : public httpserver::Handler {
 public:
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

}  // namespace zorvik::healthz
