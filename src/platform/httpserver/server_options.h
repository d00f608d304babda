// What a server is configured with: its options, the bounds it puts on what
// one client can make it hold or do, and the observer of its events. Shared
// by the server, its connections and the HTTP/2 session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpserver/handler.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/tls/keypair.h"

namespace zorvik::httpserver {

// HTTP/2: streams open at once, the receive window of a stream and of the
// connection. Windows are reopened only as request data is taken in; while
// the connection's unfinished request bodies pass `max_buffered_body_bytes`,
// only the oldest unfinished body's stream window reopens (h2_session.h).
struct H2Settings {
  uint32_t max_concurrent_streams = 100;
  uint32_t stream_window_bytes = 64 << 10;
  uint32_t connection_window_bytes = 1 << 20;
  size_t max_buffered_body_bytes = 2 << 20;
  // Streams the client may reset before their answer (beyond as many as it
  // got answers) before the session ends with GOAWAY (ENHANCE_YOUR_CALM).
  size_t max_client_resets = 100;
};

// Why the server closed a connection that was not done with it.
enum class ShedReason {
  // A new connection past the connection cap closed the one idle the longest.
  kConnectionCap,
  // Past seven eighths of the memory budget, a new connection closed the
  // budget's first victim to make room.
  kMemoryBudgetNewConnection,
  // The budget reached its limit, or stayed past seven eighths for its
  // grace: the periodic sweep shed its holders.
  kMemoryBudget,
  kCount,
};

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
  // The server chose `connections` open connections to close, for `reason`.
  virtual void ConnectionsShed(ShedReason reason, size_t connections) = 0;
  // What all clients hold against the memory budget now, and the budget;
  // reported every time the budget is looked after (a few times a second).
  virtual void ClientMemory(int64_t in_use_bytes, int64_t budget_bytes) = 0;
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
  H2Settings h2;
  // Requests of one connection queued for or running in a handler; past it
  // the connection is not read until one finishes.
  size_t max_requests_in_flight = 32;
  // Connections at once; 0: the open-files limit less `reserved_descriptors`.
  // A new connection past the cap closes the one idle the longest.
  size_t max_connections = 0;
  size_t reserved_descriptors = 64;
  // What all clients together may make the server hold: the memory budget
  // (memory_budget.h).
  size_t client_memory_bytes = kDefaultClientMemoryBytes;
};

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces (IPv6 and IPv4).
  std::string listen_address;
  tls::KeyPairPtr static_certificate;
  tls::CertificateHook certificate_hook;
  std::shared_ptr<Handler> router;  // usually a Router; null: every request gets 404
  ServerLimits limits;
  // I/O threads; 0: DefaultServerThreads().
  unsigned threads = 0;
  // Where the server's own diagnostics go (failed handshakes, handlers that
  // threw); null: standard error, one line at a time.
  std::function<void(const std::string&)> error_log;
  // At most one line of each kind of those diagnostics (failed handshakes,
  // accept errors) per interval, with the count of those left out; 0: every
  // line.
  std::chrono::seconds error_log_interval{0};
  std::shared_ptr<ServerObserverIf> observer;  // null: none
};

}  // namespace zorvik::httpserver
