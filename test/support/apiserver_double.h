// Test support: the API-server double (test/support/apiserver_double.py) as
// a child process on 127.0.0.1, a service-account folder for the in-cluster
// configuration, and JSON helpers for tests that include no JSON library.
//
//   auto api = ApiServerDouble::Start({"token-1"});
//   InClusterEnv cluster(**api, "token-1");   // service account, host and port
//   auto config = kube::InClusterConfig(cluster.options());
//   ... exercise the client ...
//   auto reqs = (*api)->Requests();
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/kube/rest_client.h"

namespace zorvik::httpclient {
class Client;
}

namespace zorvik::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class ApiServerDouble {
 public:
  // Starts the double accepting the given bearer tokens on 127.0.0.1 (or
  // ::1); waits until it listens.
  static Result<std::unique_ptr<ApiServerDouble>> Start(const std::vector<std::string>& tokens, bool ipv6 = false);
  ~ApiServerDouble();

  int port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // PUT /_control/config with a JSON object: tokens, forbidden verbs,
  // createOnGetMiss, writeAfterGet.
  Status Configure(std::string_view json_object);
  // Stores a resource as if another writer had; a fresh resourceVersion is
  // assigned.
  Status PutObject(std::string_view name, std::string_view json_object);
  // The stored resource's JSON, or an error when there is none.
  Result<std::string> GetObject(std::string_view name);
  Result<std::vector<RecordedRequest>> Requests();
  Status ClearRequests();

 private:
  ApiServerDouble() = default;
  Result<std::string> control(std::string_view method, std::string_view path, std::string_view body);

  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
  std::string dir_;
  std::string ca_pem_;
  std::unique_ptr<httpclient::Client> client_;
};

// A temporary folder with "token" and "ca.crt" (a service-account folder),
// removed with the object.
class ServiceAccountDir {
 public:
  ServiceAccountDir(std::string_view token, std::string_view ca_pem);
  ~ServiceAccountDir();
  const std::string& path() const { return dir_; }
  void WriteToken(std::string_view token);  // replaces the file atomically
  void RemoveToken();

 private:
  std::string dir_;
};

// The in-cluster settings of a process that talks to `api`: a
// service-account folder with `token` (the file's content) and the double's
// CA, and the host and port naming the double on 127.0.0.1, as start-up
// would read them from the pod's variables.
class InClusterEnv {
 public:
  InClusterEnv(const ApiServerDouble& api, std::string_view token);
  ServiceAccountDir& service_account() { return sa_; }
  kube::InClusterOptions options() const;

 private:
  ServiceAccountDir sa_;
  int port_;
};

// The value at an RFC 6901 pointer as compact JSON, or nullopt when the text
// is no JSON or the pointer leads nowhere.
std::optional<std::string> JsonAt(std::string_view json, std::string_view pointer);
// The text at the pointer when the value there is a JSON string.
std::optional<std::string> JsonTextAt(std::string_view json, std::string_view pointer);
// The JSON with the values at the pointers removed, compact.
std::string JsonWithout(std::string_view json, const std::vector<std::string>& pointers);
// Whether two texts hold the same JSON value (member order ignored).
bool JsonEqual(std::string_view a, std::string_view b);

// A loopback TCP port that nothing listens on right now.
int UnusedPort();

// A loopback TCP socket that listens and never accepts: connections are
// established by the kernel, but no TLS handshake is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zorvik::testing
