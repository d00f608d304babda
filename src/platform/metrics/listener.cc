/*
 * Serves the text returned by a callback over HTTP at /metrics, using one background thread per
 * listener. Start binds on the caller's thread, so address errors come back as a result, and only
 * then launches the thread that runs the event loop. Accepted connections become Sessions, which
 * alternate between reading a request and writing its answer until an error, a timeout or a
 * request without keep-alive ends them. The callback runs on the loop's thread, so it must
 * tolerate running beside the rest of the program, and a slow one delays every connection.
 */
#include "platform/metrics/listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>  // Boost 1.74 Asio needs it first under C++20.

#include "base/format.h"

namespace zorvik::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kIdleTimeout{30};
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

Error Want() { return Error{"want host:port or :port"}; }

// Owned only by its pending handlers: each captures a shared_ptr, so a Session is freed once Close
// has run and no further operation is started.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::function<std::string()>& expose)
      : stream_(std::move(socket)), expose_(expose) {}

  void Read() {
    // A parser handles a single message, so each request gets a new one; buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(8192);
    // Scrapes carry no body; a small one is read and ignored.
    parser_->body_limit(8192);
    // One deadline for the whole read, including the idle wait on a kept-alive connection; bytes
    // trickling in do not extend it.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Answer(self->parser_->release());
    });
  }

 private:
  void Answer(http::request<http::string_body> req) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    std::string_view target(req.target().data(), req.target().size());
    // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res->result(http::status::method_not_allowed);
      res->set(http::field::allow, "GET, HEAD");
    } else if (path != "/metrics") {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "404 page not found\n";
    } else {
      res->result(http::status::ok);
      res->set(http::field::content_type, kContentType);
      res->body() = expose_();
    }
    // Must precede the clearing below: Content-Length is taken from the full body, so HEAD reports
    // the size GET would send.
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->Close();
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Refers to Impl::expose, which outlives every call because ~Listener joins the thread before
  // freeing Impl.
  const std::function<std::string()>& expose_;
};

}  // namespace

// Splits at the last colon: "[::1]:9090" gives host "::1" and port 9090, while "::1:9090" is
// refused for its unbracketed colons. An empty host and port 0 are both accepted.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Want();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return Want();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return Want();
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Want();
    host = host.substr(1, host.size() - 2);
    beast::error_code bad;
    asio::ip::make_address_v6(std::string(host), bad);
    if (bad) return Want();
  } else if (host.find_first_of(":[] \t/") != std::string_view::npos) {
    return Want();
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(value)};
}

struct Listener::Impl {
  // Declared first and so destroyed last: the acceptor needs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::function<std::string()> expose;
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), expose)->Read();
      Accept();
    });
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<Listener>> Listener::Start(const ListenAddress& address, std::function<std::string()> expose) {
  const std::string shown = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  auto impl = std::make_unique<Impl>();
  impl->expose = std::move(expose);
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (address.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), address.port);
  } else {
    tcp::resolver resolver(impl->io);
    auto results = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
    if (ec) return Errorf("listen tcp %s: lookup %s: %s", shown, address.host, ec.message());
    endpoint = results.begin()->endpoint();
  }
  // Returns the name of the failed step, with the reason in ec, or "" on success.
  auto open = [&](const tcp::endpoint& ep) {
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return "socket";
    // Lets the IPv6 wildcard socket take IPv4 connections too; it has to be set before bind.
    if (ep.protocol() == tcp::v6() && address.host.empty()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    impl->acceptor.bind(ep, ec);
    if (ec) return "bind";
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen";
    return "";
  };
  std::string step = open(endpoint);
  if (!step.empty() && step == "socket" && address.host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), address.port);
    step = open(endpoint);
  }
  if (!step.empty()) return Errorf("listen tcp %s: %s: %s", shown, step, ec.message());
  // Queued before the thread starts, since run() returns at once when it has no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

// Asks the socket, so port 0 shows up as the port the system chose.
std::string Listener::BoundAddress() const {
  beast::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace zorvik::metrics
