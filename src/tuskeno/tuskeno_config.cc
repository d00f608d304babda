/*
 * Registers the service's webhook with a Kubernetes cluster by creating or updating one
 * WebhookAuthenticator that carries its URL and CA certificates. CreateTuskenoConfigurer builds
 * the API client and the configurer; Configure then filters and encodes the certificate text and
 * runs read-then-write attempts until one succeeds, fails for a reason other than a conflict, or
 * the attempts run out. The certificate text is read anew at the start of each Configure call, so
 * what SetCertificate stores reaches the cluster only with the next one.
 */
#include "tuskeno/tuskeno_config.h"

#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "platform/kube/webhook_authenticator.h"
#include "platform/log/log.h"
#include "platform/tls/pem.h"

namespace zorvik::tuskeno {
// Keeps the plain certificate blocks in input order and drops everything else: a text holding a
// certificate, a private key and a second certificate yields two blocks. Without a usable
// certificate the result is empty, which is not treated as an error here.
std::string CertificateBlocks(std::string_view pem_text) {
  std::string out;
  for (std::string_view rest = pem_text; auto block = tls::NextPemBlock(rest);) {
    // A certificate block with headers (an encrypted one) or without content
    // is no certificate a client could use.
    if (block->type != "CERTIFICATE" || !block->headers.empty() || block->bytes.empty()) continue;
    out += tls::EncodePem(*block);
  }
  return out;
}

TuskenoConfigurer::TuskenoConfigurer() = default;
TuskenoConfigurer::~TuskenoConfigurer() = default;

TuskenoConfigurer::TuskenoConfigurer(std::shared_ptr<const config::TuskenoConfig> settings,
                                     std::shared_ptr<kube::WebhookAuthenticatorClient> client,
                                     std::string tls_certificate, std::shared_ptr<RegistrationObserverIf> observer)
    : TuskenoConfig_(std::move(settings)),
      TlsCertificate_(std::move(tls_certificate)),
      ClientSet_(std::move(client)),
      observer_(std::move(observer)) {}

void TuskenoConfigurer::SetCertificate(std::string cert_pem_block) { TlsCertificate_ = std::move(cert_pem_block); }

Status TuskenoConfigurer::Configure() {
  // The observer hears one outcome per Configure call, after the retries, so a conflict that a
  // later attempt settles still counts as a success.
  Status s = configureWithRetries();
  if (observer_) observer_->BrokerRegistration(s.ok());
  return s;
}

Status TuskenoConfigurer::configureWithRetries() {
  if (TuskenoConfig_ == nullptr || ClientSet_ == nullptr) {
    return Error{"tuskeno configurer has no broker settings or API client"};
  }
  // Only the certificates: the file may also hold the private key.
  const std::string encoded_certificate = Base64Encode(CertificateBlocks(TlsCertificate_));
  // Another writer (a replica starting at the same time) may create or
  // change the resource between our read and our write; the API server then
  // answers 409, and a fresh read settles it.
  for (int attempt = 1;; ++attempt) {
    // Must start false on each attempt: configureOnce sets it only when a write fails, so a value
    // left from the previous attempt would make a failed read look like a conflict.
    bool conflict = false;
    Status s = configureOnce(encoded_certificate, &conflict);
    // The last attempt's conflict is returned as an ordinary error. Retries follow at once,
    // without a pause.
    if (s || !conflict || attempt == kConfigureAttempts) return s;
    LOG_INFO("Conflict writing WebhookAuthenticator %s, reading it again: %v", TuskenoConfig_->WebhookName, s.error());
  }
}

Status TuskenoConfigurer::configureOnce(const std::string& encoded_certificate, bool* conflict) {
  const std::string& name = TuskenoConfig_->WebhookName;
  const std::string& url = TuskenoConfig_->WebhookUrl;
  kube::KubeResult<kube::WebhookAuthenticator> existing = ClientSet_->Get(name);
  // Only "not found" leads to a create; any other read error ends the call, since it doesn't tell
  // whether the resource exists.
  if (!existing && kube::IsNotFound(existing.error())) {
    LOG_INFO("Creating Tuskeno WebhookAuthenticator: name=%s, URL=%s", name, url);
    kube::WebhookAuthenticator fresh = kube::WebhookAuthenticator::New(name, url, encoded_certificate);
    kube::KubeResult<kube::WebhookAuthenticator> created = ClientSet_->Create(fresh);
    // A 409 here means that the name was taken after the read; the next attempt then finds the
    // resource and updates it instead.
    if (!created) {
      *conflict = created.error().code == 409;
      return Errorf("Failure creating WebhookAuthenticator %s: %+v", name, created.error());
    }
    LOG_INFO("Successfully created WebhookAuthenticator %s", name);
    return OkStatus();
  }
  if (!existing) return Errorf("Failure getting WebhookAuthenticator %s: %v", name, existing.error());

  LOG_INFO("Updating existing Tuskeno WebhookAuthenticator: name=%s, URL=%s", name, url);
  // Changing a copy of what was read, instead of building a new object, keeps the other fields it
  // holds. Kubernetes uses the resource version among an object's metadata to detect concurrent
  // changes.
  kube::WebhookAuthenticator copy = *existing;
  copy.SetEndpoint(url);
  copy.SetTLSCertificateAuthorityData(encoded_certificate);
  kube::KubeResult<kube::WebhookAuthenticator> updated = ClientSet_->Update(copy);
  if (!updated) {
    *conflict = updated.error().code == 409;
    return Errorf("Failure updating WebhookAuthenticator %s: %+v", name, updated.error());
  }
  LOG_INFO("Successfully updated WebhookAuthenticator %s", name);
  return OkStatus();
}

Result<std::shared_ptr<TuskenoConfigurer>> CreateTuskenoConfigurer(const config::ZorvikServiceConfig& conf,
                                                                   std::string tls_certificate_bytes,
                                                                   const kube::InClusterOptions& cluster,
                                                                   const kube::CallTimeouts& timeouts,
                                                                   std::shared_ptr<RegistrationObserverIf> observer) {
  Result<kube::RestConfig> rest_config = kube::InClusterConfig(cluster);
  if (!rest_config) return Errorf("Unable to load in-cluster REST config: %v", rest_config.error());
  // Has to precede NewForConfig, which builds the client from this config.
  rest_config->timeouts = timeouts;
  Result<std::unique_ptr<kube::WebhookAuthenticatorClient>> client =
      kube::WebhookAuthenticatorClient::NewForConfig(*rest_config);
  if (!client) return Errorf("Unable to create Tuskeno clientset: %v", client.error());
  std::shared_ptr<const config::TuskenoConfig> settings = conf.TuskenoConfig;
  // Absent settings become default ones, so a configurer made here passes the null check in
  // configureWithRetries and uses the default name and URL.
  if (settings == nullptr) settings = std::make_shared<const config::TuskenoConfig>();
  return std::make_shared<TuskenoConfigurer>(std::move(settings), std::move(*client), std::move(tls_certificate_bytes),
                                             std::move(observer));
}

Status ConfigureTuskeno(TuskenoConfigurer& configurer) { return configurer.Configure(); }

}  // namespace zorvik::tuskeno
