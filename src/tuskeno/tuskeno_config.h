// Registration with the authentication broker: keeps one WebhookAuthenticator
// resource pointing at this service, with the serving certificate as its CA
// bundle. Used by one thread at a time (start-up, then the reloader).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "platform/kube/rest_client.h"

namespace zorvik::kube {
class WebhookAuthenticatorClient;
}

namespace zorvik::tuskeno {

// Tries of one registration when writes meet conflicts.
inline constexpr int kConfigureAttempts = 3;

// Told of every registration (the service's metrics count them).
class RegistrationObserverIf {
 public:
  virtual ~RegistrationObserverIf() = default;
  // One registration (Configure, its retries included) ended.
  virtual void BrokerRegistration(bool ok) = 0;
};

class TuskenoConfigurer {
 public:
  // The empty configurer: no settings, no client, no certificate. Never used
  // for registration.
  TuskenoConfigurer();
  ~TuskenoConfigurer();
  // `observer` is told of every registration; null counts nothing.
  TuskenoConfigurer(std::shared_ptr<const config::TuskenoConfig> settings,
                    std::shared_ptr<kube::WebhookAuthenticatorClient> client, std::string tls_certificate,
                    std::shared_ptr<RegistrationObserverIf> observer = nullptr);

  // Creates or updates the resource named WebhookName. A write refused with
  // 409 (the resource was created or changed meanwhile) is retried after a
  // fresh read, kConfigureAttempts tries in all; then its error is returned.
  Status Configure();
  // Replaces the certificate file text whose CERTIFICATE blocks the next
  // Configure registers as the CA bundle.
  void SetCertificate(std::string cert_pem_block);

  const std::string& TlsCertificate() const { return TlsCertificate_; }
  const config::TuskenoConfig* Settings() const { return TuskenoConfig_.get(); }

 private:
  // Reads and writes until done, retrying a write that met a 409.
  Status configureWithRetries();
  // One read and one write; *conflict tells whether the write met a 409.
  Status configureOnce(const std::string& encoded_certificate, bool* conflict);

  std::shared_ptr<const config::TuskenoConfig> TuskenoConfig_;
  std::string TlsCertificate_;
  std::shared_ptr<kube::WebhookAuthenticatorClient> ClientSet_;
  std::shared_ptr<RegistrationObserverIf> observer_;
};

// In-cluster configuration (from `cluster`, start-up's reading of the pod's
// variables), then the API client; errors "Unable to load in-cluster REST
// config: %v" or "Unable to create Tuskeno clientset: %v". Each API call is
// bounded by `timeouts` (the defaults outside tests); `observer` is told of
// every registration.
Result<std::shared_ptr<TuskenoConfigurer>> CreateTuskenoConfigurer(
    const config::ZorvikServiceConfig& conf, std::string tls_certificate_bytes, const kube::InClusterOptions& cluster,
    const kube::CallTimeouts& timeouts = {}, std::shared_ptr<RegistrationObserverIf> observer = nullptr);

// Calls Configure on the configurer.
Status ConfigureTuskeno(TuskenoConfigurer& configurer);

// The CERTIFICATE blocks of a PEM text (as tls::NextPemBlock reads them), in
// their order, each re-encoded in the standard form (tls::EncodePem).
// Everything else is left out: private keys and other blocks, text between
// blocks, blocks with headers or empty ones, and blocks that do not read. A certificate file may also hold the key, and
// the CA bundle is readable cluster-wide.
std::string CertificateBlocks(std::string_view pem_text);

}  // namespace zorvik::tuskeno
