// The listener and the TLS context: accepts connections and hands them to
// the connection code; chooses ALPN protocols and certificates.
#include "platform/httpserver/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/httpserver/connection.h"
#include "platform/httpserver/target.h"
#include "platform/log/log.h"
#include "platform/tls/keypair_internal.h"

namespace zorvik::httpserver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
// How long a connection receives nothing before memory it keeps only for
// its next bytes goes back to the system; also how often that is looked for.
constexpr auto kQuietAfter = std::chrono::seconds(1);

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list first: h2 wins whenever the client offers it.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof(kProtocols) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Chooses the certificate once the client hello (and its server name) is
// known. The hook only copies a reference; installing it takes references.
int ChooseCertificate(SSL* ssl, int* alert, void* arg) {
  const Shared& shared = *static_cast<const Shared*>(arg);
  auto* failure = static_cast<std::string*>(SSL_get_ex_data(ssl, shared.ssl_ex_index));
  auto fail = [&](std::string message) {
    if (failure) *failure = std::move(message);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  };
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && *name != '\0' && shared.options.certificate_hook) {
    Result<tls::KeyPairPtr> chosen = shared.options.certificate_hook(tls::ClientHelloInfo{name});
    if (!chosen) return fail(chosen.error().message);
    if (*chosen) {
      if (!(*chosen)->InstallOn(ssl)) return fail("tls: unable to use the certificate");
      return SSL_TLSEXT_ERR_OK;
    }
  }
  if (!shared.static_certificate) return fail("tls: no certificates configured");
  return SSL_TLSEXT_ERR_OK;
}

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

Result<unsigned> ServerThreadsFromEnvironment() {
  const char* value = std::getenv("SERVER_THREADS");
  if (value == nullptr || *value == '\0') return 0u;
  std::string_view text(value);
  int n = 0;
  if (!ParsePort(text, &n) || n < 1 || n > 1024) {
    return Errorf("invalid SERVER_THREADS %q: want a whole number from 1 to 1024", text);
  }
  return static_cast<unsigned>(n);
}

struct Server::Impl {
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
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  net::steady_timer quiet_sweep{ioc};

  size_t max_connections = 0;
  // Asio keeps one record per registered socket for the life of the process
  // and reuses it for the next socket. Made one at a time as connections
  // come, each lands among its connection's buffers and pins their pages
  // once the connection is gone; made in blocks they stay together, and the
  // memory of closed connections goes back to the system. Touched only by
  // the accept handler.
  size_t socket_records = 0;
  int record_fd = -1;  // /dev/null: registers without a socket or epoll

  ~Impl() {
    if (record_fd >= 0) ::close(record_fd);
  }

  // Makes sure the reactor holds at least `needed` socket records, in a
  // block as large as all made so far (at least 256, at most the cap).
  void ReserveSocketRecords(size_t needed) {
    if (needed <= socket_records || record_fd < 0) return;
    size_t limit = std::max(max_connections, needed);
    size_t target = std::min(std::max({needed, socket_records * 2, size_t{256}}), limit);
    std::vector<net::posix::stream_descriptor> block;
    block.reserve(target - socket_records);
    boost::system::error_code ec;
    while (!ec && socket_records + block.size() < target) {
      // A descriptor epoll refuses (EPERM) is registered without events.
      block.emplace_back(ioc).assign(record_fd, ec);
    }
    for (auto& d : block) {
      if (d.is_open()) {
        d.release();  // back to the pool; the descriptor stays open
        ++socket_records;
      }
    }
    if (ec) {  // not on this system: records come one at a time
      ::close(record_fd);
      record_fd = -1;
    }
  }

  // Accepts on for ever: neither an accept error nor what making a
  // connection throws (memory exhausted and the like) ends the loop.
  void Accept() {
    try {
      acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) return RetryAccept();  // out of descriptors and the like
        try {
          // Past the cap the connection idle the longest makes room, so that
          // idle or stalled clients never lock out new ones.
          size_t open = shared.connections.size();
          if (open >= max_connections) shared.connections.EvictIdlest();
          ReserveSocketRecords(open + 2);  // this one's came with it: the next ones
          StartConnection(std::move(socket), ssl_ctx, shared, ioc);
        } catch (const std::exception& e) {
          shared.Report(Sprintf("http: Accept error: %s", e.what()));
        } catch (...) {
          shared.Report("http: Accept error: unknown exception");
        }
        Accept();
      });
    } catch (...) {
      RetryAccept();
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

  void RetryAccept() {
    accept_retry.expires_after(std::chrono::milliseconds(50));
    accept_retry.async_wait([this](boost::system::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  }
};

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->shared.static_certificate = options.static_certificate;
  if (!options.router) options.router = DefaultRouterPtr();
  impl->threads = options.threads != 0 ? options.threads : DefaultServerThreads();
  impl->shared.options = std::move(options);
  impl->max_connections = ConnectionCap(impl->shared.options.limits);
  impl->record_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  static const int ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  impl->shared.ssl_ex_index = ex_index;

  SSL_CTX* ctx = impl->ssl_ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Error{"tls: unable to set the lowest version"};
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Forward secrecy and AEAD only: ECDHE with AES-GCM or ChaCha20-Poly1305
  // over TLS 1.2 (RSA and ECDSA certificates), the standard TLS 1.3 suites,
  // and elliptic-curve groups (the finite-field ones cost far more per
  // handshake).
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Error{"tls: unable to set the key exchange groups"};
  // Idle connections keep no TLS buffers; a read takes what has arrived, not
  // one record header and then its body.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  // OpenSSL writes to the sockets itself, with write(2): a client gone
  // must be a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, &ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, &impl->shared);
  if (impl->shared.static_certificate && !impl->shared.static_certificate->InstallOn(ctx)) {
    return Error{"tls: unable to use the static certificate"};
  }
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
  net::post(impl_->ioc, [this] {
    impl_->Accept();
    impl_->SweepQuiet();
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

void Server::Shutdown() {
  net::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_retry.cancel();
    impl_->quiet_sweep.cancel();
  });
  impl_->ioc.stop();
}

}  // namespace zorvik::httpserver
