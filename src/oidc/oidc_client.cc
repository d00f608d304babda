#include "oidc/oidc_client.h"

#include <string_view>
#include <variant>

#include "base/base64.h"
#include "base/format.h"
#include "platform/json/members.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/tls/certificate.h"
#include "platform/tls/pem.h"

namespace zorvik::oidc {
namespace {

constexpr std::string_view kWellKnownSuffix = "/.well-known/openid-configuration";

// Handed to the MemberReader below to word its type errors; the wording follows Go's
// encoding/json.
Error DiscoveryTypeError(const json::Value& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into Go struct field oidcDiscoveryDocument.%s of type %s", json::KindName(v),
                name, want);
}

Status DecodeDiscoveryDocument(const json::Value& doc, oidcDiscoveryDocument* out) {
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type oidc.oidcDiscoveryDocument", json::KindName(doc));
  }
  // Absent or null members leave the record as it was.
  const json::MemberReader members = json::MemberReader::Lenient(doc, DiscoveryTypeError);
  // Members are stored one at a time: if jwks_uri has the wrong type, the issuer has already been
  // written when the error returns.
  if (Status s = members.ReadText("issuer", &out->IssuerUrl); !s) return s;
  return members.ReadText("jwks_uri", &out->JwksUri);
}

// The set's member "keys" is found the lenient way; the keys themselves are
// JOSE objects and are read strictly by the key reader.
Status DecodeKeySet(const json::Value& doc, jose::JsonWebKeySet* out) {
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type jose.JSONWebKeySet", json::KindName(doc));
  }
  std::string normalized = "{";
  if (const json::Value* keys = json::LenientMember(doc, "keys")) {
    if (keys->is_array() && keys->as_array().size() > kMaxKeySetKeys) {
      return Errorf("key set of %d keys exceeds the limit of %d keys", keys->as_array().size(), kMaxKeySetKeys);
    }
    normalized += "\"keys\":";
    json::AppendValue(&normalized, *keys);
  }
  normalized += "}";
  Result<jose::JsonWebKeySet> set = jose::ParseJsonWebKeySet(normalized);
  if (!set) return set.error();
  *out = std::move(*set);
  return OkStatus();
}

}  // namespace

oidcHost newOIDCHost(const OIDCHostConfig& hostConfig) {
  oidcHost host;
  // An explicit endpoint wins. Otherwise the suffix, which brings its own leading slash, is
  // appended to the issuer as it stands.
  host.OIDCDiscoveryEndpoint = hostConfig.OIDCDiscoveryEndpoint.empty()
                                   ? hostConfig.Issuer + std::string(kWellKnownSuffix)
                                   : hostConfig.OIDCDiscoveryEndpoint;
  if (hostConfig.TLS && !hostConfig.TLS->CertificateAuthorityData.empty()) {
    Result<std::string> pem = Base64Decode(hostConfig.TLS->CertificateAuthorityData, /*skip_newlines=*/true);
    // A decoding failure leaves TlsCertificate empty, which getCertPool treats as no CA given, so
    // the load goes on.
    if (!pem) {
      LOG_ERROR("Failed to decode base64 certificate data for endpoint %s", host.OIDCDiscoveryEndpoint);
    } else {
      host.TlsCertificate = std::move(*pem);
    }
  }
  return host;
}

CertPoolRef getCertPool(const oidcHost& host) {
  if (host.TlsCertificate.empty()) return nullptr;
  // Blocks after the first are ignored, and the block's label is not looked at here: ParseDER
  // decides whether the bytes are a certificate.
  std::optional<tls::PemBlock> block = tls::DecodeFirstPemBlock(host.TlsCertificate);
  if (!block) {
    LOG_ERROR("Failed to parse certificate PEM for endpoint %s", host.OIDCDiscoveryEndpoint);
    return nullptr;
  }
  Result<tls::Certificate> cert = tls::Certificate::ParseDER(block->bytes);
  if (!cert) {
    LOG_ERROR("Failed to parse certificate for endpoint %s: %v", host.OIDCDiscoveryEndpoint, cert.error());
    return nullptr;
  }
  Result<std::shared_ptr<httpclient::CertPool>> pool = httpclient::CertPool::System();
  if (!pool) {
    LOG_ERROR("Failed to add certificate into the system cert pool for endpoint %s: %v", host.OIDCDiscoveryEndpoint,
              pool.error());
    return nullptr;
  }
  (*pool)->AddCert(*cert);
  LOG_INFO("Able to add certificate into the system cert pool for endpoint %s", host.OIDCDiscoveryEndpoint);
  return std::move(*pool);
}

Result<httpclient::Request> makeGetRequest(const std::string& url) {
  // Checked before a client is chosen, so a bad address, whether from the settings or from a
  // discovery document, ends the attempt without building one.
  if (Status s = httpclient::CheckURL(url); !s) return s.error();
  httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  return request;
}

std::shared_ptr<httpclient::Client> getHttpClient(const CertPoolRef& certPool, httpclient::Client& fallback,
                                                  bool quiet) {
  if (certPool) {
    // A transport of its own: the pool as roots, TLS 1.2 at least, no proxy.
    httpclient::Options options;
    options.root_cas = certPool;
    options.proxy_from_environment = false;
    Result<std::unique_ptr<httpclient::Client>> client = httpclient::Client::Create(options);
    if (client) return std::shared_ptr<httpclient::Client>(std::move(*client));
  }
  if (!quiet) LOG_INFO("Cert pool is nil, use default http client");
  // The caller's client outlives the fetch; share it without owning it.
  return std::shared_ptr<httpclient::Client>(std::shared_ptr<void>(), &fallback);
}

Status parseJsonResponse(const httpclient::Response& response, JsonResult result) {
  // Reader and decoder errors may quote the provider's bytes.
  Result<json::Value> doc = json::Parse(response.body);
  if (!doc) return Errorf("%v", Untrusted(doc.error()));
  // Tested before decoding because both decoders refuse anything but an object. The record keeps
  // its earlier contents and the attempt counts as a success.
  if (doc->is_null()) return OkStatus();
  // The choice is between exactly two alternatives: a third one added to JsonResult would reach
  // the last branch, where std::get throws.
  Status decoded = std::holds_alternative<oidcDiscoveryDocument*>(result)
                       ? DecodeDiscoveryDocument(*doc, std::get<oidcDiscoveryDocument*>(result))
                       : DecodeKeySet(*doc, std::get<jose::JsonWebKeySet*>(result));
  if (!decoded) return Errorf("%v", Untrusted(decoded.error()));
  return OkStatus();
}

Status loadDataFromUrl(const std::string& address, const CertPoolRef& certPool, httpclient::Client& fallback,
                       JsonResult result, bool quiet) {
  Result<httpclient::Request> request = makeGetRequest(address);
  if (!request) return request.error();
  std::shared_ptr<httpclient::Client> client = getHttpClient(certPool, fallback, quiet);
  Result<httpclient::Response> response = client->Do(*request);
  if (!response) return response.error();
  if (response->status_code < 200 || response->status_code > 299) {
    return Errorf("GET %s failed with HTTP status: %s", Untrusted(address), Untrusted(response->status));
  }
  return parseJsonResponse(*response, result);
}

Result<OIDCConfig> LoadOIDCConfiguration(const OIDCHostConfig& hostConfig, const FetchEnv& env, ProviderAccess* access,
                                         std::string* jwksUri) {
  ProviderAccess worked_out;
  worked_out.host = newOIDCHost(hostConfig);
  const oidcHost& host = worked_out.host;
  LOG_INFO("Begin: Load configuration from endpoint: %s", host.OIDCDiscoveryEndpoint);
  worked_out.pool = getCertPool(host);
  // Copied, not moved, because the fetch below still reads worked_out; the pool itself is shared.
  // Doing it before the fetch gives the caller the access data even when the load fails.
  if (access != nullptr) *access = worked_out;

  Result<OIDCConfig> config = fetchOIDCConfiguration(hostConfig, worked_out, env, jwksUri);
  if (!config) return config.error();
  LOG_INFO("End: Successfully loaded configuration from endpoint: %s", host.OIDCDiscoveryEndpoint);
  return config;
}

Result<OIDCConfig> fetchOIDCConfiguration(const OIDCHostConfig& hostConfig, const ProviderAccess& access,
                                          const FetchEnv& env, std::string* jwksUri) {
  const CertPoolRef& pool = access.pool;
  oidcDiscoveryDocument document;
  Status discovered = loadDataFromUrlWithRetry(access.host.OIDCDiscoveryEndpoint, pool, &document, env);
  if (env.observe) env.observe(Document::kDiscovery, discovered.ok());
  if (!discovered) return discovered.error();
  if (jwksUri != nullptr) *jwksUri = document.JwksUri;
  Result<jose::JsonWebKeySet> keySet = fetchKeySet(document.JwksUri, pool, env);
  if (!keySet) return keySet.error();

  // The checks beyond the keys are the builder's to add.
  OIDCConfig config;
  config.IssuerURL = document.IssuerUrl;
  config.KeySet = std::move(*keySet);
  config.Claims = hostConfig.Claims;
  return config;
}

Result<jose::JsonWebKeySet> fetchKeySet(const std::string& jwksUri, const CertPoolRef& certPool, const FetchEnv& env) {
  jose::JsonWebKeySet keySet;
  Status fetched = loadDataFromUrlWithRetry(jwksUri, certPool, &keySet, env);
  // Reported once per call, after the retries and before the error return, so failures are counted
  // too.
  if (env.observe) env.observe(Document::kKeySet, fetched.ok());
  if (!fetched) return fetched.error();
  return keySet;
}

}  // namespace zorvik::oidc
