// The start-up sequence: configuration, validators, broker registration,
// certificate reloader, endpoints, then the HTTPS server. Returns only through
// a FATAL line (exit status 255), or ends after a drain (cmd/shutdown.h).
#pragma once

#include <memory>

#include "config/config.h"
#include "healthz/healthz.h"
#include "platform/httpserver/handler.h"
#include "platform/httpserver/router.h"

namespace zorvik {

[[noreturn]] void Run(int argc, char** argv);

// Registers the review handler for the configured Endpoint in the router and
// logs where it serves. Fails when the router cannot take the path.
Status InitTokenReviewEndpoint(httpserver::Router& router, const config::ZorvikServiceConfig& config,
                               std::shared_ptr<httpserver::Handler> handler);
// Registers the health handler for "/healthz" in the router and logs where it
// serves.
Status InitHealthzEndpoint(httpserver::Router& router, const config::ZorvikServiceConfig& config,
                           std::shared_ptr<healthz::HealthzHandler> handler);

}  // namespace zorvik
