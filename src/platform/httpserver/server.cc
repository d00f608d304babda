// Connections run on an Asio strand each; handlers are posted to the
// io_context so that many requests of one connection (HTTP/2 streams) use
// every core, and their responses are posted back to the connection's strand.
// Request bodies are read whole before the handler runs, so handlers never
// block on a client.
#include "platform/httpserver/server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // Boost 1.74 Asio needs it first under C++20.
#include <vector>

#include "base/format.h"
#include "platform/httpserver/response.h"
#include "platform/tls/keypair_internal.h"

namespace zorvik::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
// How long a closing connection waits for the client to stop sending, so that
// the kernel does not reset the connection before the answer arrives.
constexpr auto kLingerOnClose = std::chrono::seconds(1);

void ReportToStderr(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// What every connection of one server shares. Lives as long as the server.
struct Shared {
  ServerOptions options;
  tls::KeyPairPtr static_certificate;
  int ssl_ex_index = -1;

  void Report(const std::string& line) const {
    if (options.error_log) {
      options.error_log(line);
    } else {
      ReportToStderr(line);
    }
  }
  void Served(std::string_view protocol, int status) const {
    if (options.observer) options.observer->RequestServed(protocol, status);
  }
};

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), ep.port());
  return Sprintf("%s:%d", a.to_string(), ep.port());
}

// System error texts as usually shown: lower case first letter.
std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a request target (origin or absolute form), without
// its query; nullopt when the target is malformed.
std::optional<std::string> PathOfTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("://") + 3;
    size_t path_start = target.find_first_of("/?#", scheme_end);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (!target.starts_with("/")) return std::nullopt;
  }
  if (!target.starts_with("/")) return std::nullopt;
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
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

// Keeps only what the server needs of a request: Beast's own field container
// caps a single header value at 64 KiB and throws beyond it.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_body) : max_body_(max_body) {}

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  bool expect_continue() const { return expect_continue_; }
  bool body_too_large() const { return body_too_large_; }
  std::string& body() { return body_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expect_continue_ = true;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override { return Append(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    return Append(data, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Append(beast::string_view data, beast::error_code& ec) {
    if (body_.size() + data.size() > max_body_) {
      body_too_large_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
  }

  const size_t max_body_;
  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expect_continue_ = false;
  bool body_too_large_ = false;
  std::string body_;
};

// ---------------------------------------------------------------------------
// TLS callbacks.

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list first: h2 wins whenever the client offers it.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof(kProtocols) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Chooses the certificate once the client hello (and its server name) is
// known. The hook only copies a reference; installing it takes references.
int ChooseCertificate(SSL* ssl, int* alert, void* arg) {
  const Shared& shared = *static_cast<const Shared*>(arg);
  auto* failure = static_cast<std::string*>(SSL_get_ex_data(ssl, shared.ssl_ex_index));
  auto fail = [&](std::string message) {
    if (failure) *failure = std::move(message);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  };
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && *name != '\0' && shared.options.certificate_hook) {
    Result<tls::KeyPairPtr> chosen = shared.options.certificate_hook(tls::ClientHelloInfo{name});
    if (!chosen) return fail(chosen.error().message);
    if (*chosen) {
      if (!(*chosen)->InstallOn(ssl)) return fail("tls: unable to use the certificate");
      return SSL_TLSEXT_ERR_OK;
    }
  }
  if (!shared.static_certificate) return fail("tls: no certificates configured");
  return SSL_TLSEXT_ERR_OK;
}

// ---------------------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& ctx, const Shared& shared, net::io_context& ioc)
      : shared_(shared), ioc_(ioc), stream_(beast::tcp_stream(std::move(socket)), ctx) {
    if (shared_.options.observer) shared_.options.observer->ConnectionOpened();
  }

  ~Connection() {
    if (h2_) nghttp2_session_del(h2_);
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
    parser_.emplace(shared_.options.max_body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(shared_.options.max_header_bytes));
    // Enforced by the parser itself, so that the handler sees the error.
    // (boost::none would disable the limit, but Beast 1.74 compares it
    // wrongly.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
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
    ReadHeader();
  }

  void ReadHeader() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return WriteErrorAndClose(431, "Request Header Fields Too Large");
    if (ec == beast::error::timeout || ec == net::error::eof || ec == ssl::error::stream_truncated ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == bhttp::error::end_of_stream) {
      return Close();
    }
    if (ec) return WriteErrorAndClose(400, "Bad Request");
    beast::get_lowest_layer(stream_).expires_never();

    std::optional<std::string> path = PathOfTarget(parser_->target());
    if (!path) return WriteErrorAndClose(400, "Bad Request");
    method_ = parser_->method();
    path_ = std::move(*path);
    keep_alive_ = parser_->keep_alive();
    body_error_.reset();

    if (parser_->is_done()) return Dispatch();
    if (auto length = parser_->content_length(); length && *length > shared_.options.max_body_bytes) {
      return TooLarge();
    }
    if (parser_->expect_continue() && parser_->version() >= 11) {
      out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->parser_->body_too_large()) return self->TooLarge();
      if (ec) {
        // A broken body is still the handler's to see; the connection ends.
        self->keep_alive_ = false;
        self->body_error_ =
            Error{ec == net::error::eof || ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated
                      ? std::string("unexpected EOF")
                      : ErrorText(ec)};
        return self->Dispatch();
      }
      if (self->parser_->is_done()) return self->Dispatch();
      self->ReadBody();
    });
  }

  void TooLarge() {
    // The rest of the body stays unread, so the connection cannot go on.
    keep_alive_ = false;
    body_error_ = Error{"http: request body too large"};
    Dispatch();
  }

  void Dispatch() {
    std::string body = body_error_ ? std::string() : std::move(parser_->body());
    auto request = std::make_shared<ServerRequest>(std::move(method_), std::move(path_), std::move(body), body_error_);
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

  struct H2Stream {
    int32_t id = 0;
    std::string method;
    std::string path;
    std::string body;
    size_t header_bytes = 0;
    bool too_large = false;
    bool dispatched = false;
    // Response body being sent.
    std::string response_body;
    size_t response_offset = 0;
  };

  static Connection& From(void* user_data) { return *static_cast<Connection*>(user_data); }

  void StartH2() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::OnH2Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::OnStreamClose);
    int rv = nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Close();
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(shared_.options.max_header_bytes)},
    };
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Bytes that arrived with the end of the handshake.
    if (buffer_.size() > 0) {
      auto data = buffer_.data();
      ssize_t n = nghttp2_session_mem_recv(h2_, static_cast<const uint8_t*>(data.data()), data.size());
      if (n < 0) return Close();
      buffer_.consume(buffer_.size());
    }
    FlushH2();
    ReadH2();
  }

  void ReadH2() {
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      auto data = self->buffer_.data();
      ssize_t rv = nghttp2_session_mem_recv(self->h2_, static_cast<const uint8_t*>(data.data()), data.size());
      self->buffer_.consume(self->buffer_.size());
      if (rv < 0) return self->Close();
      self->FlushH2();
      if (self->closed_) return;
      self->ReadH2();
    });
  }

  void FlushH2() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < 65536) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) Close();
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->FlushH2();
    });
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<H2Stream>();
    stream->id = frame->hd.stream_id;
    From(user_data).h2_streams_[stream->id] = stream;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    return 0;
  }

  static int OnH2Header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr || stream->dispatched) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > From(user_data).shared_.options.max_header_bytes) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") stream->method = v;
    if (n == ":path") stream->path = v;
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (stream == nullptr || stream->dispatched) return 0;
    Connection& c = From(user_data);
    if (stream->body.size() + len > c.shared_.options.max_body_bytes) {
      stream->too_large = true;
      stream->body.clear();
      c.DispatchH2(*stream);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr || stream->dispatched) return 0;
    From(user_data).DispatchH2(*stream);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    // The answer to an oversized body is complete; tell the client to stop
    // sending the rest.
    auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream != nullptr && stream->too_large &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    From(user_data).h2_streams_.erase(stream_id);
    return 0;
  }

  void DispatchH2(H2Stream& stream) {
    stream.dispatched = true;
    std::optional<std::string> path = PathOfTarget(stream.path);
    if (!path || stream.method.empty()) {
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    std::optional<Error> body_error;
    if (stream.too_large) body_error = Error{"http: request body too large"};
    auto request =
        std::make_shared<ServerRequest>(stream.method, std::move(*path), std::move(stream.body), std::move(body_error));
    std::weak_ptr<H2Stream> weak = h2_streams_[stream.id];
    net::post(ioc_, [self = shared_from_this(), request, weak] {
      auto w = std::make_shared<ResponseBuffer>();
      bool ok = RunHandler(self->shared_, *w, *request, self->remote_);
      net::post(self->stream_.get_executor(), [self, request, w, ok, weak] {
        std::shared_ptr<H2Stream> stream = weak.lock();
        if (!stream || self->closed_) return;  // reset by the client meanwhile
        if (!ok) {
          nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        } else {
          self->SubmitH2Response(*stream, request->Method() == "HEAD", *w);
        }
        self->FlushH2();
      });
    });
  }

  static ssize_t ReadResponseBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                  nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, stream->response_body.size() - stream->response_offset);
    std::memcpy(buf, stream->response_body.data() + stream->response_offset, n);
    stream->response_offset += n;
    if (stream->response_offset == stream->response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void SubmitH2Response(H2Stream& stream, bool head, ResponseBuffer& w) {
    std::vector<std::pair<std::string, std::string>> headers = w.FinalHeaders(head, /*http1=*/false);
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    for (auto& [name, value] : headers) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    stream.response_body = head ? std::string() : w.TakeBody();
    stream.response_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Connection::ReadResponseBody;
    int rv = nghttp2_submit_response(h2_, stream.id, nva.data(), nva.size(),
                                     stream.response_body.empty() ? nullptr : &provider);
    if (rv != 0) {
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    shared_.Served("HTTP/2", w.status());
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
  std::optional<RequestParser> parser_;
  std::string method_;
  std::string path_;
  bool keep_alive_ = true;
  std::optional<Error> body_error_;

  // HTTP/2 state.
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> h2_streams_;
  bool writing_ = false;
};

bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *port = value;
  return true;
}

}  // namespace

struct Server::Impl {
  Shared shared;
  ssl::context ssl_ctx{ssl::context::tls_server};
  unsigned threads = 2;
  std::mutex mu;
  bool listening = false;
  std::atomic<int> port{0};
  // Declared last: destroyed first, with every pending operation that still
  // holds a connection.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      std::make_shared<Connection>(std::move(socket), ssl_ctx, shared, ioc)->Start();
      Accept();
    });
  }
};

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->shared.static_certificate = options.static_certificate;
  if (!options.router) options.router = DefaultRouterPtr();
  impl->threads = options.threads != 0 ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  impl->shared.options = std::move(options);
  static const int ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  impl->shared.ssl_ex_index = ex_index;

  SSL_CTX* ctx = impl->ssl_ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Error{"tls: unable to set the lowest version"};
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Forward secrecy and AEAD only: ECDHE with AES-GCM or ChaCha20-Poly1305
  // over TLS 1.2 (RSA and ECDSA certificates), the standard TLS 1.3 suites,
  // and elliptic-curve groups (the finite-field ones cost far more per
  // handshake).
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Error{"tls: unable to set the key exchange groups"};
  // Idle connections keep no TLS buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, &ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, &impl->shared);
  if (impl->shared.static_certificate && !impl->shared.static_certificate->InstallOn(ctx)) {
    return Error{"tls: unable to use the static certificate"};
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return OkStatus();
  const std::string& address = impl_->shared.options.listen_address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (!ParsePort(std::string_view(address).substr(colon + 1), &port)) {
    return Errorf("listen tcp %s: unknown port", address);
  }
  if (port > 65535) return Errorf("listen tcp %s: address out of range", address);

  beast::error_code ec;
  net::ip::address ip = host.empty() ? net::ip::address(net::ip::address_v6::any()) : net::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp %s: no such host", address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Errorf("listen tcp %s: socket: %s", address, ErrorText(ec));
  // One socket for IPv6 and IPv4 when listening on every interface.
  if (ip.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return Errorf("listen tcp %s: bind: %s", address, ErrorText(ec));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Errorf("listen tcp %s: listen: %s", address, ErrorText(ec));
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->listening = true;
  return OkStatus();
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listening) return Error{"http: Server not listening"};
  }
  net::post(impl_->ioc, [this] { impl_->Accept(); });
  auto work = net::make_work_guard(impl_->ioc);
  auto run = [this] {
    while (true) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        ReportToStderr(Sprintf("http: %s", e.what()));
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < impl_->threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  return Error{"http: Server closed"};
}

Status Server::ListenAndServe() {
  if (Status s = Listen(); !s) return s;
  return Serve();
}

int Server::Port() const { return impl_->port; }

void Server::Shutdown() {
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_retry.cancel();
  });
  impl_->ioc.stop();
}

}  // namespace zorvik::http
