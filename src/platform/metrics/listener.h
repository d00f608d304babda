// A small plain-HTTP listener that serves the metrics text, apart from the
// service's own endpoints.
//
//   auto address = metrics::ParseListenAddress(":9090");
//   auto listener = metrics::Listener::Start(*address, [&] { return registry.Expose(); });
//   if (!listener) ...;   // "listen tcp :9090: bind: address already in use"
//
// GET (and HEAD) of /metrics answers 200 with the text; other paths 404,
// other methods 405. One thread serves every connection; an idle or slow
// connection is closed after 30 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvik::metrics {

struct ListenAddress {
  std::string host;  // empty: every interface; IPv6 without brackets
  uint16_t port = 0;
};

// "host:port" or ":port": host an IPv4 address, an IPv6 address in brackets
// or a DNS name; port a decimal number 0 to 65535 (0 picks a free port).
// Fails with "want host:port or :port".
Result<ListenAddress> ParseListenAddress(std::string_view text);

class Listener {
 public:
  // Resolves the host, binds, listens, and serves on a thread of its own.
  static Result<std::unique_ptr<Listener>> Start(const ListenAddress& address, std::function<std::string()> expose);
  // Stops serving and joins the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as "host:port" ("[::]:9090" for every interface).
  std::string BoundAddress() const;

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::metrics
