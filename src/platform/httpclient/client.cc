/*
 * Performs HTTP requests through libcurl, with a configurable set of trusted roots. Client::Create
 * settles which roots count and hands them to a CurlClient, which keeps them unchanged for its
 * lifetime. Each Do call sets up a new curl handle and a Transfer on its own stack; curl's
 * callbacks fill that Transfer with body and status line while the request runs, and Do then turns
 * it into a Response or an error. An HTTP error status such as 404 is still a Response, so callers
 * must check status_code.
 */
#include "platform/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/handle.h"
#include "base/http_status.h"
#include "platform/httpclient/cert_pool.h"
#include "platform/tls/pem.h"

namespace zorvik::httpclient {
namespace internal {

// Runs before other curl calls in CheckURL, Create and Do. The once_flag keeps threads that arrive
// together from initializing curl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace internal
namespace {

using internal::GlobalInit;
using tls::Certificate;

using UniqueCurl = Handle<CURL, curl_easy_cleanup>;
using UniqueCurlSlist = Handle<curl_slist, curl_slist_free_all>;
using UniqueCurlUrl = Handle<CURLU, curl_url_cleanup>;

// "Get", "Post", "Put": how request errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

struct Transfer {
  std::string body;
  long code = 0;
  std::string reason;
  size_t max_body = 0;  // 0: no limit
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Subtracting cannot wrap, since the body never grows past max_body. With a limit of 10 and 8
  // bytes held, a chunk of 2 still fits and one of 3 is refused.
  if (t->max_body != 0 && n > t->max_body - t->body.size()) {
    // Returning short makes curl abort the transfer with a write error.
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Keeps the status line of the latest response, so that after redirects and
// interim (1xx) answers the final response's reason phrase remains.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Curl passes header lines one at a time, and a status line starts a new response. "HTTP/1.1 404
  // Not Found" gives code 404 and reason "Not Found"; a line without a phrase leaves the reason
  // empty.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t sp = line.find(' ');
    t->code = 0;
    t->reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t i = 0;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
        t->code = t->code * 10 + (rest[i] - '0');
        ++i;
      }
      if (i < rest.size() && rest[i] == ' ') t->reason = std::string(rest.substr(i + 1));
    }
  }
  return size * count;
}

// Adds the extra roots to the store that curl filled with the system's.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* certs = static_cast<const std::vector<Certificate>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const Certificate& c : *certs) {
    // The store takes its own reference, so the client's certificates stay valid for later
    // transfers. An error here makes curl give up the connection.
    if (X509_STORE_add_cert(store, c.native()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

std::string ToPEM(const std::vector<Certificate>& certs) {
  std::string out;
  for (const Certificate& c : certs) {
    // The first call only measures the DER form, the second writes it. That call moves p past the
    // written bytes, so p has to be separate from the buffer's own pointer.
    const int size = i2d_X509(c.native(), nullptr);
    if (size <= 0) continue;
    std::string der(static_cast<size_t>(size), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(c.native(), &p) != size) continue;
    out += tls::EncodePem(tls::PemBlock{.type = "CERTIFICATE", .bytes = std::move(der), .headers = {}});
  }
  return out;
}

class CurlClient final : public Client {
 public:
  CurlClient(const Options& options, bool system_roots, std::vector<Certificate> extra)
      : options_(options), system_roots_(system_roots), extra_(std::move(extra)) {
    if (!system_roots_) only_pem_ = ToPEM(extra_);
    if (options_.proxy_from_environment) {
      no_proxy_ = options_.no_proxy;
      if (no_proxy_ != "*") {
        if (!no_proxy_.empty()) no_proxy_ += ",";
        no_proxy_ += "localhost,127.0.0.0/8,::1";
      }
    }
  }

  Result<Response> Do(const Request& request) override {
    GlobalInit();
    const std::string op = MethodWord(request.method);
    UniqueCurl easy(curl_easy_init());
    if (!easy) return Errorf("%s %q: cannot create a transfer", op, Untrusted(request.url));
    CURL* c = easy.get();
    Transfer t;
    t.max_body = options_.max_response_bytes;
    // Starts out empty so that, after a failure, an empty buffer means curl left no details and
    // the generic text for the code is used.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    UniqueCurlSlist headers;
    for (const auto& [name, value] : request.headers) {
      // Curl reads "Name:" with no value as an order to drop that header; "Name;" sends it with an
      // empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return Errorf("%s %q: cannot build the request headers", op, Untrusted(request.url));
      // Append returns the head of the list, usually the pointer already held. Without the
      // release, reset would free the list just extended.
      headers.release();
      headers.reset(next);
    }
    const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (sends_body) {
      // Turns off the "Expect: 100-continue" that curl may add to larger bodies, which costs a
      // wait for the server's go-ahead. The request works without this, so a failed append is
      // ignored.
      curl_slist* next = curl_slist_append(headers.get(), "Expect:");
      if (next) {
        headers.release();
        headers.reset(next);
      }
    }

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
    // Redirect targets obey the same limit, so an https request cannot be led on to plain http
    // unless allow_http is set.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
    if (options_.max_redirects > 0) {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    if (options_.stall_timeout.count() > 0) {
      // Below one byte a second for the whole period counts as stalled.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The store is extended per transfer below; a cached one would carry the
    // extra roots over to other transfers.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (system_roots_) {
      if (!extra_.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_);
      }
    } else {
      // Clears curl's built-in CA locations, so that the certificates in the blob are the only
      // roots.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_blob blob{const_cast<char*>(only_pem_.data()), only_pem_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (options_.proxy_from_environment) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_.c_str());
    } else {
      // An empty string, unlike an unset option, also keeps curl from using the proxy variables of
      // the environment.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and curl would
      // still wait for a body.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sends_body) {
      // With an explicit size the body may contain zero bytes. Curl does not copy the data, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // Checked first, because curl reports the short return from OnBody only as a general write
      // error.
      if (t.too_large) {
        return Errorf("%s %q: response body exceeds the limit of %d bytes", op, Untrusted(request.url),
                      options_.max_response_bytes);
      }
      if (rc == CURLE_TOO_MANY_REDIRECTS) {
        return Errorf("%s %q: stopped after %d redirects", op, Untrusted(request.url), options_.max_redirects);
      }
      const std::string cause = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
      // URLs may come from a provider's document, and causes may quote the peer.
      return Errorf("%s %q: %s", op, Untrusted(request.url), Untrusted(cause));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    Response response;
    response.status_code = code;
    // The phrase counts only if it belongs to the code curl reports. HTTP/2 sends none, so the
    // standard text fills in and 404 still reads "404 Not Found".
    response.reason = (t.code == code) ? t.reason : std::string();
    if (response.reason.empty()) response.reason = std::string(HttpStatusText(static_cast<int>(code)));
    response.status = Sprintf("%d", code);
    if (!response.reason.empty()) response.status += " " + response.reason;
    response.body = std::move(t.body);
    return response;
  }

 private:
  Options options_;
  bool system_roots_;
  std::vector<Certificate> extra_;
  std::string only_pem_;
  std::string no_proxy_;
};

}  // namespace

Status CheckURL(std::string_view url) {
  GlobalInit();
  UniqueCurlUrl u(curl_url());
  if (!u) return Errorf("parse %q: out of memory", url);
  const std::string text(url);
  if (text.empty()) return Errorf("parse %q: empty url", Untrusted(url));
  // Only the syntax is checked, and schemes that curl cannot speak pass too; Do restricts the
  // scheme.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", Untrusted(url), curl_url_strerror(rc));
  return OkStatus();
}

Result<std::unique_ptr<Client>> Client::Create(const Options& options) {
  GlobalInit();
  bool system_roots = true;
  std::vector<Certificate> extra;
  // A given pool takes precedence, and trust and extra_ca_pem are then not consulted. The
  // certificates are copied, so ones added to the pool later do not reach this client.
  if (options.root_cas) {
    system_roots = options.root_cas->includes_system_roots();
    extra = options.root_cas->added();
  } else if (options.trust != Trust::kSystem) {
    Result<std::vector<Certificate>> certs = Certificate::ParsePEMBundle(options.extra_ca_pem);
    if (!certs) return Errorf("extra CA certificates: %v", certs.error());
    extra = std::move(*certs);
    system_roots = options.trust == Trust::kSystemPlusExtra;
  }
  return std::unique_ptr<Client>(new CurlClient(options, system_roots, std::move(extra)));
}

}  // namespace zorvik::httpclient
