// The health endpoint: GET answers 200 with an empty body, every other method
// 405. It says only that the process serves requests.
#pragma once

#include "platform/httpserver/handler.h"

namespace zorvik::healthz {

class HealthzHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

}  // namespace zorvik::healthz
