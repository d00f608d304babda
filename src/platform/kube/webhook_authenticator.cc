/*
 * Keeps a webhook authenticator as its whole JSON document and reads, creates and updates it
 * through RESTClient. The setters rebuild the document around the changed member, so members this
 * code does not know survive a round trip. Each client call passes the answer through Decode,
 * which yields a new object and leaves the argument as it was. To change an existing resource,
 * start from the result of Get: it carries the resourceVersion by which Kubernetes detects
 * concurrent changes.
 */
#include "platform/kube/webhook_authenticator.h"

#include <cctype>
#include <utility>

#include "base/format.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace zorvik::kube {

// The document as read or built; member order and repeated members are kept
// so that a document goes back as it came.
struct WebhookAuthenticator::Doc {
  // Starting from an empty object gives the getters and setters something to work on before any
  // document is loaded.
  json::Value j = json::Value::MakeObject({});
};

namespace {

// A missing step and a final value that is not a string both read as empty, so callers cannot tell
// them apart from a real empty string.
std::string TextAt(const json::Value& j, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &j;
  for (std::string_view key : path) {
    cur = cur->Find(key);
    if (cur == nullptr) return {};
  }
  return cur->is_string() ? cur->as_string() : std::string();
}

// `object` with every member named `name` replaced by edit(old value), or
// with one such member appended (edit(null)) when there is none.
template <typename Edit>
json::Value WithMember(const json::Value& object, std::string_view name, Edit&& edit) {
  // Works on a copy and leaves the argument untouched; a value that is not an object counts as one
  // without members.
  json::Object members = object.is_object() ? object.as_object() : json::Object();
  bool found = false;
  for (auto& [key, value] : members) {
    if (key != name) continue;
    // The loop goes on after a match, so repeated members cannot disagree: setting a to 3 in
    // {"a":1,"a":2} gives {"a":3,"a":3}.
    value = edit(value);
    found = true;
  }
  if (!found) members.emplace_back(std::string(name), edit(json::Value()));
  return json::Value::MakeObject(std::move(members));
}

// Sets `name` inside the object spec, which replaces a spec of another type.
void SetInSpec(json::Value& j, std::string_view name, const json::Value& value) {
  // The outer call swaps spec and the inner one swaps a member within it, so the siblings stay:
  // setting endpoint to "x" in {"spec":{"tls":{}}} gives {"spec":{"tls":{},"endpoint":"x"}}. A
  // missing spec arrives as null and starts out as an empty object.
  j = WithMember(j, "spec", [&](const json::Value& spec) {
    return WithMember(spec.is_object() ? spec : json::Value::MakeObject({}), name,
                      [&](const json::Value&) { return value; });
  });
}

// Names go into the URL path; the usual client refuses the ones that would
// change the path rather than name an object.
std::optional<KubeError> ValidateName(std::string_view name) {
  if (name.empty()) return KubeError("resource name may not be empty");
  // PathEscape leaves dots as they are, so "." and ".." would reach the URL as path segments. Dots
  // inside a longer name, as in "a..b", pass.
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
    // std::isalnum is undefined for negative values, and the shift below needs a value from 0 to
    // 255. A space, 0x20, splits into 2 and 0 and becomes "%20".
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

// A request error passes through with its reason and code. A 2xx answer whose body does not parse
// also becomes an error, with a message but no reason.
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
// Defined here because unique_ptr can destroy a Doc only where the type is complete.
WebhookAuthenticator::~WebhookAuthenticator() = default;
WebhookAuthenticator::WebhookAuthenticator(const WebhookAuthenticator& other)
    : doc_(std::make_unique<Doc>(*other.doc_)) {}
WebhookAuthenticator& WebhookAuthenticator::operator=(const WebhookAuthenticator& other) {
  // The new Doc is built before the old one is released, so a failed allocation leaves this object
  // unchanged.
  if (this != &other) doc_ = std::make_unique<Doc>(*other.doc_);
  return *this;
}
// Moving leaves the source with a null doc_. It may then be assigned to or destroyed, but getters,
// setters and copying from it would dereference null.
WebhookAuthenticator::WebhookAuthenticator(WebhookAuthenticator&&) noexcept = default;
WebhookAuthenticator& WebhookAuthenticator::operator=(WebhookAuthenticator&&) noexcept = default;

WebhookAuthenticator WebhookAuthenticator::New(std::string_view name, std::string_view endpoint,
                                               std::string_view certificate_authority_data) {
  WebhookAuthenticator w;
  json::Object metadata;
  metadata.emplace_back("name", json::Value::String(std::string(name)));
  json::Object doc;
  doc.emplace_back("kind", json::Value::String(std::string(kWebhookAuthenticatorKind)));
  doc.emplace_back("apiVersion",
                   json::Value::String(Sprintf("%s/%s", kTuskenoAuthenticationGroup, kTuskenoAuthenticationVersion)));
  doc.emplace_back("metadata", json::Value::MakeObject(std::move(metadata)));
  // This replaces the whole document, so it has to come before the setters, which then append spec
  // with endpoint and tls.
  w.doc_->j = json::Value::MakeObject(std::move(doc));
  w.SetEndpoint(endpoint);
  w.SetTLSCertificateAuthorityData(certificate_authority_data);
  return w;
}

Result<WebhookAuthenticator> WebhookAuthenticator::Parse(std::string_view json_text) {
  Result<json::Value> j = json::Parse(json_text);
  if (!j) return Error{"unable to decode WebhookAuthenticator: invalid JSON"};
  // Only the outer shape is checked; kind, apiVersion and the types of inner members are not,
  // which is why the getters allow for missing or mistyped values.
  if (!j->is_object()) return Error{"unable to decode WebhookAuthenticator: not a JSON object"};
  WebhookAuthenticator w;
  w.doc_->j = std::move(*j);
  return w;
}

std::string WebhookAuthenticator::Name() const { return TextAt(doc_->j, {"metadata", "name"}); }
std::string WebhookAuthenticator::ResourceVersion() const { return TextAt(doc_->j, {"metadata", "resourceVersion"}); }
std::string WebhookAuthenticator::Endpoint() const { return TextAt(doc_->j, {"spec", "endpoint"}); }

// Unlike the other getters, this tells an absent or non-string value (nullopt) from a string that
// is present but empty.
std::optional<std::string> WebhookAuthenticator::TLSCertificateAuthorityData() const {
  const json::Value* cur = &doc_->j;
  for (std::string_view key : {"spec", "tls", "certificateAuthorityData"}) {
    cur = cur->Find(key);
    if (cur == nullptr) return std::nullopt;
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->as_string();
}

void WebhookAuthenticator::SetEndpoint(std::string_view endpoint) {
  SetInSpec(doc_->j, "endpoint", json::Value::String(std::string(endpoint)));
}

// Replaces the tls object as a whole, dropping its other members. Empty data writes "tls":{},
// after which the getter returns nullopt.
void WebhookAuthenticator::SetTLSCertificateAuthorityData(std::string_view certificate_authority_data) {
  json::Object tls;
  if (!certificate_authority_data.empty()) {
    tls.emplace_back("certificateAuthorityData", json::Value::String(std::string(certificate_authority_data)));
  }
  SetInSpec(doc_->j, "tls", json::Value::MakeObject(std::move(tls)));
}

std::string WebhookAuthenticator::ToJSON() const {
  std::string out;
  json::AppendValue(&out, doc_->j);
  return out;
}

WebhookAuthenticatorClient::WebhookAuthenticatorClient(std::unique_ptr<RESTClient> rest) : rest_(std::move(rest)) {}
WebhookAuthenticatorClient::~WebhookAuthenticatorClient() = default;

Result<std::unique_ptr<WebhookAuthenticatorClient>> WebhookAuthenticatorClient::NewForConfig(const RestConfig& config) {
  Result<std::unique_ptr<RESTClient>> rest = RESTClient::Create(config);
  // An unreadable CA file is therefore reported when the client is made, not on its first call.
  if (!rest) return rest.error();
  return std::make_unique<WebhookAuthenticatorClient>(std::move(*rest));
}

KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Get(std::string_view name) {
  if (auto bad = ValidateName(name)) return *bad;
  return Decode(rest_->Do("GET", WebhookAuthenticatorsPath() + "/" + PathEscape(name), ""));
}

// The name travels in the body and not in the URL, so ValidateName is not needed here.
KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Create(const WebhookAuthenticator& resource) {
  return Decode(rest_->Do("POST", WebhookAuthenticatorsPath(), resource.ToJSON()));
}

KubeResult<WebhookAuthenticator> WebhookAuthenticatorClient::Update(const WebhookAuthenticator& resource) {
  // Taking the name from the document keeps the URL and the body in agreement. A document without
  // metadata.name yields "" and is refused before any request is sent.
  std::string name = resource.Name();
  if (auto bad = ValidateName(name)) return *bad;
  // For a further update use the returned object, since the argument still holds the old
  // resourceVersion.
  return Decode(rest_->Do("PUT", WebhookAuthenticatorsPath() + "/" + PathEscape(name), resource.ToJSON()));
}

}  // namespace zorvik::kube
