// The signals are taken by one thread with sigwait, so that a drain can log,
// lock and wait like any other code; the rest of the process never sees
// them. The process ends through log::Exit: its threads (reloader, metrics
// listener, servers) simply stop, as after a FATAL line.
#include "cmd/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "base/seconds.h"
#include "healthz/healthz.h"
#include "platform/httpserver/server.h"
#include "platform/log/log.h"

namespace zorvik {
namespace {

// How long requests still in progress when the drain ends may take.
constexpr auto kGraceAfterDrain = std::chrono::seconds(5);
// How often the end of that grace is looked for.
constexpr auto kConnectionPoll = std::chrono::milliseconds(50);

std::atomic<httpserver::Server*> g_server{nullptr};
std::atomic<healthz::HealthzHandler*> g_healthz{nullptr};

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Async-signal-safe: the handler of the first process of a container.
void ExitAsFirstProcess(int sig) { _exit(128 + sig); }

// What the signal's default action does, from the thread that took it.
[[noreturn]] void EndAsTheSignalWould(int sig) {
  if (getpid() == 1) log::Exit(128 + sig);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  log::Exit(128 + sig);  // not reached: the default action ends the process
}

// The next termination signal within `wait`, or 0.
int WaitForSignal(const sigset_t& set, std::chrono::nanoseconds wait) {
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  int sig;
  do {
    sig = sigtimedwait(&set, nullptr, &ts);
  } while (sig < 0 && errno == EINTR);
  return sig > 0 ? sig : 0;
}

[[noreturn]] void ExitOnSecondSignal(int sig) {
  LOG_INFO("Received %s during the drain: exiting now", SignalName(sig));
  log::Exit(0);
}

[[noreturn]] void WaitAndDrain(std::chrono::seconds drain) {
  const sigset_t set = TerminationSignals();
  int sig = 0;
  while (sig == 0) {
    while (sigwait(&set, &sig) != 0) {
    }
  }
  httpserver::Server* server = g_server.load();
  healthz::HealthzHandler* healthz = g_healthz.load();
  if (server == nullptr || healthz == nullptr) EndAsTheSignalWould(sig);

  LOG_INFO("Received %s: draining connections for %d seconds before exiting", SignalName(sig),
           static_cast<int64_t>(drain.count()));
  healthz->SetDraining();
  server->BeginDrain();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point drain_end = Clock::now() + drain;
  while (Clock::now() < drain_end) {
    if (int again = WaitForSignal(set, drain_end - Clock::now())) ExitOnSecondSignal(again);
  }

  server->StopListening();
  const Clock::time_point grace_end = Clock::now() + kGraceAfterDrain;
  // Until the listener is closed, connections waiting in its backlog are not
  // counted yet: exiting then would reset them.
  while ((!server->ListenerClosed() || server->OpenConnections() > 0) && Clock::now() < grace_end) {
    if (int again = WaitForSignal(set, std::min<Clock::duration>(kConnectionPoll, grace_end - Clock::now()))) {
      ExitOnSecondSignal(again);
    }
  }
  LOG_INFO("Drain over: exiting with %d connections still open", static_cast<int64_t>(server->OpenConnections()));
  log::Exit(0);
}

}  // namespace

Result<std::optional<std::chrono::seconds>> ParseShutdownDrainSeconds(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<std::chrono::seconds>();
  const std::optional<int64_t> seconds = ParseWholeSeconds(value);
  if (!seconds || *seconds > 300) {
    return Errorf("invalid SHUTDOWN_DRAIN_SECONDS %q: want a whole number of seconds from 0 to 300",
                  std::string_view(value));
  }
  return std::optional<std::chrono::seconds>(*seconds);
}

void HandleTerminationSignals(std::optional<std::chrono::seconds> drain) {
  if (!drain) {
    if (getpid() != 1) return;  // the default action does it
    struct sigaction action {};
    action.sa_handler = &ExitAsFirstProcess;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return;
  }
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([d = *drain] { WaitAndDrain(d); }).detach();
}

void DrainOnSignal(httpserver::Server& server, healthz::HealthzHandler& healthz) {
  g_healthz.store(&healthz);
  g_server.store(&server);
}

}  // namespace zorvik
