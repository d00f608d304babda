// Loading an ID-token validator's issuer and keys from an OpenID Connect
// provider: the discovery document, then the JSON Web Key Set it points to,
// each fetched over HTTPS with up to three attempts and a randomized backoff.
//
//   Result<OIDCConfig> c = LoadOIDCConfiguration(hostConfig);
//   if (!c) return c.error();   // the last attempt's error
//
// A CA given in the provider's settings (base64 of a PEM certificate) is
// trusted in addition to the system's roots; trouble with it is logged and the
// system's roots alone are used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "oidc/oidc_host_config.h"
#include "platform/httpclient/cert_pool.h"
#include "platform/httpclient/client.h"
#include "platform/jose/jose.h"
#include "platform/sys/sys.h"

namespace zorvik::oidc {

// The result of a load.
struct OIDCConfig {
  std::string IssuerURL;                  // the document's "issuer", verbatim
  jose::JsonWebKeySet KeySet;             // the keys fetched from "jwks_uri"
  std::shared_ptr<ClaimMappings> Claims;  // the provider settings' record, shared; may be null
  std::vector<std::string>
      Audiences;  // the provider's accepted audiences (filled by whoever builds its validator); empty: no check
  std::vector<std::string> SigningAlgorithms;  // the provider's accepted algorithms (likewise); empty: RS256
};

// The working form of a provider during one load.
struct oidcHost {
  std::string OIDCDiscoveryEndpoint;  // effective discovery URL
  std::string TlsCertificate;         // decoded CA data (PEM text); empty when none
};

// The members of the discovery document that are read.
struct oidcDiscoveryDocument {
  std::string IssuerUrl;  // "issuer"
  std::string JwksUri;    // "jwks_uri"
};

// A pool of trusted roots, or none (null) for the fetches' shared client.
using CertPoolRef = std::shared_ptr<const httpclient::CertPool>;

// The record one fetch decodes into.
using JsonResult = std::variant<oidcDiscoveryDocument*, jose::JsonWebKeySet*>;

inline constexpr int kMaxAttempts = 3;
// Keys a fetched key set may hold: a token without a key id is tried against
// every key, so more would be unbounded work per token. A larger set fails
// the attempt, as a body over the size limit does.
inline constexpr size_t kMaxKeySetKeys = 128;

// The two documents of a load.
enum class Document { kDiscovery, kKeySet };

// How the fetches run: the client they share, where the retry sleeps and
// draws its randomness (tests replace both), and what the service does while
// serving.
struct FetchEnv {
  // The client of the fetches for a provider that names no CA of its own
  // (start-up's, which carries the proxy settings); required, and it outlives
  // the fetches.
  httpclient::Client* client = nullptr;
  sys::Sleeper* sleeper = &sys::Sleeper::System();
  sys::RandomSource* random = &sys::RandomSource::System();
  // A fetch made while the service serves: it logs nothing (its caller says
  // what came of it) and does not wait after its last attempt.
  bool background = false;
  int attempts = kMaxAttempts;
  // A key set without a key fails the attempt ("key set holds no key"):
  // fetches that would replace working keys with none.
  bool require_keys = false;
  // Told how each fetch (its retries included) ended; may be empty.
  std::function<void(Document document, bool ok)> observe;
};

// What a load works out from a provider's settings before it fetches: the
// effective discovery URL and the trust for both fetches.
struct ProviderAccess {
  oidcHost host;
  CertPoolRef pool;
};

// Logs the begin and end lines around fetchOIDCConfiguration. When `access`
// is given it receives what the load worked out, also when a fetch fails;
// `jwksUri` receives the key set's address.
Result<OIDCConfig> LoadOIDCConfiguration(const OIDCHostConfig& hostConfig, const FetchEnv& env = {},
                                         ProviderAccess* access = nullptr, std::string* jwksUri = nullptr);

// The fetches of a load: the discovery document, then the key set at its
// "jwks_uri" (stored in *jwksUri when given), each with retries.
Result<OIDCConfig> fetchOIDCConfiguration(const OIDCHostConfig& hostConfig, const ProviderAccess& access,
                                          const FetchEnv& env, std::string* jwksUri = nullptr);

// One key-set fetch, with env.attempts attempts.
Result<jose::JsonWebKeySet> fetchKeySet(const std::string& jwksUri, const CertPoolRef& certPool, const FetchEnv& env);

oidcHost newOIDCHost(const OIDCHostConfig& hostConfig);

// System roots plus the first PEM block's certificate, or null (each failure
// logged).
CertPoolRef getCertPool(const oidcHost& host);

// One fetch attempt: GET with "Accept: application/json", a 2xx status, and
// the body decoded into `result`. The request goes through getHttpClient's
// choice between a client for `certPool` and `fallback`. `quiet`:
// getHttpClient logs nothing.
Status loadDataFromUrl(const std::string& address, const CertPoolRef& certPool, httpclient::Client& fallback,
                       JsonResult result, bool quiet = false);

Result<httpclient::Request> makeGetRequest(const std::string& url);

// A client trusting `certPool`, or `fallback` (not owned) when null or when
// no client can be made for it (logged unless `quiet`).
std::shared_ptr<httpclient::Client> getHttpClient(const CertPoolRef& certPool, httpclient::Client& fallback,
                                                  bool quiet = false);

// Decodes the body into `result`; a body of JSON null leaves it unchanged. A
// key set of more than kMaxKeySetKeys keys fails with "key set of %d keys
// exceeds the limit of 128 keys", before its keys are read.
Status parseJsonResponse(const httpclient::Response& response, JsonResult result);

// Backoff and retry.

inline constexpr int64_t kInitialIntervalMillis = 500;
inline constexpr int64_t kMaxIntervalMillis = 60000;

// Up to env.attempts (three) attempts of loadDataFromUrl, waiting after each
// failed one (but the last, for a background fetch); the last attempt's
// error when all fail.
Status loadDataFromUrlWithRetry(const std::string& address, const CertPoolRef& certPool, JsonResult result,
                                const FetchEnv& env = {});

// The delay that follows a delay of currentIntervalMillis: 1.5 times a random
// point of [0.5, 1.5] x current (+1), truncated, at most 60000. When the
// random source fails, the window's lower end is used.
int64_t nextBackOffMillis(double currentIntervalMillis, sys::RandomSource& random = sys::RandomSource::System());

// A uniformly random multiple of 2^-53 in [0, 1).
Result<double> Float64(sys::RandomSource& random = sys::RandomSource::System());

// A uniformly random integer in [0, max); max must be positive.
Result<int64_t> Intn(int64_t max, sys::RandomSource& random = sys::RandomSource::System());

}  // namespace zorvik::oidc
