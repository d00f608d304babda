// The HTTPS server: TLS 1.2 and later, HTTP/2 and HTTP/1.1 chosen by ALPN,
// requests dispatched through a Router.
//
//   httpserver::ServerOptions o;
//   o.listen_address = ":8443";
//   o.static_certificate = keypair;      // may be null
//   o.certificate_hook = reloader_hook;  // may be empty
//   o.router = httpserver::DefaultRouterPtr();
//   auto server = httpserver::Server::Create(std::move(o));
//   Status s = (*server)->ListenAndServe();  // returns only with an error
//
// Certificates: handshakes that name a server ask the hook first (an error
// fails the handshake; a null pair falls back); all others get the static
// certificate, and fail when there is none. Failed handshakes are reported on
// standard error. The header timeout bounds the TLS handshake, per HTTP/1.1
// request the reading of its headers, and over HTTP/2 the client preface with
// the first SETTINGS and each stream's request headers; bodies and idle
// kept-alive connections are not timed. Everything a client can make the
// server hold or do is bounded by ServerLimits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpserver/router.h"
#include "platform/tls/keypair.h"

namespace zorvik::httpserver {

// Receives the server's events for metrics. Called on the server's threads,
// often from many at once: implementations must be thread-safe and cheap.
class ServerObserverIf {
 public:
  virtual ~ServerObserverIf() = default;
  // A TCP connection was accepted (before its TLS handshake, so connections
  // that fail the handshake count too).
  virtual void ConnectionOpened() = 0;
  // A connection that ConnectionOpened reported is gone: its socket is closed
  // and nothing of it runs any more. Called exactly once per opened one.
  virtual void ConnectionClosed() = 0;
  // A request got a final answer with this status; `protocol` is "HTTP/1.1"
  // or "HTTP/2". Requests dropped because their handler threw, or whose stream
  // the client reset first, are not reported.
  virtual void RequestServed(std::string_view protocol, int status) = 0;
};

// Every bound the server puts on what one client can make it hold or do.
struct ServerLimits {
  // TLS handshake, HTTP/1.1 request headers, HTTP/2 preface and first
  // SETTINGS, HTTP/2 request headers of a stream.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(15)};
  // Request headers (HTTP/1.1: request line, fields and trailers together)
  // and bodies.
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 1 << 20;
  // An HTTP/1.1 chunk-size line with its extensions.
  size_t max_chunk_line_bytes = 4 << 10;
  // HTTP/2: streams open at once, the receive window of a stream and of the
  // connection. Windows are reopened only as the server takes the data in,
  // and never while the connection's unfinished request bodies pass
  // `h2_max_buffered_body_bytes`.
  uint32_t h2_max_concurrent_streams = 100;
  uint32_t h2_stream_window_bytes = 64 << 10;
  uint32_t h2_connection_window_bytes = 1 << 20;
  size_t h2_max_buffered_body_bytes = 2 << 20;
  // Requests of one connection queued for or running in a handler; past it
  // the connection is not read until one finishes.
  size_t max_requests_in_flight = 32;
  // Streams a client resets before their answer: past this many, and more
  // than it got answers, the connection gets GOAWAY (ENHANCE_YOUR_CALM).
  size_t h2_max_client_resets = 100;
  // Connections at once; 0: the open-files limit less `reserved_descriptors`.
  // A new connection past the cap closes the one idle the longest.
  size_t max_connections = 0;
  size_t reserved_descriptors = 64;
};

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces (IPv6 and IPv4).
  std::string listen_address;
  tls::KeyPairPtr static_certificate;
  tls::CertificateHook certificate_hook;
  std::shared_ptr<Handler> router;  // usually a Router; null: DefaultRouterPtr()
  ServerLimits limits;
  // I/O threads; 0: DefaultServerThreads().
  unsigned threads = 0;
  // Where the server's own diagnostics go (failed handshakes, handlers that
  // threw); null: standard error, one line at a time.
  std::function<void(const std::string&)> error_log;
  std::shared_ptr<ServerObserverIf> observer;  // null: none
};

// As many threads as CPUs the process may use: the CPU affinity mask, capped
// by the cgroup CPU quota (rounded up); at least 1.
unsigned DefaultServerThreads();

// Reads SERVER_THREADS: unset or empty gives 0 (DefaultServerThreads);
// otherwise a whole number from 1 to 1024, or an error naming the value.
Result<unsigned> ServerThreadsFromEnvironment();

class Server {
 public:
  // Prepares the TLS context and raises the soft open-files limit to the
  // hard one; fails only when OpenSSL cannot be set up.
  static Result<std::unique_ptr<Server>> Create(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; errors like "listen tcp :8443: bind: address already
  // in use". Safe to call once before Serve.
  Status Listen();
  // Serves on the calling thread and the I/O threads until Shutdown; returns
  // "http: Server closed" then, or an error.
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe();

  // The bound port once Listen succeeded, else 0.
  int Port() const;

  // Stops serving and makes Serve return; for tests, the service never
  // shuts its server down.
  void Shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::httpserver
