// Connections run on an Asio strand each; handlers are posted to the
// io_context so that many requests of one connection (HTTP/2 streams) use
// every core, and their responses are posted back to the connection's strand.
// Request bodies are read whole before the handler runs, so handlers never
// block on a client.
#include "platform/httpserver/connection.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "platform/httpserver/h2_session.h"
#include "platform/httpserver/http1_parser.h"
#include "platform/httpserver/response.h"
#include "platform/httpserver/target.h"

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& ctx, const Shared& shared, net::io_context& ioc)
      : shared_(shared), ioc_(ioc), stream_(beast::tcp_stream(std::move(socket)), ctx) {
    if (shared_.options.observer) shared_.options.observer->ConnectionOpened();
  }

  ~Connection() {
    if (shared_.options.observer) shared_.options.observer->ConnectionClosed();
  }

  void Start() {
    boost::system::error_code ec;
    tcp::endpoint ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ec);
    SSL_set_ex_data(stream_.native_handle(), shared_.ssl_ex_index, &handshake_failure_);

    // The first bytes tell a TLS client from one that speaks plain HTTP.
    beast::get_lowest_layer(stream_).expires_after(shared_.options.header_timeout);
    beast::get_lowest_layer(stream_).async_read_some(buffer_.prepare(4096),
                                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                                       self->buffer_.commit(n);
                                                       self->OnFirstBytes(ec);
                                                     });
  }

 private:
  // ---- TLS handshake ------------------------------------------------------

  void OnFirstBytes(beast::error_code ec) {
    if (buffer_.size() == 0) return HandshakeFailed(ec ? ec : beast::error_code(net::error::eof));
    const auto* first = static_cast<const unsigned char*>(buffer_.data().data());
    if (*first != kTlsHandshakeRecord) {
      out_.assign(kPlainHttpAnswer);
      net::async_write(beast::get_lowest_layer(stream_), net::buffer(out_),
                       [self = shared_from_this()](beast::error_code, size_t) { self->CloseLingering(); });
      return;
    }
    stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                            [self = shared_from_this()](beast::error_code ec, size_t used) {
                              self->buffer_.consume(used);
                              self->OnHandshake(ec);
                            });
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
      beast::get_lowest_layer(stream_).expires_never();
      return StartH2();
    }
    // The first request's headers are due one header timeout after the
    // handshake.
    ReadRequest(/*first=*/true);
  }

  // ---- HTTP/1.1 -----------------------------------------------------------

  void ReadRequest(bool first) {
    parser_.emplace(shared_.options.max_header_bytes, shared_.options.max_body_bytes);
    if (first) return StartHeaderTimer();
    beast::get_lowest_layer(stream_).expires_never();
    if (buffer_.size() > 0) return StartHeaderTimer();
    // An idle kept-alive connection has no time limit; the header timeout
    // starts with the next request's first bytes.
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->Close();
      self->StartHeaderTimer();
    });
  }

  void StartHeaderTimer() {
    beast::get_lowest_layer(stream_).expires_after(shared_.options.header_timeout);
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
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this(), then](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      then(*self, ec);
    });
  }

  void OnHead() {
    beast::get_lowest_layer(stream_).expires_never();
    std::optional<std::string> path = PathOfTarget(parser_->target());
    if (!path) return WriteErrorAndClose(400, "Bad Request");
    path_ = std::move(*path);
    if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
    if (parser_->expect_continue() && parser_->version() >= 11) {
      out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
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
    net::post(ioc_, [self = shared_from_this(), request] {
      auto w = std::make_shared<ResponseBuffer>();
      bool ok = RunHandler(self->shared_, *w, *request, self->remote_);
      net::post(self->stream_.get_executor(), [self, request, w, ok] {
        if (!ok) return self->Close();
        self->WriteResponse(request->Method() == "HEAD", *w);
      });
    });
  }

  void WriteResponse(bool head, ResponseBuffer& w) {
    shared_.Served("HTTP/1.1", w.status());
    out_ = w.Http1(head, !keep_alive_);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->CloseLingering();
      self->ReadRequest(/*first=*/false);
    });
  }

  void WriteErrorAndClose(int status, std::string_view text) {
    shared_.Served("HTTP/1.1", status);
    out_ = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s",
                   status, text, status, text);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code, size_t) { self->CloseLingering(); });
  }

  // ---- closing ------------------------------------------------------------

  void Close() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  // Stops sending, then discards what the client still sends for a moment,
  // so that the answer is not lost to a connection reset.
  void CloseLingering() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kLingerOnClose);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    beast::get_lowest_layer(stream_).async_read_some(buffer_.prepare(16384),
                                                     [self = shared_from_this()](beast::error_code ec, size_t) {
                                                       if (ec) return self->Close();
                                                       self->Drain();
                                                     });
  }

  // ---- HTTP/2 -------------------------------------------------------------

  void StartH2() {
    H2Settings settings;
    settings.max_header_bytes = shared_.options.max_header_bytes;
    settings.max_body_bytes = shared_.options.max_body_bytes;
    auto session = H2Session::Create(settings);
    if (!session) return Close();
    h2_ = std::move(*session);
    // Bytes that arrived with the end of the handshake.
    if (buffer_.size() > 0 && !ReceiveH2()) return;
    FlushH2();
    ReadH2();
  }

  // Feeds the buffered bytes to the session and starts the requests they
  // completed; false when the connection closed.
  bool ReceiveH2() {
    auto data = buffer_.data();
    Status s = h2_->Receive(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    if (!s) {
      Close();
      return false;
    }
    for (H2Request& r : h2_->TakeRequests()) DispatchH2(std::move(r));
    return true;
  }

  void ReadH2() {
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      if (!self->ReceiveH2()) return;
      self->FlushH2();
      if (self->closed_) return;
      self->ReadH2();
    });
  }

  void FlushH2() {
    if (writing_ || closed_) return;
    out_.clear();
    if (!h2_->Send(out_, 65536)) return Close();
    if (out_.empty()) {
      if (!h2_->Alive()) Close();
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->FlushH2();
    });
  }

  void DispatchH2(H2Request r) {
    std::optional<Error> body_error;
    if (r.too_large) body_error = Error{"http: request body too large"};
    int32_t id = r.stream_id;
    auto request = std::make_shared<ServerRequest>(std::move(r.method), std::move(r.path), std::move(r.body),
                                                   std::move(body_error));
    net::post(ioc_, [self = shared_from_this(), request, id] {
      auto w = std::make_shared<ResponseBuffer>();
      bool ok = RunHandler(self->shared_, *w, *request, self->remote_);
      net::post(self->stream_.get_executor(), [self, request, w, ok, id] {
        if (self->closed_ || !self->h2_->StreamOpen(id)) return;  // reset by the client meanwhile
        if (!ok) {
          self->h2_->Reset(id, kH2InternalError);
        } else if (self->h2_->Respond(id, request->Method() == "HEAD", *w)) {
          self->shared_.Served("HTTP/2", w->status());
        }
        self->FlushH2();
      });
    });
  }

  const Shared& shared_;
  net::io_context& ioc_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::string out_;
  std::string remote_;
  std::string handshake_failure_;
  bool closed_ = false;

  // HTTP/1.1 state of the request being read.
  std::optional<Http1RequestParser> parser_;
  std::string path_;
  bool keep_alive_ = true;

  // HTTP/2 state.
  std::unique_ptr<H2Session> h2_;
  bool writing_ = false;
};

}  // namespace

void StartConnection(tcp::socket socket, ssl::context& ctx, const Shared& shared, net::io_context& ioc) {
  std::make_shared<Connection>(std::move(socket), ctx, shared, ioc)->Start();
}

}  // namespace zorvik::httpserver
