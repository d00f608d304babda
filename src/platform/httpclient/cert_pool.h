// PEM blocks, X.509 certificates and pools of trusted roots for the HTTPS
// client.
//
//   std::optional<PemBlock> b = DecodeFirstPemBlock(text);
//   Result<Certificate> c = Certificate::ParseDER(b->bytes);
//   Result<std::shared_ptr<CertPool>> pool = CertPool::System();
//   (*pool)->AddCert(*c);
//   Client::Create({.root_cas = *pool});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvik::httpclient {

struct PemBlock {
  std::string type;   // e.g. "CERTIFICATE"
  std::string bytes;  // the decoded content
};

// The first well-formed PEM block of the text, whatever its type; text before
// it is skipped, later blocks are ignored. nullopt when there is none.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

// One parsed X.509 certificate; copies share the parsed object.
class Certificate {
 public:
  // Exactly one DER-encoded certificate; trailing bytes are an error.
  static Result<Certificate> ParseDER(std::string_view der);
  // Every CERTIFICATE block of a PEM text; fails when there is none or one
  // does not parse.
  static Result<std::vector<Certificate>> ParsePEMBundle(std::string_view pem);

  std::string SubjectText() const;                    // one-line subject, for messages
  const void* native() const { return cert_.get(); }  // X509*

 private:
  std::shared_ptr<void> cert_;
};

// A set of trusted root certificates: optionally the system's store, plus
// certificates added one by one. Immutable once handed to a client.
class CertPool {
 public:
  // An empty pool: nothing is trusted until certificates are added.
  static std::shared_ptr<CertPool> New();
  // A copy of the system's trusted roots; fails when the system's store
  // cannot be found.
  static Result<std::shared_ptr<CertPool>> System();

  void AddCert(const Certificate& cert) { extra_.push_back(cert); }
  bool includes_system_roots() const { return system_roots_; }
  const std::vector<Certificate>& added() const { return extra_; }

 private:
  bool system_roots_ = false;
  std::vector<Certificate> extra_;
};

// The file that holds the system's trusted roots.
std::string SystemRootsFile();

}  // namespace zorvik::httpclient
