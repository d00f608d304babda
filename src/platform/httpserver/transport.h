// What a protocol driver needs from the connection it runs on, and what the
// connection needs from its driver: the seam between the socket, TLS, timers
// and the memory budget on one side and HTTP/1.1 or HTTP/2 on the other.
// The connection (connection.h) implements TransportIf; tests drive a
// protocol on a fake one, without TLS or sockets. Internal to the server.
//
// Everything here runs on the connection's strand. Each asynchronous
// operation calls its `done` exactly once, possibly before it returns, and
// keeps the connection alive until then; after a close, operations end with
// boost::asio::error::operation_aborted.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpserver/server_options.h"

namespace zorvik::httpserver {

class Call;

// How long a closing connection waits for the client to stop sending, so that
// the kernel does not reset the connection before the answer arrives, nor
// turn bytes the client already sent into a reset.
inline constexpr std::chrono::seconds kLingerOnClose{2};

// System error texts as usually shown: lower case first letter.
inline std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

class TransportIf {
 public:
  using Done = std::function<void(const boost::system::error_code&)>;
  using Task = std::function<void()>;

  virtual ~TransportIf() = default;

  // The server's limits, and whether it has begun to drain.
  virtual const ServerLimits& limits() const = 0;
  virtual bool draining() const = 0;

  // ---- reading and writing ----
  // Bytes received and not yet taken by the driver; reads append to it.
  virtual boost::beast::flat_buffer& input() = 0;
  // The driver's buffer for what it writes next (kept here so that one
  // buffer serves the connection's life).
  virtual std::string& output() = 0;
  // Calls done once bytes can be read, without holding a buffer meanwhile.
  virtual void WaitReadable(Done done) = 0;
  // Appends what can be read to input(). A read that had to wait goes on
  // only if the budget still lets the connection read, and otherwise ends
  // with boost::asio::error::would_block and nothing read; the caller asks
  // MayRead before it starts one.
  virtual void ReadSome(Done done) = 0;
  // Writes all of `data`, which stays valid until done runs; one at a time.
  virtual void Write(std::string_view data, Done done) = 0;
  // Whether bytes have arrived that no read has taken yet.
  virtual bool HasUnreadInput() = 0;
  // What the transport itself holds between reads (TLS read-ahead).
  virtual size_t held_bytes() const = 0;

  // ---- deadlines ----
  // Every operation pending or started from now on ends with
  // boost::beast::error::timeout past `d`.
  virtual void ExpiresAfter(std::chrono::steady_clock::duration d) = 0;
  virtual void ExpiresNever() = 0;

  // ---- closing ----
  // Closed, or closing: nothing more is read or written.
  virtual bool closed() const = 0;
  // Closes at once: for a client that is gone or broke the protocol of the
  // stream under HTTP, and for connections closed to free descriptors.
  virtual void Close() = 0;
  // How every other close the server starts ends: tells the client the
  // stream is over (close_notify, once TLS is up), stops sending, then
  // discards what the client still sends until it closes or kLingerOnClose
  // passes, so that neither the last answer nor the client's bytes in flight
  // turn into a connection reset. Once.
  virtual void CloseLingering() = 0;

  // ---- the memory budget ----
  // Whether to read more now; if not, PauseReading and wait for Resume.
  virtual bool MayRead() = 0;
  virtual void PauseReading() = 0;
  // What the driver buffers now, in all.
  virtual void Hold(int64_t bytes) = 0;
  // Bytes arrived now.
  virtual void Received() = 0;
  // A request began to arrive (HTTP/1.1) or went to its handler (HTTP/2),
  // at the time bytes last arrived.
  virtual void RequestBegan() = 0;
  // Whether a request is queued for or running in a handler.
  virtual void SetBusy(bool busy) = 0;
  // The driver keeps memory that Trim can give back.
  virtual void SetTrimmable() = 0;

  // ---- handlers and the strand ----
  // Runs the call's handler: now, on the strand, or on any I/O thread. The
  // answer comes back through ProtocolDriverIf::Answer on the strand, at
  // once or, when the handler deferred it, once it is done.
  virtual void Serve(std::shared_ptr<Call> call, bool on_strand) = 0;
  // Runs `task` on the strand after what is already queued there.
  virtual void Post(Task task) = 0;
  // An answer went out: for the server's observer, and for the budget (a
  // connection that answered lately is shed last).
  virtual void Served(std::string_view protocol, int status) = 0;
};

// A protocol on an established connection. Every call comes on the
// connection's strand.
class ProtocolDriverIf {
 public:
  virtual ~ProtocolDriverIf() = default;
  // The handshake is done; bytes that came with its end are in input().
  virtual void Start() = 0;
  // A handler has answered `call` (`ok`: it did not throw).
  virtual void Answer(std::shared_ptr<Call> call, bool ok) = 0;
  // The budget lets reading go on.
  virtual void Resume() = 0;
  // The budget sheds the connection.
  virtual void Shed() = 0;
  // The server drains: end gracefully.
  virtual void Drain() = 0;
  // The drain is over: a connection idle between requests closes.
  virtual void EndDrain() = 0;
  // Gives back memory kept only for the next bytes; for a quiet connection.
  virtual void Trim() = 0;
};

}  // namespace zorvik::httpserver
