/*
 * Builds the settings for calling the Kubernetes API from inside a pod and sends requests with
 * them, turning each answer into a body or a KubeError. InClusterConfig derives the host URL and
 * file paths and reads the token once; Create then reads the CA file and builds the HTTP client
 * that Do uses. Do asks currentToken for the bearer token on each call, which re-reads the token
 * file once the cached copy is old enough. The cached token and its read time are the state that
 * changes between calls, and token_mu_ guards both. Answers outside 2xx go through
 * ErrorFromResponse, which prefers the server's own Status document and falls back to texts chosen
 * by HTTP code.
 */
#include "platform/kube/rest_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "platform/httpclient/client.h"
#include "platform/json/value.h"
#include "platform/log/log.h"

namespace zorvik::kube {
namespace {

// The result is a view into the caller's storage, so that storage must outlive it. Input of
// nothing but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // Adds a slash only where one is missing: "/a" and "/a/" both give "/a/token" for the name
  // "token". An empty dir leaves the name relative.
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string ReasonForCode(long code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      // Codes without a case of their own split here: 500 and 502 give "InternalError", while 302
      // or 418 gives "Unknown".
      return code >= 500 ? "InternalError" : "Unknown";
  }
}

// The text of an answer that carries no Status, after the usual client.
std::string GenericMessage(long code, std::string_view body) {
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 406:
      return "the server was unable to respond with a content type that the client supports";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the server has removed the requested resource";
    case 413:
      return "the server has rejected the request because it is too large";
    case 415:
      return "the server was unable to decode the body of the request";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default:
      break;
  }
  if (code >= 500) {
    // The body is cut before it is trimmed, so a huge error page is neither scanned nor copied
    // whole. An empty or blank body is reported as "unknown".
    std::string echo(TrimSpace(body.substr(0, 2 * kUntrustedMaxBytes)));
    if (echo.empty()) echo = "unknown";
    return Sprintf("an error on the server (%q) has prevented the request from succeeding", Untrusted(echo));
  }
  return Sprintf("the server responded with the status code %d but did not return more information", code);
}

// A Status's code: an integer literal (no fraction, no exponent) within 64
// bits, cut to int; any other number leaves *code as it is.
void StatusCode(const json::Value& v, int* code) {
  const std::string& lit = v.number_literal();
  const char* begin = lit.data();
  const char* end = begin + lit.size();
  int64_t i = 0;
  // from_chars stops at the first character that is no digit, so "4.5" or "4e2" leaves p short of
  // end and is refused although a number was parsed.
  if (auto [p, ec] = std::from_chars(begin, end, i); ec == std::errc() && p == end) {
    *code = static_cast<int>(i);
    return;
  }
  // Second try for literals above the signed range, such as 9223372036854775808, which fit only in
  // the unsigned type.
  uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(begin, end, u); ec == std::errc() && p == end) *code = static_cast<int>(u);
}

}  // namespace

Result<std::string> ReadTokenFile(const std::string& path) {
  Result<std::string> raw = ReadFile(path);
  if (!raw) return raw.error();
  // tok points into raw, which therefore has to stay alive until the copy is returned. Trimming
  // comes first so that the newline usually ending such a file is not refused as a control
  // character.
  std::string_view tok = TrimSpace(*raw);
  if (tok.empty()) return Errorf("read empty token from file %q", path);
  // A control character would split the Authorization header.
  for (char c : tok) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Errorf("invalid character in token from file %q", path);
  }
  return std::string(tok);
}

Result<RestConfig> InClusterConfig(const InClusterOptions& options) {
  if (options.service_host.empty() || options.service_port.empty()) {
    return Error{
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined"};
  }
  const std::string dir =
      options.service_account_dir.empty() ? std::string(kServiceAccountDir) : options.service_account_dir;

  RestConfig config;
  std::string_view h = options.service_host;
  // An IPv6 address is bracketed in a URL.
  bool ipv6 = h.find(':') != std::string_view::npos && h.front() != '[';
  config.host = Sprintf(ipv6 ? "https://[%s]:%s" : "https://%s:%s", h, options.service_port);
  config.no_proxy = options.no_proxy;
  config.bearer_token_file = JoinPath(dir, "token");
  config.ca_file = JoinPath(dir, "ca.crt");
  // Reading the token now makes a missing or malformed file fail here and not at the first
  // request. The CA file is only named here; Create reads it.
  Result<std::string> token = ReadTokenFile(config.bearer_token_file);
  if (!token) return token.error();
  config.bearer_token = std::move(*token);
  return config;
}

RESTClient::RESTClient(RestConfig config, std::unique_ptr<httpclient::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {
  // Taken from config_ because the parameter has been moved from. The token's age counts from
  // construction, not from when InClusterConfig read the file.
  token_ = config_.bearer_token;
  token_read_at_ = config_.clock->SteadyNow();
}

RESTClient::~RESTClient() = default;

Result<std::unique_ptr<RESTClient>> RESTClient::Create(const RestConfig& config) {
  Result<std::string> ca = ReadFile(config.ca_file);
  if (!ca) return Errorf("unable to load root certificates: %v", ca.error());
  httpclient::Options options;
  options.trust = httpclient::Trust::kOnly;
  options.extra_ca_pem = std::move(*ca);
  // The API server does not redirect these calls; following one could carry
  // the token elsewhere.
  options.max_redirects = 0;
  // Without bounds an API server that accepts and never answers would hold
  // start-up, or the reloader's thread, for good.
  options.connect_timeout = config.timeouts.connect;
  options.total_timeout = config.timeouts.call;
  options.stall_timeout = config.timeouts.stall;
  options.no_proxy = config.no_proxy;
  Result<std::unique_ptr<httpclient::Client>> client = httpclient::Client::Create(options);
  if (!client) return Errorf("unable to load root certificates from %s: %v", config.ca_file, client.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RESTClient>(new RESTClient(config, std::move(*client)));
}

// The lock is held across the file read, so concurrent callers wait and then find the fresh token
// instead of each reading the file. With a period of one minute, a call 59 seconds after the last
// read uses the cache and one at 60 seconds reads again.
std::string RESTClient::currentToken() {
  std::lock_guard lock(token_mu_);
  if (!config_.bearer_token_file.empty() &&
      config_.clock->SteadyNow() - token_read_at_ >= config_.token_refresh_period) {
    Result<std::string> fresh = ReadTokenFile(config_.bearer_token_file);
    if (fresh) {
      token_ = std::move(*fresh);
      // The time moves only after a successful read; moving it on failure would put off the retry
      // by a whole period.
      token_read_at_ = config_.clock->SteadyNow();
    } else if (token_.empty()) {
      // With no earlier token to fall back on, the result is empty and Do sends the request
      // without an Authorization header.
      return {};
    } else {
      // Keep the last good token; the next request tries the file again.
      LOG_ERROR("Unable to rotate token: %v", fresh.error());
    }
  }
  return token_;
}

KubeResult<std::string> RESTClient::Do(std::string_view method, std::string_view path, std::string_view body) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = config_.host + std::string(path);
  std::string token = currentToken();
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Accept", "application/json");
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
  }
  Result<httpclient::Response> resp = client_->Do(req);
  // The transport's text already names the method and URL: `Get "<url>": <cause>`.
  if (!resp) return KubeError(resp.error().message);
  // Redirects are not followed, so a 3xx answer arrives here and becomes an error like a 4xx or
  // 5xx.
  if (resp->status_code >= 200 && resp->status_code < 300) return std::move(resp->body);
  return ErrorFromResponse(resp->status_code, resp->body);
}

KubeError ErrorFromResponse(long status_code, std::string_view body) {
  Result<json::Value> doc = json::Parse(body);
  if (doc && doc->is_object()) {
    auto text = [&](std::string_view key) -> std::string {
      const json::Value* v = doc->Find(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    // A missing or non-text status reads as empty and so still counts as a failure; only an
    // explicit "Success" sends the answer to the generic texts.
    if (text("kind") == "Status" && text("status") != "Success") {
      std::string reason = text("reason");
      // The server's own words go into error texts and from there into log lines.
      std::string message = Sprintf("%s", Untrusted(text("message")));
      // The HTTP status is the default, and an integer code in the document replaces it: HTTP 500
      // with "code": 409 yields 409.
      int code = static_cast<int>(status_code);
      if (const json::Value* c = doc->Find("code"); c != nullptr && c->is_number()) StatusCode(*c, &code);
      // Uses the HTTP status, not the document's code, and passes no body, so a 5xx text says
      // "unknown" and does not quote the Status JSON.
      if (message.empty()) message = GenericMessage(status_code, "");
      return KubeError(std::move(message), std::move(reason), code);
    }
  }
  // Reached for bodies that are not JSON, not an object or not a failed Status. An HTML page with
  // 404 gives reason "NotFound" and the fixed text; with 502 it gives "InternalError" and a text
  // quoting the start of the page.
  return KubeError(GenericMessage(status_code, body), ReasonForCode(status_code), static_cast<int>(status_code));
}

}  // namespace zorvik::kube
