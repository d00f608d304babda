// One accepted connection: TLS (with the plain-HTTP check), timers and
// closing; the protocol work is the HTTP/1.1 parser's and the HTTP/2
// session's. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "platform/httpserver/server.h"

namespace zorvik::httpserver {

// What every connection of one server shares. Lives as long as the server.
struct Shared {
  ServerOptions options;
  tls::KeyPairPtr static_certificate;
  int ssl_ex_index = -1;

  // A diagnostic line for the error log.
  void Report(const std::string& line) const;
  void Served(std::string_view protocol, int status) const {
    if (options.observer) options.observer->RequestServed(protocol, status);
  }
};

// Writes a diagnostic line to standard error at once.
void ReportToStderr(const std::string& line);

// System error texts as usually shown: lower case first letter.
std::string ErrorText(const boost::system::error_code& ec);

// Starts serving an accepted socket; the connection keeps itself alive
// through its pending operations.
void StartConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, const Shared& shared,
                     boost::asio::io_context& ioc);

}  // namespace zorvik::httpserver
