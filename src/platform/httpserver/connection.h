// One accepted connection: the plain-HTTP check, the TLS handshake, timers
// and closing. Once the handshake has chosen a protocol, its driver
// (http1_driver.h, h2_driver.h) does the protocol work on the connection's
// strand. Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/httpserver/call.h"
#include "platform/httpserver/connection_registry.h"
#include "platform/httpserver/h2_driver.h"
#include "platform/httpserver/http1_driver.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/httpserver/server_options.h"
#include "platform/httpserver/tls_policy.h"
#include "platform/httpserver/tls_stream.h"

namespace zorvik::httpserver {

// What every connection of one server shares. Lives as long as the server.
struct Shared {
  explicit Shared(ServerOptions o)
      : options(std::move(o)), budget(static_cast<int64_t>(options.limits.client_memory_bytes)) {}

  ServerOptions options;
  CertificateChoice certificates;
  ConnectionRegistry connections;
  MemoryBudget budget;
  // Bytes of large buffers connections freed since the sweep last gave freed
  // memory back to the system.
  std::atomic<int64_t> freed_bytes{0};
  // Set once by Server::BeginDrain, before the open connections are told.
  std::atomic<bool> draining{false};

  // A diagnostic line for the error log.
  void Report(const std::string& line) const;
  void Served(std::string_view protocol, int status) const {
    if (options.observer) options.observer->RequestServed(protocol, status);
  }
};

// How long a closing connection waits for the client to stop sending, so that
// the kernel does not reset the connection before the answer arrives.
inline constexpr std::chrono::seconds kLingerOnClose{1};

// Steady-clock nanoseconds, as connections record their activity.
int64_t NowNs();

// Writes a diagnostic line to standard error at once.
void ReportToStderr(const std::string& line);

// System error texts as usually shown: lower case first letter.
std::string ErrorText(const boost::system::error_code& ec);

class Connection final : public Tracked, public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, Shared& shared,
             boost::asio::io_context& ioc);
  ~Connection() override;

  void Start();
  void Evict() override;
  void Trim() override;
  void Shed() override;
  void Resume() override;
  void Drain() override;

  // For the protocol drivers.
  TlsStream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::string& out() { return out_; }
  const std::string& remote() const { return remote_; }
  Shared& shared() { return shared_; }
  const ServerLimits& limits() const { return shared_.options.limits; }
  boost::asio::io_context& ioc() { return ioc_; }
  std::shared_ptr<Connection> self() { return shared_from_this(); }

  void Close() {
    stream_.Close();
    resume_timer_.cancel();
  }
  // Closes after telling the client the stream is over, for a session both
  // sides have ended.
  void CloseAfterNotify() {
    stream_.CloseAfterNotify();
    resume_timer_.cancel();
  }
  // Stops sending, then discards what the client still sends for a moment,
  // so that the answer is not lost to a connection reset. Once.
  void CloseLingering();
  // Hands a handler's answer to the driver, on the strand.
  void Answer(std::shared_ptr<Call> call, bool ok);
  void PostAnswer(std::shared_ptr<Call> call, bool ok);

  // The budget. MayRead: whether to read more now (if not, PauseReading and
  // wait for the driver's Resume). Hold: what the driver buffers now.
  bool MayRead();
  void PauseReading();
  void Hold(int64_t bytes);

 private:
  void OnFirstBytes(boost::system::error_code ec);
  void HandshakeFailed(boost::system::error_code ec);
  void OnHandshake(boost::system::error_code ec);
  void Discard();

  Shared& shared_;
  boost::asio::io_context& ioc_;
  TlsStream stream_;
  boost::beast::flat_buffer buffer_;
  std::string out_;
  std::string remote_;
  std::string handshake_failure_;
  // Inside the connection rather than allocated after the handshake, where
  // it would pin the pages of the handshake's freed buffers.
  std::variant<std::monostate, Http1Driver, H2Driver> driver_;

  ConnectionRegistry::Handle handle_;
  bool registered_ = false;
  // While the budget holds reading back, a wait on this timer keeps the
  // connection; Resume cancels it.
  boost::asio::steady_timer resume_timer_;
  uint64_t pause_generation_ = 0;  // of the wait armed
  bool read_paused_ = false;
  bool lingering_ = false;
};

// Starts serving an accepted socket; the connection keeps itself alive
// through its pending operations.
void StartConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, Shared& shared,
                     boost::asio::io_context& ioc);

}  // namespace zorvik::httpserver
