// Test support: loopback peers run as child processes, and a throw-away PKI
// made with the openssl command.
//
//   auto pki = TestPKI::Create();
//   auto stub = StartHttpsStub(*pki, R"({"/doc": {"body": "{}"}})");
//   std::string url = (*stub)->base_url() + "/doc";
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorvik::testing {

// A test CA and a serving certificate for localhost/127.0.0.1/::1 issued by
// it, in a temporary folder that is removed with the object.
class TestPKI {
 public:
  static Result<std::unique_ptr<TestPKI>> Create();
  ~TestPKI();

  const std::string& dir() const { return dir_; }
  std::string ca_cert() const { return dir_ + "/ca.crt"; }
  std::string ca_key() const { return dir_ + "/ca.key"; }
  std::string server_cert() const { return dir_ + "/server.crt"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  std::string ca_pem() const;

 private:
  std::string dir_;
};

// A child process whose first standard-output line starting with a given
// prefix signals that it is ready. Killed and reaped with the object.
class PeerProcess {
 public:
  static Result<std::unique_ptr<PeerProcess>> Start(const std::vector<std::string>& argv,
                                                    const std::string& ready_prefix,
                                                    std::chrono::seconds timeout = std::chrono::seconds(60));
  ~PeerProcess();

  // The ready line without its prefix.
  const std::string& ready_value() const { return ready_value_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_value_;
};

// The scripted HTTPS stub (test/peers/https_stub.py) on 127.0.0.1.
class HttpsStub {
 public:
  // routes_json: see the script's description.
  static Result<std::unique_ptr<HttpsStub>> Start(const TestPKI& pki, const std::string& routes_json);
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

// The OpenID Connect provider of test/peers (a third-party mock server).
class OidcProvider {
 public:
  static Result<std::unique_ptr<OidcProvider>> Start(const TestPKI& pki);
  const std::string& issuer() const { return issuer_; }

 private:
  std::unique_ptr<PeerProcess> process_;
  std::string issuer_;
};

// True when the npm test peers are installed (scripts/setup).
bool NodePeersInstalled();

std::string SourceDir();

}  // namespace zorvik::testing
