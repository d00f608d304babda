// HTTPS client over libcurl (OpenSSL backend), for the providers' documents
// and the Kubernetes API.
//
//   auto c = httpclient::Client::Create({.trust = Trust::kSystemPlusExtra, .extra_ca_pem = pem});
//   Result<Response> r = (*c)->Do({.method = "GET", .url = u, .headers = {{"Accept", "application/json"}}});
//
// Every client requires TLS 1.2 or later. Transport failures are errors,
// worded like `Get "https://host/x": <cause>`; any HTTP status is a Response.
// Every call is bounded (connect, whole call, body size), so a peer that
// accepts and then stalls or streams without end costs one failed call.
// Clients are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zorvik::httpclient {

class CertPool;

// The bounds of outbound calls, in one place. A connection, TLS handshake
// included, must be up within kConnectTimeout and a whole call done within
// kCallTimeout. A transfer that moves no byte for kStallTimeout has stalled
// (a call must not sit on a dead peer until its deadline). No answer that
// this service reads (a discovery document, a key set, one API object) comes
// near kMaxResponseBytes; a larger body fails the call.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kCallTimeout{30000};
inline constexpr std::chrono::seconds kStallTimeout{10};
inline constexpr size_t kMaxResponseBytes = size_t{4} << 20;

enum class Trust {
  kSystem,           // the system's trusted roots
  kSystemPlusExtra,  // the system's roots plus the certificates of extra_ca_pem
  kOnly,             // only the certificates of extra_ca_pem
};

struct Options {
  Trust trust = Trust::kSystem;
  std::string extra_ca_pem;  // one or more PEM certificates
  int max_redirects = 10;    // 0: redirects are not followed
  std::chrono::milliseconds connect_timeout{kConnectTimeout};
  std::chrono::milliseconds total_timeout{kCallTimeout};  // 0: none
  // A transfer that moves no byte for this long fails; 0: no such bound.
  std::chrono::seconds stall_timeout{0};
  // A larger response body fails the call; 0: no limit.
  size_t max_response_bytes = kMaxResponseBytes;
  // When set, exactly this pool is trusted and `trust`/`extra_ca_pem` are
  // ignored (a pool from CertPool::System() keeps the system's roots).
  std::shared_ptr<const CertPool> root_cas;
  // Honour http_proxy/https_proxy, with `no_proxy` naming the hosts reached
  // directly; off: always connect directly. Loopback addresses are never
  // proxied.
  bool proxy_from_environment = true;
  // A no_proxy list (comma-separated hosts, domains and networks; "*": no
  // host is proxied), as start-up read it from the environment.
  std::string no_proxy;
  // Plain http:// URLs (and redirects to them) are refused unless set.
  bool allow_http = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when method is POST/PUT)
};

struct Response {
  long status_code = 0;
  std::string reason;  // reason phrase as received, e.g. "Not Found"
  std::string status;  // "404 Not Found"
  std::string body;
};

// Checks that a text is an absolute URL that a request can be built for;
// the error reads like `parse "::x": <cause>`.
Status CheckURL(std::string_view url);

class Client {
 public:
  virtual ~Client() = default;
  // Fails when the options cannot be applied (e.g. extra_ca_pem holds no certificate).
  static Result<std::unique_ptr<Client>> Create(const Options& options);
  virtual Result<Response> Do(const Request& request) = 0;
};

}  // namespace zorvik::httpclient
