// A server-side TLS stream straight on its socket: OpenSSL reads and writes
// the (non-blocking) descriptor itself and frees its record buffers between
// records, so an idle connection holds no buffer, and a record costs one
// system call. Internal to the server.
//
// Every operation runs on the socket's strand and completes once (inline
// when it can finish at once, but never nested deeper than a few calls).
// After Close() no operation touches the descriptor again. A connection
// reads at most kReadQuantum in one turn: then its next read waits behind
// whatever else is ready (other connections, accepts, handshakes). The
// operations that take a handler are templates, defined here; the rest is in
// tls_stream.cc.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace zorvik::httpserver {

class TlsStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  // Takes ownership of `ssl` (from SSL_new). Throws what Asio throws when
  // the socket cannot be made non-blocking.
  TlsStream(tcp::socket socket, SSL* ssl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  tcp::socket::executor_type get_executor() { return socket_.get_executor(); }

  // Every operation pending or started from now on ends with
  // beast::error::timeout past `d`. `owner` keeps the stream alive while a
  // deadline is armed. Moving or clearing the deadline costs no timer
  // operation: one wait stays armed and, when it fires early, waits again.
  void ExpiresAfter(std::chrono::steady_clock::duration d, std::shared_ptr<void> owner);
  void ExpiresNever();

  // h(error_code).
  template <typename Handler>
  void AsyncHandshake(Handler h) {
    Drive([this](size_t&) { return SSL_do_handshake(ssl_); },
          [h = std::move(h)](error_code ec, size_t) mutable { h(ec); });
  }

  // Calls h(error_code) once bytes can be read, without holding a buffer
  // meanwhile.
  template <typename Handler>
  void AsyncWaitReadable(Handler h) {
    if (error_code ec = Unusable()) return Complete(std::move(h), ec);
    if (SSL_has_pending(ssl_)) return Complete(std::move(h), error_code());
    socket_.async_wait(tcp::socket::wait_read, [this, h = std::move(h)](error_code ec) mutable {
      turn_read_ = 0;
      if (timed_out_) ec = boost::beast::error::timeout;
      h(ec);
    });
  }

  // Appends what can be read, at most kMaxRead bytes, to `b`;
  // h(error_code, size_t). The buffer grows only by bytes read.
  static constexpr size_t kMaxRead = 16384;
  static constexpr size_t kReadQuantum = 64 << 10;
  template <typename Handler>
  void AsyncReadSome(boost::beast::flat_buffer& b, Handler h) {
    AsyncReadSomeIf(
        b, [] { return true; }, std::move(h));
  }
  // As AsyncReadSome, but when the read had to wait (for bytes, or for its
  // turn), it goes on only if allow() still says so, and otherwise ends with
  // boost::asio::error::would_block and nothing read. The caller checks
  // before it starts the read.
  template <typename Allow, typename Handler>
  void AsyncReadSomeIf(boost::beast::flat_buffer& b, Allow allow, Handler h) {
    if (turn_read_ >= kReadQuantum) {
      turn_read_ = 0;
      boost::asio::post(socket_.get_executor(), [this, &b, allow, h = std::move(h)]() mutable {
        if (!allow()) return h(boost::asio::error::would_block, size_t{0});
        AsyncReadSomeIf(b, allow, std::move(h));
      });
      return;
    }
    Drive(
        [this, &b, allow, first = true](size_t& n) mutable {
          if (!std::exchange(first, false) && !allow()) return kHeldBack;
          char chunk[kMaxRead];
          int r = SSL_read_ex(ssl_, chunk, kMaxRead, &n);
          if (r > 0) {
            auto room = b.prepare(n);
            std::memcpy(room.data(), chunk, n);
            b.commit(n);
            turn_read_ += n;
          }
          return r;
        },
        std::move(h));
  }

  // Writes all of `data`, which must stay valid until h(error_code) runs.
  // One write at a time.
  template <typename Handler>
  void AsyncWrite(std::string_view data, Handler h) {
    written_ = 0;
    WriteRest(data, std::move(h));
  }

  void Close();
  // Tells the peer the stream is over (close_notify) once the handshake is
  // done; sends only what fits without waiting.
  void SendCloseNotify();
  // Frees the TLS state for a connection that will only discard what still
  // arrives: from now on TLS operations end with operation_aborted.
  void ReleaseTls();
  // Calls h(error_code) once the socket has bytes, TLS aside.
  template <typename Handler>
  void AsyncWaitRawReadable(Handler h) {
    if (closed_ || !socket_.is_open()) return Complete(std::move(h), error_code(boost::asio::error::operation_aborted));
    socket_.async_wait(tcp::socket::wait_read, [this, h = std::move(h)](error_code ec) mutable {
      if (timed_out_) ec = boost::beast::error::timeout;
      h(ec);
    });
  }
  bool closed() const { return closed_; }
  // Whether bytes have arrived that no read has taken yet.
  bool HasUnreadInput();

  // What OpenSSL holds for the connection between reads: its read buffer,
  // kept while it has bytes read ahead of what was taken.
  static constexpr size_t kReadBufferBytes = 17 << 10;
  size_t held_bytes() const;

 private:
  static constexpr std::chrono::steady_clock::time_point kNever = std::chrono::steady_clock::time_point::max();
  // What an operation returns when it was not allowed to go on.
  static constexpr int kHeldBack = std::numeric_limits<int>::min();

  // (Re)arms the wait for `deadline_`; a wait it replaces ends unheeded.
  void Wait(std::shared_ptr<void> owner);

  template <typename Handler>
  void WriteRest(std::string_view data, Handler h) {
    Drive(
        [this, data](size_t& n) {
          int r = SSL_write_ex(ssl_, data.data() + written_, data.size() - written_, &n);
          if (r > 0) written_ += n;
          return r;
        },
        [this, data, h = std::move(h)](error_code ec, size_t) mutable {
          if (ec || written_ == data.size()) return h(ec);
          WriteRest(data, std::move(h));
        });
  }

  // operation_aborted once closed or without TLS state, timeout past the
  // deadline; else no error.
  error_code Unusable() const;

  // Runs `op` (an OpenSSL call: > 0 done, else an SSL_get_error case) until
  // it is done or fails, waiting on the socket as OpenSSL asks; then
  // done(error_code, bytes).
  template <typename Op, typename Done>
  void Drive(Op op, Done done) {
    if (error_code ec = Unusable()) return Complete(std::move(done), ec, size_t{0});
    ERR_clear_error();
    size_t n = 0;
    errno = 0;
    int r = op(n);
    if (r > 0) return Complete(std::move(done), error_code(), n);
    if (r == kHeldBack) return Complete(std::move(done), boost::asio::error::would_block, size_t{0});
    int saved_errno = errno;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                         [this, op = std::move(op), done = std::move(done)](error_code ec) mutable {
                           turn_read_ = 0;
                           if (timed_out_) ec = boost::beast::error::timeout;
                           if (ec) return done(ec, size_t{0});
                           Drive(std::move(op), std::move(done));
                         });
      return;
    }
    Complete(std::move(done), ErrorOf(e, saved_errno), size_t{0});
  }

  // What Asio's TLS stream would report, so that callers and log lines see
  // the same errors.
  static error_code ErrorOf(int ssl_error, int saved_errno);

  // Calls the handler at once unless that would nest too deep (a client
  // feeding tiny records could otherwise grow the stack without bound).
  template <typename Handler, typename... Args>
  void Complete(Handler&& h, Args... args) {
    if (nesting_ < kMaxNesting) {
      ++nesting_;
      h(args...);
      --nesting_;
      return;
    }
    boost::asio::post(socket_.get_executor(), [this, h = std::forward<Handler>(h), args...]() mutable {
      turn_read_ = 0;
      h(args...);
    });
  }
  static constexpr int kMaxNesting = 8;

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  SSL* ssl_;
  std::chrono::steady_clock::time_point deadline_ = kNever;
  std::chrono::steady_clock::time_point armed_ = kNever;  // of the wait armed
  uint64_t generation_ = 0;                               // of the wait armed
  bool waiting_ = false;                                  // a wait on timer_ is armed
  size_t written_ = 0;                                    // of the write in progress
  size_t turn_read_ = 0;                                  // bytes read in this turn
  int nesting_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
};

}  // namespace zorvik::httpserver
