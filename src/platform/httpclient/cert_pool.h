// Pools of trusted roots for the HTTPS client; certificates themselves come
// from platform/tls.
//
//   Result<std::vector<tls::Certificate>> c = tls::Certificate::ParsePEMBundle(pem);
//   Result<std::shared_ptr<CertPool>> pool = CertPool::System();
//   (*pool)->AddCert((*c)[0]);
//   Client::Create({.root_cas = *pool});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tls/certificate.h"

namespace zorvik::httpclient {

// A set of trusted root certificates: optionally the system's store, plus
// certificates added one by one. Immutable once handed to a client.
class CertPool {
 public:
  // An empty pool: nothing is trusted until certificates are added.
  static std::shared_ptr<CertPool> New();
  // A copy of the system's trusted roots; fails when the system's store
  // cannot be found.
  static Result<std::shared_ptr<CertPool>> System();

  void AddCert(const tls::Certificate& cert) { extra_.push_back(cert); }
  bool includes_system_roots() const { return system_roots_; }
  const std::vector<tls::Certificate>& added() const { return extra_; }

 private:
  bool system_roots_ = false;
  std::vector<tls::Certificate> extra_;
};

// The file that holds the system's trusted roots.
std::string SystemRootsFile();

}  // namespace zorvik::httpclient
