/*
 * Turns DER or PEM text into reference-counted X509 objects. The PEM path sends each certificate
 * block through ParseDER, so both entry points apply the same checks, and one bad block fails the
 * bundle.
 */
#include "platform/tls/certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "platform/tls/pem.h"

namespace zorvik::tls {
namespace {

// Takes the newest queued error and empties the thread's queue, so later OpenSSL calls do not see
// stale entries.
std::string OpenSSLReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "";
}

}  // namespace

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    const std::string reason = OpenSSLReason();
    return reason.empty() ? Errorf("x509: malformed certificate") : Errorf("x509: malformed certificate: %s", reason);
  }
  Certificate c;
  // Ownership is taken before the length check, so the early return frees the object.
  c.cert_ = std::shared_ptr<X509>(x, X509_free);
  // d2i_X509 moved p past what it parsed; stopping short of the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Errorf("x509: trailing data");
  return c;
}

Result<std::vector<Certificate>> Certificate::ParsePEMBundle(std::string_view pem) {
  std::vector<Certificate> out;
  for (std::string_view rest = pem; auto block = NextPemBlock(rest);) {
    if (block->type != "CERTIFICATE") continue;
    Result<Certificate> c = ParseDER(block->bytes);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  if (out.empty()) return Errorf("no PEM certificate found");
  return out;
}

std::string Certificate::SubjectText() const {
  // A default-constructed Certificate holds no object.
  if (!cert_) return "";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert_.get()), buf, sizeof buf);
  return buf;
}

}  // namespace zorvik::tls
