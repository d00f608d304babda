// The listener: accepts connections and hands them to the connection code,
// within the connection cap and the memory budget; sizes the thread pool.
#include "platform/httpserver/server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/seconds.h"
#include "platform/httpserver/connection.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/socket_records.h"
#include "platform/httpserver/target.h"
#include "platform/httpserver/tls_policy.h"
#include "platform/log/log.h"

namespace zorvik::httpserver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// How long a connection receives nothing before memory it keeps only for
// its next bytes goes back to the system; also how often that is looked for.
constexpr auto kQuietAfter = std::chrono::seconds(1);
// How often the memory budget is looked after: connections it held back
// resumed, connections shed, freed memory handed back.
constexpr auto kBudgetSweep = std::chrono::milliseconds(100);
// With the budget full, new connections make room in batches, at most one a
// millisecond: choosing a victim looks at every connection, and doing that
// at each accept of a connect flood would take the server's time from its
// clients. A batch covers the accepts of a millisecond at well over
// 10,000 connections a second.
constexpr auto kRoomEvery = std::chrono::milliseconds(1);
constexpr int64_t kRoomPerBatch = 32 * MemoryBudget::kHandshakeBytes;

// Raises the soft open-files limit to the hard one, as runtimes commonly do,
// and returns the cap on connections: the limit less the descriptors the
// rest of the process may need.
size_t ConnectionCap(const ServerLimits& limits) {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    rlimit raised = nofile;
    raised.rlim_cur = nofile.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
  }
  if (limits.max_connections != 0) return limits.max_connections;
  size_t soft = nofile.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(nofile.rlim_cur);
  return soft > limits.reserved_descriptors * 2 ? soft - limits.reserved_descriptors : std::max<size_t>(soft / 2, 1);
}

// The cgroup CPU quota in CPUs (v2 "cpu.max", else v1 CFS); 0: none.
double CpuQuota() {
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (v2 >> quota >> period) return quota == "max" || period <= 0 ? 0 : std::atof(quota.c_str()) / period;
  std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double q = 0;
  if (q1 >> q && p1 >> period && q > 0 && period > 0) return q / period;
  return 0;
}

}  // namespace

unsigned DefaultServerThreads() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (double quota = CpuQuota(); quota > 0) n = std::min(n, static_cast<unsigned>(std::ceil(quota)));
  return std::max(n, 1u);
}

Result<unsigned> ParseServerThreads(const char* value) {
  if (value == nullptr || *value == '\0') return 0u;
  std::string_view text(value);
  int n = 0;
  if (!ParsePort(text, &n) || n < 1 || n > 1024) {
    return Errorf("invalid SERVER_THREADS %q: want a whole number from 1 to 1024", text);
  }
  return static_cast<unsigned>(n);
}

Result<std::chrono::seconds> ParseConnectionErrorLogInterval(const char* value) {
  if (value == nullptr || *value == '\0') return std::chrono::seconds(0);
  std::optional<int64_t> seconds = ParseWholeSeconds(value);
  if (!seconds || *seconds < 1 || *seconds > 3600) {
    return Errorf("invalid CONNECTION_ERROR_LOG_INTERVAL %q: want a whole number of seconds from 1 to 3600",
                  std::string_view(value));
  }
  return std::chrono::seconds(*seconds);
}

struct Server::Impl {
  explicit Impl(ServerOptions options) : shared(std::move(options)) {}

  Shared shared;
  ssl::context ssl_ctx{ssl::context::tls_server};
  unsigned threads = 2;
  std::mutex mu;
  bool listening = false;
  std::atomic<int> port{0};
  // Declared after what connections use, so that it is destroyed before it,
  // with every pending operation that still holds a connection; the I/O
  // objects after it go before it, as they must.
  net::io_context ioc;
  // The accept loop and what closes the listener take turns on one strand.
  net::strand<net::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
  std::atomic<bool> listener_closed{false};
  net::steady_timer quiet_sweep{ioc};
  net::steady_timer budget_sweep{ioc};

  size_t max_connections = 0;
  SocketRecordPool socket_records{ioc};  // touched only by the accept handler
  int64_t room_made_ns = 0;              // accept handler only: when new connections last made room

  // Accepts on for ever: neither an accept error nor what making a
  // connection throws (memory exhausted and the like) ends the loop.
  void Accept() {
    try {
      acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        // Taken from the backlog just before StopListening closed the
        // listener: the client's connect has completed, and dropping the
        // socket would reset it. It is served like those StopListening took.
        if (!acceptor.is_open()) {
          if (!ec) StartAccepted(std::move(socket));
          return;
        }
        if (ec) return RetryAccept();  // out of descriptors and the like
        try {
          // Past the cap the connection idle the longest makes room, so that
          // idle or stalled clients never lock out new ones; with the memory
          // budget full, the budget's first victim does.
          size_t open = shared.connections.size();
          if (open >= max_connections) {
            if (shared.connections.EvictIdlest()) Shed(ShedReason::kConnectionCap, 1);
          } else if (shared.budget.Full()) {
            if (int64_t now = NowNs(); now - room_made_ns >= std::chrono::nanoseconds(kRoomEvery).count()) {
              room_made_ns = now;
              Shed(ShedReason::kMemoryBudgetNewConnection, shared.connections.Shed(shared.budget, kRoomPerBatch));
            }
          }
          socket_records.Reserve(open + 2, max_connections);  // this one's came with it: the next ones
          StartConnection(std::move(socket), ssl_ctx, shared, ioc);
        } catch (const std::exception& e) {
          shared.ReportLimited(DiagnosticKind::kAccept, Sprintf("http: Accept error: %s", e.what()));
        } catch (...) {
          shared.ReportLimited(DiagnosticKind::kAccept, "http: Accept error: unknown exception");
        }
        Accept();
      });
    } catch (...) {
      RetryAccept();
    }
  }

  void StartAccepted(tcp::socket socket) {
    try {
      StartConnection(std::move(socket), ssl_ctx, shared, ioc);
    } catch (const std::exception& e) {
      shared.ReportLimited(DiagnosticKind::kAccept, Sprintf("http: Accept error: %s", e.what()));
    } catch (...) {
      shared.ReportLimited(DiagnosticKind::kAccept, "http: Accept error: unknown exception");
    }
  }

  void SweepQuiet() {
    quiet_sweep.expires_after(kQuietAfter);
    quiet_sweep.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      shared.connections.TrimQuiet(NowNs() - std::chrono::nanoseconds(kQuietAfter).count());
      SweepQuiet();
    });
  }

  void SweepBudget() {
    budget_sweep.expires_after(kBudgetSweep);
    budget_sweep.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      if (int64_t bytes = shared.budget.ToShed(); bytes > 0) {
        Shed(ShedReason::kMemoryBudget, shared.connections.Shed(shared.budget, bytes));
      }
      if (ServerObserverIf* o = shared.options.observer.get())
        o->ClientMemory(shared.budget.total(), shared.budget.limit());
      if (shared.connections.AnyPaused()) shared.connections.ResumePaused(shared.budget);
      shared.ReportLeftOut();
      TrimFreed();
      SweepBudget();
    });
  }

  void Shed(ShedReason reason, size_t connections) {
    if (ServerObserverIf* o = shared.options.observer.get(); o && connections > 0)
      o->ConnectionsShed(reason, connections);
  }

  // Gives what connections freed back to the system once it adds up, or a
  // second after the last time; the allocator would keep it for reuse.
  std::chrono::steady_clock::time_point last_trim;
  void TrimFreed() {
    int64_t freed = shared.freed_bytes.load(std::memory_order_relaxed);
    auto now = std::chrono::steady_clock::now();
    if (freed == 0 || (freed < shared.budget.limit() / 32 && now - last_trim < std::chrono::seconds(1))) return;
    shared.freed_bytes.fetch_sub(freed, std::memory_order_relaxed);
    malloc_trim(0);
    last_trim = now;
  }

  void RetryAccept() {
    accept_retry.expires_after(std::chrono::milliseconds(50));
    accept_retry.async_wait([this](boost::system::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  }
};

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options) {
  if (!options.router) options.router = std::make_shared<Router>();
  auto impl = std::make_unique<Impl>(std::move(options));
  const ServerOptions& o = impl->shared.options;
  impl->threads = o.threads != 0 ? o.threads : DefaultServerThreads();
  impl->shared.certificates = CertificateChoice{o.certificate_hook, o.static_certificate};
  impl->max_connections = ConnectionCap(impl->shared.options.limits);
  if (Status s = ConfigureServerTls(impl->ssl_ctx.native_handle(), &impl->shared.certificates); !s) return s.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return OkStatus();
  const std::string& address = impl_->shared.options.listen_address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (!ParsePort(std::string_view(address).substr(colon + 1), &port)) {
    return Errorf("listen tcp %s: unknown port", address);
  }
  if (port > 65535) return Errorf("listen tcp %s: address out of range", address);

  boost::system::error_code ec;
  net::ip::address ip = host.empty() ? net::ip::address(net::ip::address_v6::any()) : net::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp %s: no such host", address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Errorf("listen tcp %s: socket: %s", address, ErrorText(ec));
  // One socket for IPv6 and IPv4 when listening on every interface.
  if (ip.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return Errorf("listen tcp %s: bind: %s", address, ErrorText(ec));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Errorf("listen tcp %s: listen: %s", address, ErrorText(ec));
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->listening = true;
  return OkStatus();
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listening) return Error{"http: Server not listening"};
  }
  net::post(impl_->accept_strand, [this] { impl_->Accept(); });
  net::post(impl_->ioc, [this] {
    impl_->SweepQuiet();
    impl_->SweepBudget();
  });
  auto work = net::make_work_guard(impl_->ioc);
  auto run = [this] {
    while (true) {
      try {
        // Work that is ready runs as one burst whose log lines leave in one
        // write; a thread never waits for work with lines held.
        constexpr int kBurst = 64;
        while (true) {
          log::Batch batch;
          if (impl_->ioc.run_one() == 0) return;
          for (int i = 1; i < kBurst && impl_->ioc.poll_one() != 0; ++i) {
          }
        }
      } catch (const std::exception& e) {
        ReportToStderr(Sprintf("http: %s", e.what()));
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < impl_->threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  return Error{"http: Server closed"};
}

Status Server::ListenAndServe() {
  if (Status s = Listen(); !s) return s;
  return Serve();
}

int Server::Port() const { return impl_->port; }

void Server::BeginDrain() {
  if (impl_->shared.draining.exchange(true)) return;
  impl_->shared.connections.DrainAll();
}

void Server::StopListening() {
  net::post(impl_->accept_strand, [this] {
    Impl& s = *impl_;
    boost::system::error_code ec;
    // Connections the kernel has completed wait in the backlog; closing the
    // listener would reset them. They are served under the drain's rules.
    if (s.acceptor.is_open()) {
      s.acceptor.non_blocking(true, ec);
      while (!ec) {
        tcp::socket socket = s.acceptor.accept(net::make_strand(s.ioc), ec);
        if (ec) break;
        s.StartAccepted(std::move(socket));
      }
    }
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    if (s.shared.draining.load(std::memory_order_relaxed)) s.shared.connections.EndDrainAll();
    s.listener_closed.store(true, std::memory_order_release);
  });
}

bool Server::ListenerClosed() const { return impl_->listener_closed.load(std::memory_order_acquire); }

size_t Server::OpenConnections() const { return impl_->shared.connections.size(); }

void Server::Shutdown() {
  net::post(impl_->accept_strand, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_retry.cancel();
    impl_->quiet_sweep.cancel();
    impl_->budget_sweep.cancel();
  });
  impl_->ioc.stop();
}

}  // namespace zorvik::httpserver
