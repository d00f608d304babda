// A connection runs on an Asio strand. The first byte tells a TLS client
// from one speaking plain HTTP; ALPN then picks the protocol driver. Handlers
// run through a Call, which brings their answer back to the strand now or,
// when deferred, once the handler is done.
#include "platform/httpserver/connection.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace zorvik::httpserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Works on a copy so that the text and its newline go out in a single fwrite. An empty line prints
// as a bare newline.
void ReportToStderr(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// A configured `error_log` gets the line as it is, without a newline added.
void Shared::Report(const std::string& line) const {
  if (options.error_log) {
    options.error_log(line);
  } else {
    ReportToStderr(line);
  }
}

namespace {

// Indexed by the value of DiagnosticKind, so the order must match that enum.
constexpr std::string_view kDiagnosticNames[] = {"TLS handshake errors", "accept errors"};

}  // namespace

// Lines of one kind share a limiter. Admit decides whether this one is written and tells how many
// were left out before it. With 12 left out and an interval of 10 s, a handshake line ends in
// "(and 12 more TLS handshake errors in the last 10s not logged)". An interval of 0 turns the
// limit off.
void Shared::ReportLimited(DiagnosticKind kind, const std::string& line) {
  const int64_t interval = std::chrono::nanoseconds(options.error_log_interval).count();
  if (interval == 0) return Report(line);
  int64_t left_out = 0;
  if (!limiters[static_cast<int>(kind)].Admit(NowNs(), interval, &left_out)) return;
  if (left_out == 0) return Report(line);
  Report(Sprintf("%s (and %d more %s in the last %ds not logged)", line, left_out,
                 kDiagnosticNames[static_cast<int>(kind)], static_cast<int64_t>(options.error_log_interval.count())));
}

// Reports counts that no later line has come along to carry; without it, the end of a burst would
// go unmentioned.
void Shared::ReportLeftOut() {
  const int64_t interval = std::chrono::nanoseconds(options.error_log_interval).count();
  if (interval == 0) return;
  // The bound must equal the number of entries in kDiagnosticNames.
  for (int kind = 0; kind < 2; ++kind) {
    if (int64_t n = limiters[kind].Overdue(NowNs(), interval)) {
      Report(Sprintf("http: %d more %s in the last %ds not logged", n, kDiagnosticNames[kind],
                     static_cast<int64_t>(options.error_log_interval.count())));
    }
  }
}

// Steady time, so wall clock changes don't disturb intervals. The values are good for differences,
// not as dates.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Carries no Content-Length: the body ends where the sending side is shut down, which
// CloseLingering does after the write.
constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// A TLS client opens with a handshake record, which has this type byte. An HTTP method starts with
// a letter, so one byte is enough to tell them apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// Buffers of this size or more, freed at once, are counted for handing freed
// memory back to the system (smaller ones are soon reused), and so are closed
// connections.
constexpr int64_t kLargeFree = 64 << 10;

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), ep.port());
  return Sprintf("%s:%d", a.to_string(), ep.port());
}

// Throws on failure, so the constructor's initializer list never passes on a null SSL.
SSL* NewSsl(ssl::context& ctx) {
  SSL* ssl = SSL_new(ctx.native_handle());
  if (ssl == nullptr) throw std::bad_alloc();
  return ssl;
}

}  // namespace

// ---- the connection ---------------------------------------------------------

Connection::Connection(tcp::socket socket, ssl::context& ctx, Shared& shared, net::io_context& ioc)
    : shared_(shared), ioc_(ioc), stream_(std::move(socket), NewSsl(ctx)), resume_timer_(stream_.get_executor()) {
  MarkActive(NowNs());
  MarkRequest();
  // The fixed charge follows the connection's stage: accepted, handshake, established, lingering.
  // Each step replaces the amount before it.
  shared_.budget.SetFixed(mutable_account(), MemoryBudget::kAcceptedBytes);
  if (shared_.options.observer) shared_.options.observer->ConnectionOpened();
}

Connection::~Connection() {
  // Reads held() before Release hands the account back.
  shared_.freed_bytes.fetch_add(account().held(), std::memory_order_relaxed);
  shared_.budget.Release(mutable_account());
  // Connection buffers come and go in bursts; give them back.
  if (registered_ && shared_.connections.Remove(handle_)) malloc_trim(0);
  if (shared_.options.observer) shared_.options.observer->ConnectionClosed();
}

// Posted to the strand, like the other outside requests below, so it does not run alongside the
// connection's own handlers. The captured pointer keeps the connection until then.
void Connection::Evict() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// Leaves the closing to the driver if there is one; before the handshake is done there is none,
// and the connection just closes.
void Connection::Shed() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->driver_) return self->driver_->Shed();
    self->Close();
  });
}

// ---- the budget ---------------------------------------------------------------

bool Connection::MayRead() {
  if (!shared_.budget.MayRead(account())) return false;
  // Clearing the flag before the cancel matters: the cancelled wait then finds `read_paused_`
  // false and does not resume the driver a second time.
  if (read_paused_) {  // woken before Resume came
    read_paused_ = false;
    shared_.connections.Unpaused(*this);
    resume_timer_.cancel();
  }
  return true;
}

// The timer never expires by itself; it serves as a signal that Resume fires by cancelling it. The
// pending wait holds the connection while it is paused.
void Connection::PauseReading() {
  read_paused_ = true;
  shared_.connections.Paused(*this);
  resume_timer_.expires_at(net::steady_timer::time_point::max());
  // Example: wait 1 is cancelled, but reading pauses again before its handler runs. The handler
  // sees generation 1 against a current 2 and returns, leaving the new pause alone.
  resume_timer_.async_wait([self = shared_from_this(), generation = ++pause_generation_](beast::error_code) {
    // A wait replaced by a later pause ends unheeded.
    if (generation != self->pause_generation_ || !self->read_paused_) return;
    // Cleared before the driver resumes, since the driver may pause again at once.
    self->read_paused_ = false;
    if (self->closed() || !self->driver_) return;
    self->driver_->Resume();
  });
}

// The cancel goes through the strand, so a wake-up that arrives while PauseReading is still
// running there takes effect after its wait is in place.
void Connection::Resume() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->resume_timer_.cancel(); });
}

// `bytes` is the new total, not a change. Going from 100 KiB to 20 KiB frees 80 KiB, which is
// counted as freed; going to 50 KiB frees 50 KiB, which is below kLargeFree and is not.
void Connection::Hold(int64_t bytes) {
  int64_t before = account().variable();
  shared_.budget.SetVariable(mutable_account(), bytes, last_active_ns());
  if (before - bytes >= kLargeFree) shared_.freed_bytes.fetch_add(before - bytes, std::memory_order_relaxed);
}

void Connection::Trim() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->driver_) self->driver_->Trim();
  });
}

void Connection::Drain() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    // A connection still in its handshake drains once its driver starts.
    if (self->driver_) self->driver_->Drain();
  });
}

void Connection::EndDrain() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->driver_) self->driver_->EndDrain();
  });
}

// Must run on the strand, as it touches the driver; other threads go through PostAnswer. Without a
// driver the answer is dropped.
void Connection::Answer(std::shared_ptr<Call> call, bool ok) {
  if (driver_) driver_->Answer(std::move(call), ok);
}

void Connection::PostAnswer(std::shared_ptr<Call> call, bool ok) {
  net::post(stream_.get_executor(),
            [self = shared_from_this(), call = std::move(call), ok]() mutable { self->Answer(std::move(call), ok); });
}

// ---- the transport, for the driver --------------------------------------

void Connection::WaitReadable(Done done) {
  stream_.AsyncWaitReadable(
      [self = shared_from_this(), done = std::move(done)](const beast::error_code& ec) { done(ec); });
}

// MayRead is handed over as a callback. It captures a plain `this`, which the completion handler's
// shared pointer keeps valid. The byte count is dropped because the data is in `buffer_`.
void Connection::ReadSome(Done done) {
  stream_.AsyncReadSomeIf(
      buffer_, [this] { return MayRead(); },
      [self = shared_from_this(), done = std::move(done)](const beast::error_code& ec, size_t) { done(ec); });
}

void Connection::Write(std::string_view data, Done done) {
  stream_.AsyncWrite(data,
                     [self = shared_from_this(), done = std::move(done)](const beast::error_code& ec) { done(ec); });
}

void Connection::Post(Task task) {
  net::post(stream_.get_executor(), [self = shared_from_this(), task = std::move(task)] { task(); });
}

// On the strand the handler runs inline and holds up this connection until it returns. Otherwise
// it is posted to the io_context itself, outside the strand, and its answer comes back through
// PostAnswer.
void Connection::Serve(std::shared_ptr<Call> call, bool on_strand) {
  if (on_strand) return call->Run(*this, /*on_strand=*/true);
  net::post(ioc_, [self = shared_from_this(), call = std::move(call)]() mutable {
    // Reset before its handler started: the handler never runs.
    if (call->cancelled_.load(std::memory_order_relaxed)) return self->PostAnswer(std::move(call), false);
    call->Run(*self, /*on_strand=*/false);
  });
}

// Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
// already.
void Connection::Start() {
  handle_ = shared_.connections.Add(shared_from_this());
  // Tells the destructor that `handle_` is valid and has to be removed.
  registered_ = true;
  boost::system::error_code ec;
  tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
  // The lookup fails when the client has already gone; diagnostics then say "unknown".
  remote_ = ec ? std::string("unknown") : EndpointText(ep);
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Registers the string that HandshakeFailed prefers over the plain error code.
  SetHandshakeFailureSlot(stream_.native_handle(), &handshake_failure_);

  // The first byte tells a TLS client from one that speaks plain HTTP.
  stream_.ExpiresAfter(limits().header_timeout, shared_from_this());
  // The deadline set above is not renewed in OnFirstBytes, so a client cannot gain time by sending
  // one byte and pausing.
  stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) { self->OnFirstBytes(ec); });
}

void Connection::OnFirstBytes(beast::error_code ec) {
  if (ec) return HandshakeFailed(ec);
  unsigned char first = 0;
  // Peeks, so the byte stays in the socket and the handshake reads the client's first record
  // whole.
  ssize_t n = ::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK);
  if (n == 0) return HandshakeFailed(net::error::eof);
  // Readiness can be reported with nothing to read; wait again rather than fail.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) { self->OnFirstBytes(ec); });
  }
  if (n < 0) return HandshakeFailed(beast::error_code(errno, boost::system::system_category()));
  if (first != kTlsHandshakeRecord) {
    // Kept in a member because the buffer must outlive the asynchronous write. The answer goes to
    // the raw socket, as this client does not speak TLS.
    out_.assign(kPlainHttpAnswer);
    net::async_write(stream_.socket(), net::buffer(out_),
                     [self = shared_from_this()](beast::error_code, size_t) { self->CloseLingering(); });
    return;
  }
  shared_.budget.SetFixed(mutable_account(), MemoryBudget::kHandshakeBytes);
  stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
}

// The recorded reason wins, as the most specific; then timeout and end of stream get fixed words.
// A client that connects and closes without sending a byte is logged as "EOF".
void Connection::HandshakeFailed(beast::error_code ec) {
  std::string why = !handshake_failure_.empty()                                   ? handshake_failure_
                    : ec == beast::error::timeout                                 ? std::string("i/o timeout")
                    : ec == net::error::eof || ec == ssl::error::stream_truncated ? std::string("EOF")
                                                                                  : ErrorText(ec);
  shared_.ReportLimited(DiagnosticKind::kHandshake, Sprintf("http: TLS handshake error from %s: %s", remote_, why));
  Close();
}

void Connection::OnHandshake(beast::error_code ec) {
  if (ec) return HandshakeFailed(ec);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // The result points into the SSL object and is not ours to free. With no protocol agreed the
  // length is 0, which compares unequal to "h2" and selects HTTP/1.1.
  SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
  shared_.budget.SetFixed(mutable_account(), MemoryBudget::kConnectionBytes);
  // A handshake completed is progress: the client is not one of a flood's.
  MarkActive(NowNs());
  MarkRequest();
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2") {
    // Lifts the deadline that Start set, which would otherwise cut off a long-lived HTTP/2
    // connection.
    stream_.ExpiresNever();
    driver_ = &drivers_.emplace<H2Driver>(*this);
  } else {
    driver_ = &drivers_.emplace<Http1Driver>(*this);
  }
  driver_->Start();
}

// Closing a socket with unread input can make TCP send a reset, which may destroy an answer the
// client hasn't read yet. So the sending side ends first and input is discarded for a while.
// Further calls do nothing.
void Connection::CloseLingering() {
  if (stream_.closed() || std::exchange(lingering_, true)) return;
  resume_timer_.cancel();
  // Must come before the shutdown, after which nothing more can be sent, and before the TLS state
  // is released.
  stream_.SendCloseNotify();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // From here on only raw bytes are discarded: what the connection keeps is
  // its socket and its record.
  stream_.ReleaseTls();
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Swapping with an empty string gives up the capacity too, which clear() would keep.
  std::string().swap(out_);
  shared_.budget.SetFixed(mutable_account(), MemoryBudget::kLingeringBytes);
  Hold(0);
  // Bounds the linger, so a client that keeps sending cannot hold the socket open.
  stream_.ExpiresAfter(kLingerOnClose, shared_from_this());
  Discard();
}

// Reads and drops raw bytes until the client is done or the linger ends, a
// turn's worth at a time.
void Connection::Discard() {
  stream_.AsyncWaitRawReadable([self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Close();
    char discard[4096];
    ssize_t n = 0;
    // The quantum limits one turn; a fast sender then goes back to waiting, and other work gets
    // its chance. The step adds `n` after each successful read.
    for (size_t taken = 0; taken < TlsStream::kReadQuantum; taken += static_cast<size_t>(n)) {
      n = ::recv(self->stream_.socket().native_handle(), discard, sizeof discard, 0);
      if (n <= 0) break;
    }
    // 0 means the client has finished sending. EAGAIN and EINTR just mean nothing for now, so the
    // wait starts over.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->Close();
    self->Discard();
  });
}

// The local shared_ptr is gone when this returns; from then on the handler of the pending wait
// keeps the connection alive.
void StartConnection(tcp::socket socket, ssl::context& ctx, Shared& shared, net::io_context& ioc) {
  std::make_shared<Connection>(std::move(socket), ctx, shared, ioc)->Start();
}

}  // namespace zorvik::httpserver
