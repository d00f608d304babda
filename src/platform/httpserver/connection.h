// One accepted connection: TLS (with the plain-HTTP check), timers and
// closing; the protocol work is the HTTP/1.1 parser's and the HTTP/2
// session's. Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/httpserver/server.h"

namespace zorvik::httpserver {

// A connection as the connection cap sees it.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // Closes the connection soon, from its own strand.
  virtual void Evict() = 0;
  // Gives memory the connection keeps only for its next bytes back to the
  // system, soon, from its own strand.
  virtual void Trim() = 0;

  // Records bytes received at `now_ns`.
  void MarkActive(int64_t now_ns) {
    last_active_ns.store(now_ns, std::memory_order_relaxed);
    if (trimmed.load(std::memory_order_relaxed)) trimmed.store(false, std::memory_order_relaxed);
  }

  // Steady-clock nanoseconds of the last bytes received (or of the accept).
  std::atomic<int64_t> last_active_ns{0};
  // A request of it is queued for or running in a handler.
  std::atomic<bool> busy{false};
  // It has memory Trim can give back; Trim was asked since it last received.
  std::atomic<bool> trimmable{false};
  std::atomic<bool> trimmed{false};
};

// The open connections, for the connection cap.
class ConnectionRegistry {
  struct Entry {
    // Valid while listed: a connection leaves the list (under the lock)
    // before it is destroyed.
    Tracked* conn;
    std::weak_ptr<Tracked> owner;
  };

 public:
  using Handle = std::list<Entry>::iterator;
  Handle Add(const std::shared_ptr<Tracked>& c);
  // True when the caller should return freed memory to the system: the last
  // connection went, or many did.
  bool Remove(Handle h);
  size_t size() const;
  // Evicts the connection without a request in a handler that received
  // nothing for the longest (or, when all are busy, the longest silent one).
  void EvictIdlest();
  // Asks the connections that can, received nothing since `cutoff_ns` and
  // were not asked since, to Trim.
  void TrimQuiet(int64_t cutoff_ns);

 private:
  mutable std::mutex mu_;
  std::list<Entry> list_;
  size_t size_ = 0;
  size_t removed_ = 0;
};

// What every connection of one server shares. Lives as long as the server.
struct Shared {
  ServerOptions options;
  tls::KeyPairPtr static_certificate;
  int ssl_ex_index = -1;
  ConnectionRegistry connections;

  // A diagnostic line for the error log.
  void Report(const std::string& line) const;
  void Served(std::string_view protocol, int status) const {
    if (options.observer) options.observer->RequestServed(protocol, status);
  }
};

// Steady-clock nanoseconds, as connections record their activity.
int64_t NowNs();

// Writes a diagnostic line to standard error at once.
void ReportToStderr(const std::string& line);

// System error texts as usually shown: lower case first letter.
std::string ErrorText(const boost::system::error_code& ec);

// Starts serving an accepted socket; the connection keeps itself alive
// through its pending operations.
void StartConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, Shared& shared,
                     boost::asio::io_context& ioc);

}  // namespace zorvik::httpserver
