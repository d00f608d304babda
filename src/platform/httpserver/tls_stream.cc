/*
 * Holds the non-template half of the TLS stream: setup, teardown, the deadline and the mapping of
 * errors. The operations in the header check Unusable() before they touch OpenSSL and turn its
 * failures into error codes through ErrorOf(). A deadline acts by setting a flag and cancelling
 * the socket's waits, whose handlers then report a timeout. The state has no lock, so calls must
 * stay on the socket's strand.
 */
#include "platform/httpserver/tls_stream.h"

#include <sys/ioctl.h>

#include <boost/asio/ssl/error.hpp>

namespace zorvik::httpserver {

TlsStream::TlsStream(tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), ssl_(ssl) {
  socket_.non_blocking(true);
  SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::ExpiresAfter(std::chrono::steady_clock::duration d, std::shared_ptr<void> owner) {
  timed_out_ = false;
  deadline_ = std::chrono::steady_clock::now() + d;
  // Only an earlier deadline needs a new wait. Armed for 30 seconds and moved to 60, the timer
  // wakes at 30 and waits again; moved to 5, it is replaced.
  if (!waiting_ || deadline_ < armed_) Wait(std::move(owner));
}

void TlsStream::ExpiresNever() {
  timed_out_ = false;
  // The armed wait goes on and keeps its owner alive until it fires or Close() cancels it.
  deadline_ = kNever;
}

void TlsStream::Close() {
  closed_ = true;
  timer_.cancel();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void TlsStream::SendCloseNotify() {
  if (closed_ || ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  SSL_shutdown(ssl_);
  // The error queue belongs to the thread, so leftovers could be taken for another connection's
  // failure.
  ERR_clear_error();
}

void TlsStream::ReleaseTls() { SSL_free(std::exchange(ssl_, nullptr)); }

bool TlsStream::HasUnreadInput() {
  int queued = 0;
  return (ssl_ != nullptr && SSL_pending(ssl_) > 0) ||
         (::ioctl(socket_.native_handle(), FIONREAD, &queued) == 0 && queued > 0);
}

size_t TlsStream::held_bytes() const { return ssl_ != nullptr && SSL_has_pending(ssl_) ? kReadBufferBytes : 0; }

void TlsStream::Wait(std::shared_ptr<void> owner) {
  waiting_ = true;
  armed_ = deadline_;
  timer_.expires_at(deadline_);
  timer_.async_wait([this, owner = std::move(owner), generation = ++generation_](error_code ec) mutable {
    // A wait that a later one replaced ends unheeded.
    if (generation != generation_) return;
    waiting_ = false;
    if (ec || closed_ || deadline_ == kNever) return;
    // The deadline moved later while this wait was armed.
    if (std::chrono::steady_clock::now() < deadline_) return Wait(std::move(owner));
    // Set before the cancel, so that the cancelled handlers report a timeout instead of an abort.
    timed_out_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  });
}

TlsStream::error_code TlsStream::Unusable() const {
  if (closed_ || !socket_.is_open() || ssl_ == nullptr) return boost::asio::error::operation_aborted;
  if (timed_out_) return boost::beast::error::timeout;
  return {};
}

TlsStream::error_code TlsStream::ErrorOf(int ssl_error, int saved_errno) {
  unsigned long err = ERR_get_error();
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (saved_errno != 0) return error_code(saved_errno, boost::system::system_category());
      return boost::asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return boost::asio::ssl::error::stream_truncated;
      }
      return error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
    default:
      return boost::asio::ssl::error::unexpected_result;
  }
}

}  // namespace zorvik::httpserver
