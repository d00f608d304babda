// Connections run on an Asio strand each. HTTP/2 handlers are posted to the
// io_context so that many requests of one connection use every core, and
// their responses are posted back to the connection's strand; an HTTP/1.1
// connection has one request at a time and runs its handler on its strand.
// Request bodies are read whole before the handler runs, so handlers never
// block on a client.
#include "platform/httpserver/connection.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/httpserver/h2_session.h"
#include "platform/httpserver/http1_parser.h"
#include "platform/httpserver/response.h"
#include "platform/httpserver/target.h"
#include "platform/httpserver/tls_stream.h"

namespace zorvik::httpserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

void ReportToStderr(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

void Shared::Report(const std::string& line) const {
  if (options.error_log) {
    options.error_log(line);
  } else {
    ReportToStderr(line);
  }
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

ConnectionRegistry::Handle ConnectionRegistry::Add(const std::shared_ptr<Tracked>& c) {
  std::lock_guard lock(mu_);
  ++size_;
  return list_.insert(list_.end(), Entry{c.get(), c});
}

bool ConnectionRegistry::Remove(Handle h) {
  std::lock_guard lock(mu_);
  --size_;
  list_.erase(h);
  return size_ == 0 || ++removed_ % 1024 == 0;
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Connections are read through the raw pointers and owned only outside the
// lock: the last owner going away inside it would remove itself under it.
void ConnectionRegistry::EvictIdlest() {
  std::shared_ptr<Tracked> victim;
  {
    std::lock_guard lock(mu_);
    const Entry* chosen = nullptr;
    bool chosen_idle = false;
    int64_t chosen_at = 0;
    for (const Entry& e : list_) {
      bool idle = !e.conn->busy.load(std::memory_order_relaxed);
      int64_t at = e.conn->last_active_ns.load(std::memory_order_relaxed);
      if (!chosen || (idle && !chosen_idle) || (idle == chosen_idle && at < chosen_at)) {
        chosen = &e;
        chosen_idle = idle;
        chosen_at = at;
      }
    }
    if (chosen) victim = chosen->owner.lock();
  }
  if (victim) victim->Evict();
}

void ConnectionRegistry::TrimQuiet(int64_t cutoff_ns) {
  std::vector<std::shared_ptr<Tracked>> quiet;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : list_) {
      Tracked& c = *e.conn;
      if (!c.trimmable.load(std::memory_order_relaxed) || c.trimmed.load(std::memory_order_relaxed) ||
          c.busy.load(std::memory_order_relaxed) || c.last_active_ns.load(std::memory_order_relaxed) > cutoff_ns) {
        continue;
      }
      if (auto owner = e.owner.lock()) {
        c.trimmed.store(true, std::memory_order_relaxed);
        quiet.push_back(std::move(owner));
      }
    }
  }
  for (auto& c : quiet) c->Trim();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// How long a closing connection waits for the client to stop sending, so that
// the kernel does not reset the connection before the answer arrives.
constexpr auto kLingerOnClose = std::chrono::seconds(1);

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), ep.port());
  return Sprintf("%s:%d", a.to_string(), ep.port());
}

class ServerRequest final : public Request {
 public:
  ServerRequest(std::string method, std::string path, std::string body, std::optional<Error> body_error)
      : method_(std::move(method)),
        path_(std::move(path)),
        body_(std::move(body)),
        body_error_(std::move(body_error)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  Result<std::string_view> Body() override {
    if (body_error_) return *body_error_;
    return std::string_view(body_);
  }
  const Context& context() const override { return context_; }

 private:
  std::string method_;
  std::string path_;
  std::string body_;
  std::optional<Error> body_error_;
  Context context_;
};

// An HTTP/2 request on its way through a handler and back, in one
// allocation: the request, its answer, and whether the client reset the
// stream before the handler started.
struct H2Call {
  H2Call(std::string method, std::string path, std::string body, std::optional<Error> body_error)
      : request(std::move(method), std::move(path), std::move(body), std::move(body_error)) {}
  ServerRequest request;
  ResponseBuffer response;
  std::atomic<bool> cancelled{false};
};

// Runs the handler; false when it threw, in which case the answer is dropped.
bool RunHandler(const Shared& shared, ResponseBuffer& w, Request& r, const std::string& remote) {
  try {
    shared.options.router->ServeHTTP(w, r);
    return true;
  } catch (const std::exception& e) {
    shared.Report(Sprintf("http: panic serving %s: %s", remote, e.what()));
  } catch (...) {
    shared.Report(Sprintf("http: panic serving %s: unknown exception", remote));
  }
  return false;
}

SSL* NewSsl(ssl::context& ctx) {
  SSL* ssl = SSL_new(ctx.native_handle());
  if (ssl == nullptr) throw std::bad_alloc();
  return ssl;
}

class Connection final : public Tracked, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& ctx, Shared& shared, net::io_context& ioc)
      : shared_(shared), ioc_(ioc), stream_(std::move(socket), NewSsl(ctx)) {
    MarkActive(NowNs());
    if (shared_.options.observer) shared_.options.observer->ConnectionOpened();
  }

  ~Connection() {
    // Connection buffers come and go in bursts; give them back.
    if (registered_ && shared_.connections.Remove(handle_)) malloc_trim(0);
    if (shared_.options.observer) shared_.options.observer->ConnectionClosed();
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  void Trim() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->h2_) return;
      self->h2_->ReleaseIdleMemory();
      if (self->in_flight_.empty()) InFlight().swap(self->in_flight_);
    });
  }

  void Start() {
    handle_ = shared_.connections.Add(shared_from_this());
    registered_ = true;
    boost::system::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    SSL_set_ex_data(stream_.native_handle(), shared_.ssl_ex_index, &handshake_failure_);

    // The first byte tells a TLS client from one that speaks plain HTTP.
    stream_.ExpiresAfter(limits().header_timeout, shared_from_this());
    stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) { self->OnFirstBytes(ec); });
  }

 private:
  // ---- TLS handshake ------------------------------------------------------

  void OnFirstBytes(beast::error_code ec) {
    if (ec) return HandshakeFailed(ec);
    unsigned char first = 0;
    ssize_t n = ::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK);
    if (n == 0) return HandshakeFailed(net::error::eof);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) { self->OnFirstBytes(ec); });
    }
    if (n < 0) return HandshakeFailed(beast::error_code(errno, boost::system::system_category()));
    if (first != kTlsHandshakeRecord) {
      out_.assign(kPlainHttpAnswer);
      net::async_write(stream_.socket(), net::buffer(out_),
                       [self = shared_from_this()](beast::error_code, size_t) { self->CloseLingering(); });
      return;
    }
    stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  }

  void HandshakeFailed(beast::error_code ec) {
    std::string why = !handshake_failure_.empty()                                   ? handshake_failure_
                      : ec == beast::error::timeout                                 ? std::string("i/o timeout")
                      : ec == net::error::eof || ec == ssl::error::stream_truncated ? std::string("EOF")
                                                                                    : ErrorText(ec);
    shared_.Report(Sprintf("http: TLS handshake error from %s: %s", remote_, why));
    Close();
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) return HandshakeFailed(ec);
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2") {
      stream_.ExpiresNever();
      return StartH2();
    }
    // The first request's headers are due one header timeout after the
    // handshake.
    ReadRequest(/*first=*/true);
  }

  // ---- HTTP/1.1 -----------------------------------------------------------

  void ReadRequest(bool first) {
    if (first) return StartHeaderTimer();
    stream_.ExpiresNever();
    if (buffer_.size() > 0) return StartHeaderTimer();
    // An idle kept-alive connection has no time limit; the header timeout
    // starts with the next request's first bytes. No buffer is held until
    // they come, and no read is tried before: the next request has rarely
    // arrived by the time an answer is written.
    stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      // A connection that breaks while idle is closed, not answered.
      self->stream_.AsyncReadSome(self->buffer_, [self](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->MarkActive(NowNs());
        self->StartHeaderTimer();
      });
    });
  }

  void StartHeaderTimer() {
    parser_.emplace(limits().max_header_bytes, limits().max_body_bytes, limits().max_chunk_line_bytes);
    stream_.ExpiresAfter(limits().header_timeout, shared_from_this());
    ParseHead();
  }

  // Parses the buffered bytes; reads more while the head is incomplete.
  void ParseHead() {
    Feed();
    switch (parser_->state()) {
      case Http1RequestParser::State::kFailed:
        return WriteErrorAndClose(parser_->error_status(), StatusText(parser_->error_status()));
      case Http1RequestParser::State::kHead:
        return ReadMore([](Connection& c, beast::error_code ec) {
          // A client that half-closes in the middle of a head is answered.
          if (ec == net::error::eof && c.buffer_.size() > 0) return c.WriteErrorAndClose(400, "Bad Request");
          if (ec == beast::error::timeout || ec == net::error::eof || ec == ssl::error::stream_truncated ||
              ec == net::error::operation_aborted || ec == net::error::connection_reset) {
            return c.Close();
          }
          if (ec) return c.WriteErrorAndClose(400, "Bad Request");
          c.ParseHead();
        });
      default:
        return OnHead();
    }
  }

  void Feed() {
    auto data = buffer_.data();
    buffer_.consume(parser_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
  }

  template <typename Then>
  void ReadMore(Then then) {
    stream_.AsyncReadSome(buffer_,
                          [self = shared_from_this(), then](beast::error_code ec, size_t) { then(*self, ec); });
  }

  void OnHead() {
    stream_.ExpiresNever();
    std::optional<std::string> path = PathOfTarget(parser_->target());
    if (!path) return WriteErrorAndClose(400, "Bad Request");
    path_ = std::move(*path);
    if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
    if (parser_->expect_continue() && parser_->version() >= 11) {
      out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.AsyncWrite(out_, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ParseBody();
      });
      return;
    }
    ParseBody();
  }

  void ParseBody() {
    Feed();
    if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
    if (parser_->state() == Http1RequestParser::State::kFailed) {
      return WriteErrorAndClose(parser_->error_status(), StatusText(parser_->error_status()));
    }
    ReadMore([](Connection& c, beast::error_code ec) {
      if (ec) {
        // A broken body is still the handler's to see; the connection ends.
        c.parser_->AbortBody(Error{ec == net::error::eof || ec == ssl::error::stream_truncated
                                       ? std::string("unexpected EOF")
                                       : ErrorText(ec)});
        return c.Dispatch();
      }
      c.ParseBody();
    });
  }

  void Dispatch() {
    keep_alive_ = parser_->keep_alive();
    std::optional<Error> body_error = parser_->body_error();
    std::string body = body_error ? std::string() : std::move(parser_->body());
    auto request = std::make_shared<ServerRequest>(parser_->method(), std::move(path_), std::move(body), body_error);
    parser_.reset();
    // An HTTP/1.1 connection has one request at a time: its handler runs
    // right here, on the connection's strand, without a hand-off to another
    // thread and back.
    busy = true;
    ResponseBuffer w;
    bool ok = RunHandler(shared_, w, *request, remote_);
    busy = false;
    if (!ok) return Close();
    WriteResponse(request->Method() == "HEAD", w);
  }

  void WriteResponse(bool head, ResponseBuffer& w) {
    shared_.Served("HTTP/1.1", w.status());
    out_ = w.Http1(head, !keep_alive_);
    stream_.AsyncWrite(out_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->CloseLingering();
      // An idle connection keeps no buffers.
      std::string().swap(self->out_);
      if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
      self->ReadRequest(/*first=*/false);
    });
  }

  void WriteErrorAndClose(int status, std::string_view text) {
    shared_.Served("HTTP/1.1", status);
    out_ = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s",
                   status, text, status, text);
    stream_.AsyncWrite(out_, [self = shared_from_this()](beast::error_code) { self->CloseLingering(); });
  }

  // ---- closing ------------------------------------------------------------

  void Close() { stream_.Close(); }

  // Stops sending, then discards what the client still sends for a moment,
  // so that the answer is not lost to a connection reset.
  void CloseLingering() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    stream_.ExpiresAfter(kLingerOnClose, shared_from_this());
    Drain();
  }

  // Reads and drops raw bytes until the client is done or the linger ends.
  void Drain() {
    stream_.AsyncWaitReadable([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      char discard[4096];
      ssize_t n;
      do {
        n = ::recv(self->stream_.socket().native_handle(), discard, sizeof discard, 0);
      } while (n > 0);
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->Close();
      self->Drain();
    });
  }

  // ---- HTTP/2 -------------------------------------------------------------

  void StartH2() {
    H2Settings settings;
    settings.max_concurrent_streams = limits().h2_max_concurrent_streams;
    settings.max_header_bytes = limits().max_header_bytes;
    settings.max_body_bytes = limits().max_body_bytes;
    settings.stream_window_bytes = limits().h2_stream_window_bytes;
    settings.connection_window_bytes = limits().h2_connection_window_bytes;
    settings.max_buffered_body_bytes = limits().h2_max_buffered_body_bytes;
    settings.max_client_resets = limits().h2_max_client_resets;
    auto session = H2Session::Create(settings);
    if (!session) return Close();
    h2_ = std::move(*session);
    trimmable = true;
    // Bytes that arrived with the end of the handshake.
    if (buffer_.size() > 0 && !ReceiveH2()) return;
    FlushH2();
    MaybeReadH2();
  }

  // Feeds the buffered bytes to the session and starts the requests they
  // completed; false when the session is over (its last frames are flushed,
  // then the connection closes).
  bool ReceiveH2() {
    auto data = buffer_.data();
    Status s = h2_->Receive(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    if (!s) {
      closing_ = true;
      stream_.ExpiresAfter(kLingerOnClose, shared_from_this());
      FlushH2();
      return false;
    }
    // Streams reset meanwhile: their handlers, when not started, never run.
    for (auto& [id, call] : in_flight_) {
      if (!h2_->StreamOpen(id)) call->cancelled.store(true, std::memory_order_relaxed);
    }
    for (H2Request& r : h2_->TakeRequests()) queued_.push_back(std::move(r));
    StartQueued();
    return true;
  }

  // Reads on while the connection's requests in flight allow it
  // (back-pressure), with the header deadline while the client owes headers.
  void MaybeReadH2() {
    if (reading_ || stream_.closed() || closing_ || !queued_.empty() ||
        in_flight_.size() >= limits().max_requests_in_flight) {
      return;
    }
    if (h2_->AwaitingHeaders()) {
      if (!deadline_armed_) stream_.ExpiresAfter(limits().header_timeout, shared_from_this());
      deadline_armed_ = true;
    } else if (deadline_armed_) {
      stream_.ExpiresNever();
      deadline_armed_ = false;
    }
    reading_ = true;
    stream_.AsyncReadSome(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) return self->Close();
      self->MarkActive(NowNs());
      if (!self->ReceiveH2()) return;
      self->FlushH2();
      self->MaybeReadH2();
    });
  }

  void FlushH2() {
    if (writing_ || stream_.closed()) return;
    out_.clear();
    if (!h2_->Send(out_, 65536)) return Close();
    if (out_.empty()) {
      std::string().swap(out_);
      if (closing_ || !h2_->Alive()) Close();
      return;
    }
    writing_ = true;
    stream_.AsyncWrite(out_, [self = shared_from_this()](beast::error_code ec) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->FlushH2();
    });
  }

  // Flushes after the answers already queued on the strand have been added,
  // so that a burst of answers leaves in one write.
  void FlushH2Soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->FlushH2();
    });
  }

  // Hands queued requests to handlers, as many as may be in flight.
  void StartQueued() {
    size_t taken = 0;
    while (taken < queued_.size() && in_flight_.size() < limits().max_requests_in_flight) {
      H2Request r = std::move(queued_[taken++]);
      if (!h2_->StreamOpen(r.stream_id)) continue;  // reset before its handler started
      DispatchH2(std::move(r));
    }
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(taken));
    if (queued_.empty()) std::vector<H2Request>().swap(queued_);
    busy = !in_flight_.empty();
  }

  void DispatchH2(H2Request r) {
    std::optional<Error> body_error;
    if (r.too_large) body_error = Error{"http: request body too large"};
    int32_t id = r.stream_id;
    auto call =
        std::make_shared<H2Call>(std::move(r.method), std::move(r.path), std::move(r.body), std::move(body_error));
    in_flight_.emplace_back(id, call);
    net::post(ioc_, [self = shared_from_this(), call = std::move(call), id]() mutable {
      bool ran = !call->cancelled.load(std::memory_order_relaxed);
      bool ok = ran && RunHandler(self->shared_, call->response, call->request, self->remote_);
      net::post(self->stream_.get_executor(), [self, call = std::move(call), ok, ran, id] {
        auto it = std::find_if(self->in_flight_.begin(), self->in_flight_.end(),
                               [id](const auto& entry) { return entry.first == id; });
        if (it != self->in_flight_.end()) {
          *it = std::move(self->in_flight_.back());
          self->in_flight_.pop_back();
        }
        if (!self->stream_.closed() && ran && self->h2_->StreamOpen(id)) {
          ResponseBuffer& w = call->response;
          if (!ok) {
            self->h2_->Reset(id, kH2InternalError);
          } else if (self->h2_->Respond(id, call->request.Method() == "HEAD", w)) {
            self->shared_.Served("HTTP/2", w.status());
          }
        }
        if (self->stream_.closed()) return;
        self->StartQueued();
        self->FlushH2Soon();
        self->MaybeReadH2();
      });
    });
  }

  const ServerLimits& limits() const { return shared_.options.limits; }

  Shared& shared_;
  net::io_context& ioc_;
  TlsStream stream_;
  beast::flat_buffer buffer_;
  std::string out_;
  std::string remote_;
  std::string handshake_failure_;

  // HTTP/1.1 state of the request being read.
  std::optional<Http1RequestParser> parser_;
  std::string path_;
  bool keep_alive_ = true;

  // HTTP/2 state.
  std::unique_ptr<H2Session> h2_;
  // Complete, waiting for room in flight (a vector: an empty deque costs
  // memory on every connection).
  std::vector<H2Request> queued_;
  // Requests in a handler (or on the way to one) by stream. A vector: at most
  // max_requests_in_flight entries, no allocation per request once it has
  // grown, and a quiet connection gives it back.
  using InFlight = std::vector<std::pair<int32_t, std::shared_ptr<H2Call>>>;
  InFlight in_flight_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool reading_ = false;
  bool closing_ = false;  // the session is over; flushing its last frames
  bool deadline_armed_ = false;

  ConnectionRegistry::Handle handle_;
  bool registered_ = false;
};

}  // namespace

void StartConnection(tcp::socket socket, ssl::context& ctx, Shared& shared, net::io_context& ioc) {
  std::make_shared<Connection>(std::move(socket), ctx, shared, ioc)->Start();
}

}  // namespace zorvik::httpserver
