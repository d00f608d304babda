// One accepted connection: the plain-HTTP check, the TLS handshake, timers
// and closing. Once the handshake has chosen a protocol, its driver
// (http1_driver.h, h2_driver.h) does the protocol work on the connection's
// strand, through the transport the connection is to it (transport.h).
// Internal to the server.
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
#include "platform/httpserver/line_limiter.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/httpserver/server_options.h"
#include "platform/httpserver/tls_policy.h"
#include "platform/httpserver/tls_stream.h"
#include "platform/httpserver/transport.h"

namespace zorvik::httpserver {

enum class DiagnosticKind { kHandshake = 0, kAccept = 1 };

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
  // A line of a kind that clients can make frequent: at most one per
  // options.error_log_interval when that is set.
  void ReportLimited(DiagnosticKind kind, const std::string& line);
  // For the sweep: writes how many lines of each kind were left out over an
  // interval that has ended.
  void ReportLeftOut();
  LineLimiter limiters[2];
  void Served(std::string_view protocol, int status) const {
    if (options.observer) options.observer->RequestServed(protocol, status);
  }
};

// Steady-clock nanoseconds, as connections record their activity.
int64_t NowNs();

// Writes a diagnostic line to standard error at once.
void ReportToStderr(const std::string& line);

class Connection final : public TrackedIf,
                         public TransportIf,
                         public CallHostIf,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, Shared& shared,
             boost::asio::io_context& ioc);
  ~Connection() override;

  void Start();
  // TrackedIf.
  void Evict() override;
  void Trim() override;
  void Shed() override;
  void Resume() override;
  void Drain() override;
  void EndDrain() override;

  // CallHostIf, for the calls it serves.
  Handler& handler() override { return *shared_.options.router; }
  const std::string& remote() const override { return remote_; }
  void Report(const std::string& line) override { shared_.Report(line); }
  std::shared_ptr<CallHostIf> KeepAlive() override { return shared_from_this(); }
  void ChargeParked(int64_t bytes) override { shared_.budget.AddParked(mutable_account(), bytes); }
  void Answer(std::shared_ptr<Call> call, bool ok) override;
  void PostAnswer(std::shared_ptr<Call> call, bool ok) override;

  // TransportIf, for the protocol driver.
  const ServerLimits& limits() const override { return shared_.options.limits; }
  bool draining() const override { return shared_.draining.load(std::memory_order_relaxed); }
  boost::beast::flat_buffer& input() override { return buffer_; }
  std::string& output() override { return out_; }
  void WaitReadable(Done done) override;
  void ReadSome(Done done) override;
  void Write(std::string_view data, Done done) override;
  bool HasUnreadInput() override { return stream_.HasUnreadInput(); }
  size_t held_bytes() const override { return stream_.held_bytes(); }
  void ExpiresAfter(std::chrono::steady_clock::duration d) override { stream_.ExpiresAfter(d, shared_from_this()); }
  void ExpiresNever() override { stream_.ExpiresNever(); }
  bool closed() const override { return stream_.closed() || lingering_; }
  void Close() override {
    stream_.Close();
    resume_timer_.cancel();
  }
  void CloseLingering() override;
  bool MayRead() override;
  void PauseReading() override;
  void Hold(int64_t bytes) override;
  void Received() override { MarkActive(NowNs()); }
  void RequestBegan() override { MarkRequest(); }
  void SetBusy(bool busy) override { MarkBusy(busy); }
  void SetTrimmable() override { MarkTrimmable(); }
  void Serve(std::shared_ptr<Call> call, bool on_strand) override;
  void Post(Task task) override;
  void Served(std::string_view protocol, int status) override {
    MarkAnswered(NowNs());
    shared_.Served(protocol, status);
  }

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
  std::variant<std::monostate, Http1Driver, H2Driver> drivers_;
  ProtocolDriverIf* driver_ = nullptr;  // the one of drivers_ in use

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
