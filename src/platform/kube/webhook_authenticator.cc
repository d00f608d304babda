#include "platform/kube/webhook_authenticator.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"

namespace zorvik::kube {

// Member order is kept so that a document goes back as it came.
struct WebhookAuthenticator::Doc {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
};

namespace {

std::string TextAt(const nlohmann::ordered_json& j, std::initializer_list<const char*> path) {
  const nlohmann::ordered_json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

nlohmann::ordered_json& Spec(nlohmann::ordered_json& j) {
  nlohmann::ordered_json& spec = j["spec"];
  if (!spec.is_object()) spec = nlohmann::ordered_json::object();
  return spec;
}

// Names go into the URL path; the usual client refuses the ones that would
// change the path rather than name an object.
std::optional<KubeError> ValidateName(std::string_view name) {
  if (name.empty()) return KubeError("resource name may not be empty");
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('%') != std::string_view::npos) {
    return KubeError(Sprintf("invalid resource name %q: may not be '.' or '..' and may not contain '/' or '%%'", name));
  }
  return std::nullopt;
}

// Percent-escapes everything but unreserved characters for the URL path.
std::string PathEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

KubeResult<WebhookAuthenticator> Decode(KubeResult<std::string> body) {
  if (!body) return body.error();
  Result<WebhookAuthenticator> r = WebhookAuthenticator::Parse(*body);
  if (!r) return KubeError(r.error().message);
  return std::move(*r);
}

}  // namespace

std::string WebhookAuthenticatorsPath() {
  return Sprintf("/apis/%s/%s/%s", kTuskenoAuthenticationGroup, kTuskenoAuthenticationVersion,
                 kWebhookAuthenticatorResource);
}

WebhookAuthenticator::WebhookAuthenticator() : doc_(std::make_unique<Doc>()) {}
WebhookAuthenticator::~WebhookAuthenticator() = default;
WebhookAuthenticator::WebhookAuthenticator(const WebhookAuthenticator& other)
    : doc_(std::make_unique<Doc>(*other.doc_)) {}
WebhookAuthenticator& WebhookAuthenticator::operator=(const WebhookAuthenticator& other) {
  if (this != &other) doc_ = std::make_unique<Doc>(*other.doc_);
  return *this;
}
WebhookAuthenticator::WebhookAuthenticator(WebhookAuthenticator&&) noexcept = default;
WebhookAuthenticator& WebhookAuthenticator::operator=(WebhookAuthenticator&&) noexcept = default;

WebhookAuthenticator WebhookAuthenticator::New(std::string_view name, std::string_view endpoint,
                                               std::string_view certificate_authority_data) {
  WebhookAuthenticator w;
  auto& j = w.doc_->j;
  j["kind"] = std::string(kWebhookAuthenticatorKind);
  j["apiVersion"] = Sprintf("%s/%s", kTuskenoAuthenticationGroup, kTuskenoAuthenticationVersion);
  j["metadata"] = nlohmann::ordered_json::object();
  j["metadata"]["name"] = std::string(name);
  w.SetEndpoint(endpoint);
  w.SetTLSCertificateAuthorityData(certificate_authority_data);
  return w;
}

Result<WebhookAuthenticator> WebhookAuthenticator::Parse(std::string_view json_text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error{"unable to decode WebhookAuthenticator: invalid JSON"};
  if (!j.is_object()) return Error{"unable to decode WebhookAuthenticator: not a JSON object"};
  WebhookAuthenticator w;
  w.doc_->j = std::move(j);
  return w;
}

std::string WebhookAuthenticator::Name() const { return TextAt(doc_->j, {"metadata", "name"}); }
std::string WebhookAuthenticator::ResourceVersion() const { return TextAt(doc_->j, {"metadata", "resourceVersion"}); }
std::string WebhookAuthenticator::Endpoint() const { return TextAt(doc_->j, {"spec", "endpoint"}); }

std::optional<std::string> WebhookAuthenticator::TLSCertificateAuthorityData() const {
  const auto& j = doc_->j;
  auto spec = j.find("spec");
  if (spec == j.end() || !spec->is_object()) return std::nullopt;
  auto tls = spec->find("tls");
  if (tls == spec->end() || !tls->is_object()) return std::nullopt;
  auto data = tls->find("certificateAuthorityData");
  if (data == tls->end() || !data->is_string()) return std::nullopt;
  return data->get<std::string>();
}

void WebhookAuthenticator::SetEndpoint(std::string_view endpoint) { Spec(doc_->j)["endpoint"] = std::string(endpoint); }

void WebhookAuthenticator::SetTLSCertificateAuthorityData(std::string_view certificate_authority_data) {
  nlohmann::ordered_json tls = nlohmann::ordered_json::object();
  if (!certificate_authority_data.empty()) tls["certificateAuthorityData"] = std::string(certificate_authority_data);
  Spec(doc_->j)["tls"] = std::move(tls);
}

std::string WebhookAuthenticator::ToJSON() const {
  // Invalid UTF-8 read from elsewhere is replaced rather than thrown on.
  return doc_->j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WebhookAuthenticatorClient::WebhookAuthenticatorClient(std::unique_ptr<RESTClient> rest) : rest_(std::move(rest)) {}
WebhookAuthenticatorClient::~WebhookAuthenticatorClient() = default;

Result<std::unique_ptr<WebhookAuthenticatorClient>> WebhookAuthenticatorClient::NewForConfig(const RestConfig& config) {
  Result<std::unique_ptr<RESTClient>> rest = RESTClient::Create(config);
  if (!rest) return rest.error();
  return std::make_unique<WebhookAuthenticatorClient>(std::move(*rest));
}

KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Get(std::string_view name) {
  if (auto bad = ValidateName(name)) return *bad;
  return Decode(rest_->Do("GET", WebhookAuthenticatorsPath() + "/" + PathEscape(name), ""));
}

KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Create(const WebhookAuthenticator& resource) {
  return Decode(rest_->Do("POST", WebhookAuthenticatorsPath(), resource.ToJSON()));
}

KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Update(const WebhookAuthenticator& resource) {
  std::string name = resource.Name();
  if (auto bad = ValidateName(name)) return *bad;
  return Decode(rest_->Do("PUT", WebhookAuthenticatorsPath() + "/" + PathEscape(name), resource.ToJSON()));
}

}  // namespace zorvik::kube
