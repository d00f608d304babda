#include "tuskeno/tuskeno_config.h"

#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "monitoring/monitoring.h"
#include "platform/kube/webhook_authenticator.h"
#include "platform/log/log.h"

namespace zorvik::tuskeno {
namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

// The line starting at `pos` without its line break; *next is where the
// following line starts.
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  size_t end = text.find('\n', pos);
  *next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string CertificateBlocks(std::string_view pem_text) {
  std::string out;
  size_t pos = 0;
  while (pos < pem_text.size()) {
    size_t next = 0;
    if (LineAt(pem_text, pos, &next) != kBeginCertificate) {
      pos = next;
      continue;
    }
    // The block's content runs to the END line; a block without one, or
    // with anything but base64 inside, is no certificate.
    std::string content;
    bool ended = false;
    for (pos = next; pos < pem_text.size(); pos = next) {
      std::string_view line = LineAt(pem_text, pos, &next);
      if (line == kEndCertificate) {
        ended = true;
        pos = next;
        break;
      }
      if (line.starts_with("-----")) break;  // another block begins: leave it to the outer loop
      for (char c : line) {
        if (c != ' ' && c != '\t') content += c;
      }
    }
    if (!ended) continue;
    Result<std::string> der = Base64Decode(content);
    if (!der || der->empty()) continue;
    const std::string encoded = Base64Encode(*der);
    out.append(kBeginCertificate).push_back('\n');
    for (size_t i = 0; i < encoded.size(); i += 64) out.append(encoded, i, 64).push_back('\n');
    out.append(kEndCertificate).push_back('\n');
  }
  return out;
}

TuskenoConfigurer::TuskenoConfigurer() = default;
TuskenoConfigurer::~TuskenoConfigurer() = default;

TuskenoConfigurer::TuskenoConfigurer(std::shared_ptr<const config::TuskenoConfig> settings,
                                     std::shared_ptr<kube::WebhookAuthenticatorClient> client,
                                     std::string tls_certificate)
    : TuskenoConfig_(std::move(settings)), TlsCertificate_(std::move(tls_certificate)), ClientSet_(std::move(client)) {}

void TuskenoConfigurer::SetCertificate(std::string cert_pem_block) { TlsCertificate_ = std::move(cert_pem_block); }

Status TuskenoConfigurer::Configure() {
  Status s = configureWithRetries();
  monitoring::ServiceMetrics::Get().BrokerRegistration(s.ok());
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
    bool conflict = false;
    Status s = configureOnce(encoded_certificate, &conflict);
    if (s || !conflict || attempt == kConfigureAttempts) return s;
    LOG_INFO("Conflict writing WebhookAuthenticator %s, reading it again: %v", TuskenoConfig_->WebhookName, s.error());
  }
}

Status TuskenoConfigurer::configureOnce(const std::string& encoded_certificate, bool* conflict) {
  const std::string& name = TuskenoConfig_->WebhookName;
  const std::string& url = TuskenoConfig_->WebhookUrl;
  kube::KubeResult<kube::WebhookAuthenticator> existing = ClientSet_->Get(name);
  if (!existing && kube::IsNotFound(existing.error())) {
    LOG_INFO("Creating Tuskeno WebhookAuthenticator: name=%s, URL=%s", name, url);
    kube::WebhookAuthenticator fresh = kube::WebhookAuthenticator::New(name, url, encoded_certificate);
    kube::KubeResult<kube::WebhookAuthenticator> created = ClientSet_->Create(fresh);
    if (!created) {
      *conflict = created.error().code == 409;
      return Errorf("Failure creating WebhookAuthenticator %s: %+v", name, created.error());
    }
    LOG_INFO("Successfully created WebhookAuthenticator %s", name);
    return OkStatus();
  }
  if (!existing) return Errorf("Failure getting WebhookAuthenticator %s: %v", name, existing.error());

  LOG_INFO("Updating existing Tuskeno WebhookAuthenticator: name=%s, URL=%s", name, url);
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
                                                                   const kube::CallTimeouts& timeouts) {
  Result<kube::RestConfig> rest_config = kube::InClusterConfig();
  if (!rest_config) return Errorf("Unable to load in-cluster REST config: %v", rest_config.error());
  rest_config->timeouts = timeouts;
  Result<std::unique_ptr<kube::WebhookAuthenticatorClient>> client =
      kube::WebhookAuthenticatorClient::NewForConfig(*rest_config);
  if (!client) return Errorf("Unable to create Tuskeno clientset: %v", client.error());
  std::shared_ptr<const config::TuskenoConfig> settings = conf.TuskenoConfig;
  if (settings == nullptr) settings = std::make_shared<const config::TuskenoConfig>();
  return std::make_shared<TuskenoConfigurer>(std::move(settings), std::move(*client), std::move(tls_certificate_bytes));
}

Status ConfigureTuskeno(TuskenoConfigurer& configurer) { return configurer.Configure(); }

}  // namespace zorvik::tuskeno
