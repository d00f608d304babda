#include "platform/httpclient/cert_pool.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/format.h"

namespace zorvik::httpclient {
namespace internal {
void GlobalInit();
}  // namespace internal
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string OpenSSLReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "";
}

bool IsReadableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    const std::string reason = OpenSSLReason();
    return reason.empty() ? Errorf("x509: malformed certificate") : Errorf("x509: malformed certificate: %s", reason);
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Errorf("x509: trailing data");
  }
  Certificate c;
  c.cert_ = std::shared_ptr<void>(x, [](void* v) { X509_free(static_cast<X509*>(v)); });
  return c;
}

Result<std::vector<Certificate>> Certificate::ParsePEMBundle(std::string_view pem) {
  std::vector<Certificate> out;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Errorf("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      break;
    }
    const std::string type = name;
    const std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE") continue;
    Result<Certificate> c = ParseDER(der);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  if (out.empty()) return Errorf("no PEM certificate found");
  return out;
}

std::string Certificate::SubjectText() const {
  if (!cert_) return "";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(static_cast<X509*>(cert_.get())), buf, sizeof buf);
  return buf;
}

std::string SystemRootsFile() {
  // The bundle that libcurl verifies peers against when no other is set.
  internal::GlobalInit();
  std::string path;
  if (CURL* easy = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
    curl_easy_cleanup(easy);
  }
  return IsReadableFile(path) ? path : "";
}

std::shared_ptr<CertPool> CertPool::New() { return std::make_shared<CertPool>(); }

Result<std::shared_ptr<CertPool>> CertPool::System() {
  if (SystemRootsFile().empty()) return Errorf("crypto/x509: system root pool is not available");
  auto pool = std::make_shared<CertPool>();
  pool->system_roots_ = true;
  return pool;
}

}  // namespace zorvik::httpclient
