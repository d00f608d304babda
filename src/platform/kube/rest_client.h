// In-cluster configuration and a small REST client for the Kubernetes API.
//
//   Result<RestConfig> cfg = InClusterConfig(settings.in_cluster);
//   if (!cfg) return Errorf("Unable to load in-cluster REST config: %v", cfg.error());
//   Result<std::unique_ptr<RESTClient>> rest = RESTClient::Create(*cfg);
//   KubeResult<std::string> body = (*rest)->Do("GET", "/apis/g/v1/things/name", "");
//
// Requests carry the service account's token as a bearer token, trust only
// the cluster's CA (ca.crt) and require TLS 1.2 or later. Every call is
// bounded like the other outbound calls (connect, whole call, stalled
// transfer); running into a bound is a transport failure like any other. The
// token is a secret: it appears in no log line and no error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpclient/client.h"
#include "platform/kube/errors.h"
#include "platform/sys/sys.h"

namespace zorvik::kube {

// Where the pod's service-account files live; SELVANE_SERVICEACCOUNT_DIR
// overrides it (a process outside a pod, tests).
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
inline constexpr std::string_view kServiceAccountDirEnv = "SELVANE_SERVICEACCOUNT_DIR";

// What the in-cluster configuration is made from: the pod's variables as
// start-up read them (empty: unset or empty) and the proxy exceptions of the
// client's environment.
struct InClusterOptions {
  std::string service_host;         // KUBERNETES_SERVICE_HOST
  std::string service_port;         // KUBERNETES_SERVICE_PORT
  std::string service_account_dir;  // SELVANE_SERVICEACCOUNT_DIR; empty: kServiceAccountDir
  std::string no_proxy;             // becomes RestConfig::no_proxy
};

// The bounds of each API call. Production keeps the defaults; tests shorten
// them here rather than wait for the real ones.
struct CallTimeouts {
  std::chrono::milliseconds connect = httpclient::kConnectTimeout;  // TLS handshake included
  std::chrono::milliseconds call = httpclient::kCallTimeout;        // the whole call; 0: none
  std::chrono::seconds stall = httpclient::kStallTimeout;           // no byte moved for this long; 0: none
};

struct RestConfig {
  std::string host;               // "https://10.0.0.1:443", "https://[fd00::1]:443"
  std::string bearer_token;       // the token read at load time; a secret
  std::string bearer_token_file;  // re-read when the cached token is older than token_refresh_period
  std::string ca_file;            // the only trusted roots
  // The kubelet rotates service-account tokens; a cached token older than
  // this is read again from bearer_token_file.
  std::chrono::nanoseconds token_refresh_period = std::chrono::minutes(1);
  // The clock of the token cache (its monotonic time).
  sys::Clock* clock = &sys::Clock::System();
  CallTimeouts timeouts;
  std::string no_proxy;  // the client's httpclient::Options::no_proxy
};

// The configuration of a process running in a pod: KUBERNETES_SERVICE_HOST
// and KUBERNETES_SERVICE_PORT, and the service account's token. Fails with
// "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT must be defined" or the token file's read error
// ("open <path>: no such file or directory").
Result<RestConfig> InClusterConfig(const InClusterOptions& options);

// Reads a token file as the client does: surrounding white space removed;
// empty or control characters inside are errors. Error texts name the path,
// never the content.
Result<std::string> ReadTokenFile(const std::string& path);

class RESTClient {
 public:
  // Reads and applies ca_file; fails when it cannot be read or holds no
  // certificate.
  static Result<std::unique_ptr<RESTClient>> Create(const RestConfig& config);
  ~RESTClient();
  RESTClient(const RESTClient&) = delete;
  RESTClient& operator=(const RESTClient&) = delete;

  // Sends one request to config.host + path (a path with no query). Returns
  // the body of a 2xx answer. Any other answer is a KubeError with the
  // Status reason and message of its body (or a generic text for the status
  // code when the body is no Status); a transport failure is a KubeError
  // without reason: `Get "<url>": <cause>`.
  KubeResult<std::string> Do(std::string_view method, std::string_view path, std::string_view body);

 private:
  RESTClient(RestConfig config, std::unique_ptr<httpclient::Client> client);
  std::string currentToken();

  RestConfig config_;
  std::unique_ptr<httpclient::Client> client_;
  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_read_at_;
};

// The error for an answer that is not a success (exposed for tests).
KubeError ErrorFromResponse(long status_code, std::string_view body);

}  // namespace zorvik::kube
