// One parsed X.509 certificate, shared by copies and opaque to users that
// include no OpenSSL header (`x509_st` is OpenSSL's X509).
//
//   std::optional<PemBlock> b = DecodeFirstPemBlock(text);
//   Result<Certificate> c = Certificate::ParseDER(b->bytes);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct x509_st;

namespace zorvik::tls {

class Certificate {
 public:
  // Exactly one DER-encoded certificate; trailing bytes are an error.
  static Result<Certificate> ParseDER(std::string_view der);
  // Every CERTIFICATE block of a PEM text; fails when there is none or one
  // does not parse.
  static Result<std::vector<Certificate>> ParsePEMBundle(std::string_view pem);

  std::string SubjectText() const;  // one-line subject, for messages
  // The parsed object; it lives as long as any copy of this certificate.
  x509_st* native() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

}  // namespace zorvik::tls
