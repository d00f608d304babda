// What SIGTERM and SIGINT do to the service.
//
// Without a drain (SHUTDOWN_DRAIN_SECONDS unset or empty) they end the
// process at once, as their default action does. The first process of a
// container (PID 1), whose signals the kernel drops unless it handles them,
// exits at once with status 128 + the signal's number instead.
//
// With a drain, the first signal once the server is up makes health checks
// answer 503 and the server close its connections gracefully while it keeps
// serving; when the drain is over the listener closes, requests in progress
// get at most 5 s more, and the process exits with status 0. A second signal
// during the drain exits at once, with status 0. Before the server is up, a
// signal ends the process at once as without a drain.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"

namespace zorvik {

namespace httpserver {
class Server;
}
namespace healthz {
class HealthzHandler;
}

// SHUTDOWN_DRAIN_SECONDS's value (nullptr stands for "unset"): unset or empty
// gives no drain; otherwise a whole number of seconds from 0 to 300 (a
// leading "+" allowed), or an error naming the value.
Result<std::optional<std::chrono::seconds>> ParseShutdownDrainSeconds(const char* value);

// Takes SIGTERM and SIGINT over for the process as described above. Call
// before any other thread starts: with a drain, the signals are blocked in
// every thread but the one that waits for them.
void HandleTerminationSignals(std::optional<std::chrono::seconds> drain);

// With a drain: the server and health endpoint the next signal drains. Both
// must live until the process ends.
void DrainOnSignal(httpserver::Server& server, healthz::HealthzHandler& healthz);

}  // namespace zorvik
