// The HTTPS server: TLS 1.2 and later, HTTP/2 and HTTP/1.1 chosen by ALPN,
// requests dispatched through a Router.
//
//   httpserver::ServerOptions o;
//   o.listen_address = ":8443";
//   o.static_certificate = keypair;      // may be null
//   o.certificate_hook = reloader_hook;  // may be empty
//   o.router = router;                   // a Router with the handlers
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
//
// OpenSSL writes to the sockets itself, with write(2): the process must ignore
// SIGPIPE (the service's main does), or a client gone ends it.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/server_options.h"

namespace zorvik::httpserver {

// As many threads as CPUs the process may use: the CPU affinity mask, capped
// by the cgroup CPU quota (rounded up); at least 1.
unsigned DefaultServerThreads();

// SERVER_THREADS's value (nullptr stands for "unset"): unset or empty gives 0
// (DefaultServerThreads); otherwise a whole number from 1 to 1024, or an
// error naming the value.
Result<unsigned> ParseServerThreads(const char* value);

// Reads CONNECTION_ERROR_LOG_INTERVAL's value: a positive whole number of
// seconds ("+" allowed); null or empty gives 0 (every line written).
Result<std::chrono::seconds> ParseConnectionErrorLogInterval(const char* value);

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

  // Begins a graceful close of every connection, and of each one accepted
  // from now on, while requests keep being served: HTTP/2 connections get
  // GOAWAY (NO_ERROR), first naming the largest stream id, then, after a
  // PING round trip, the last stream taken, and close once those are
  // answered; HTTP/1.1 answers carry "Connection: close" and their
  // connections close after them; kept-alive connections waiting for a
  // request stay open for it. Every such close tells the client first
  // (close_notify) and lingers. Safe from any thread.
  void BeginDrain();
  // Accepts the connections already waiting in the listener's backlog, then
  // closes the listener; open connections are served on, and after a drain
  // kept-alive connections still waiting for a request close. Safe from any
  // thread; returns at once, before the listener is closed.
  void StopListening();
  // Whether StopListening has closed the listener, the connections it took
  // from the backlog counted in OpenConnections from then on.
  bool ListenerClosed() const;
  // Connections open now, handshakes included.
  size_t OpenConnections() const;

  // Stops serving and makes Serve return; for tests, the service never
  // shuts its server down.
  void Shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::httpserver
