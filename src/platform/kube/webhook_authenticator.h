// The authentication broker's WebhookAuthenticator resource
// (authentication.tuskeno.dev/v1alpha1, cluster-scoped) and a client for
// its get, create and update.
//
//   auto client = WebhookAuthenticatorClient::NewForConfig(rest_config);
//   KubeResult<WebhookAuthenticator> got = (*client)->Get("selvane");
//   if (got) {
//     WebhookAuthenticator copy = *got;            // deep copy
//     copy.SetEndpoint(url);
//     copy.SetTLSCertificateAuthorityData(b64);   // spec.tls replaced whole
//     (*client)->Update(copy);
//   }
//
// A resource keeps the whole document it was read from, so an update sends
// back every field that was read (metadata, status, fields unknown here)
// with only what the setters touched changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_client.h"

namespace zorvik::kube {

inline constexpr std::string_view kTuskenoAuthenticationGroup = "authentication.tuskeno.dev";
inline constexpr std::string_view kTuskenoAuthenticationVersion = "v1alpha1";
inline constexpr std::string_view kWebhookAuthenticatorKind = "WebhookAuthenticator";
inline constexpr std::string_view kWebhookAuthenticatorResource = "webhookauthenticators";
// "/apis/authentication.tuskeno.dev/v1alpha1/webhookauthenticators"
std::string WebhookAuthenticatorsPath();

class WebhookAuthenticator {
 public:
  WebhookAuthenticator();  // the empty document {}
  ~WebhookAuthenticator();
  WebhookAuthenticator(const WebhookAuthenticator& other);
  WebhookAuthenticator& operator=(const WebhookAuthenticator& other);
  WebhookAuthenticator(WebhookAuthenticator&&) noexcept;
  WebhookAuthenticator& operator=(WebhookAuthenticator&&) noexcept;

  // A new resource: kind, apiVersion, metadata.name, spec.endpoint (always,
  // even empty) and spec.tls (certificateAuthorityData left out when empty).
  static WebhookAuthenticator New(std::string_view name, std::string_view endpoint,
                                  std::string_view certificate_authority_data);
  // Fails unless the text is a JSON object.
  static Result<WebhookAuthenticator> Parse(std::string_view json_text);

  std::string Name() const;             // metadata.name, or empty
  std::string ResourceVersion() const;  // metadata.resourceVersion, or empty
  std::string Endpoint() const;         // spec.endpoint, or empty
  // spec.tls.certificateAuthorityData when present as a text.
  std::optional<std::string> TLSCertificateAuthorityData() const;

  void SetEndpoint(std::string_view endpoint);
  // Replaces spec.tls by an object holding only certificateAuthorityData,
  // which is left out when the data is empty ("tls":{}).
  void SetTLSCertificateAuthorityData(std::string_view certificate_authority_data);

  // The document as compact JSON.
  std::string ToJSON() const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
};

class WebhookAuthenticatorClient {
 public:
  explicit WebhookAuthenticatorClient(std::unique_ptr<RESTClient> rest);
  ~WebhookAuthenticatorClient();

  // The client for the configuration (reads its CA file); fails as
  // RESTClient::Create does.
  static Result<std::unique_ptr<WebhookAuthenticatorClient>> NewForConfig(const RestConfig& config);

  // GET of the collection path and "/name".
  KubeResult<WebhookAuthenticator> Get(std::string_view name);
  // POST of the resource to the collection path.
  KubeResult<WebhookAuthenticator> Create(const WebhookAuthenticator& resource);
  // PUT of the whole resource to the collection path and "/metadata.name".
  KubeResult<WebhookAuthenticator> Update(const WebhookAuthenticator& resource);

 private:
  std::unique_ptr<RESTClient> rest_;
};

}  // namespace zorvik::kube
