/*
 * Pools start without certificates: a system pool only carries a flag, set once the CA bundle that
 * libcurl uses by default is found to be a regular file.
 */
#include "platform/httpclient/cert_pool.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include "base/format.h"

namespace zorvik::httpclient {
namespace internal {
void GlobalInit();
}  // namespace internal
namespace {

bool IsReadableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string SystemRootsFile() {
  // The bundle that libcurl verifies peers against when no other is set.
  internal::GlobalInit();
  std::string path;
  if (CURL* easy = curl_easy_init()) {
    char* info = nullptr;
    // The path is copied before the cleanup because the text belongs to libcurl. A null means that
    // no default bundle is known, which leaves the path empty and makes the function return an
    // empty string.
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
