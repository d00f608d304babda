// Follows the configured OpenID Connect providers while the service runs
// (opt-in, environment variable PROVIDER_REFRESH_INTERVAL):
//
// - every interval, each provider whose validator serves is loaded again
//   (discovery document, then key set, with the usual retries); a changed
//   issuer or key set replaces its validator in the registry, a failure keeps
//   the validator it has;
// - a provider that gave no validator at start-up is tried again every
//   kLateRetry (or every interval, if shorter) until it loads, and is then
//   registered under its name, unless a later source holds that name;
// - a token that names a key its provider's set lacks has that key set
//   fetched again (KeySetGate bounds how often), and the reviews waiting for
//   it are told when it arrives.
//
//   auto interval = ParseProviderRefreshInterval(value);  // at start-up
//   if (!interval) LOG_FATAL("%v", interval.error());
//   if (*interval) {
//     RefresherOptions options;
//     options.interval = **interval;
//     options.build = build;   // the same validator factory start-up uses
//     auto r = std::make_unique<Refresher>(registry, std::move(providers), std::move(options));
//     r->Start();
//   }
//
// Each followed provider has a thread of its own for its fetches, which may
// block for as long as the fetch bounds allow; one more thread ends the
// waits of reviews. Nothing here runs on a server thread except
// AwaitKeySet, which only takes note and returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "oidc/oidc_client.h"
#include "oidc/oidc_host_config.h"
#include "platform/sys/sys.h"
#include "validation/multi_validator.h"
#include "validation/validator_if.h"

namespace zorvik::providers {

inline constexpr std::chrono::seconds kLateRetry{10};

// PROVIDER_REFRESH_INTERVAL's value (nullptr stands for "unset"): unset or
// empty gives no interval (nothing is followed); otherwise a decimal whole
// number of seconds with an optional leading "+", positive and small enough
// that the interval in nanoseconds fits in 64 bits. Any other value is an
// error naming the variable and the value.
Result<std::optional<std::chrono::nanoseconds>> ParseProviderRefreshInterval(const char* value);

// Where a validator came from.
enum class ValidatorSource { kPrimaryProvider, kAlternateProvider, kPrimaryFile, kAlternateFile, kCount };

// Told what the providers load (the service's metrics count it): at start-up
// and from the refresher's threads, concurrently.
class ProviderObserverIf {
 public:
  virtual ~ProviderObserverIf() = default;
  // A validator from the source was loaded (at start-up or, for a provider
  // followed while serving, later).
  virtual void ValidatorLoaded(ValidatorSource source) = 0;
  // A provider's fetch of one document, its retries included, ended.
  virtual void ProviderFetch(ValidatorSource source, oidc::Document document, bool ok) = 0;
  // The number of keys in the set the provider's validator holds now.
  virtual void ProviderKeys(ValidatorSource source, size_t keys) = 0;
};

// Reports each fetch's outcome to the observer under the provider's source
// (FetchEnv::observe); empty for a null observer.
std::function<void(oidc::Document, bool)> FetchCounter(std::shared_ptr<ProviderObserverIf> observer,
                                                       ValidatorSource source);

// One configured provider as start-up left it.
struct Provider {
  ValidatorSource source;  // kPrimaryProvider or kAlternateProvider
  // The provider's settings in the service configuration, which outlives the
  // refresher; every validator of this provider is built from them.
  const oidc::OIDCHostConfig* host_config = nullptr;
  std::string name;             // its registry name
  oidc::ProviderAccess access;  // discovery URL and trust, worked out at start-up
  // The start-up load and the validator built from it; absent when it failed.
  std::optional<oidc::OIDCConfig> loaded;
  std::string jwks_uri;  // where loaded->KeySet came from
  std::shared_ptr<validation::OIDCValidatorIf> validator;
};

// Builds a provider's validator from its settings and what was fetched (the
// start-up path uses the same function).
using ValidatorFactory = std::function<std::shared_ptr<validation::OIDCValidatorIf>(
    const oidc::OIDCHostConfig& hostConfig, const oidc::OIDCConfig& loaded)>;

struct RefresherOptions {
  std::chrono::nanoseconds interval{0};
  ValidatorFactory build;
  sys::Clock* clock = &sys::Clock::System();     // for KeySetGate's bounds
  std::shared_ptr<ProviderObserverIf> observer;  // default: nothing counted
  // The client of the default fetches for a provider without a CA of its
  // own (start-up's); kept for the refresher's life. Required unless both
  // fetches below are replaced.
  std::shared_ptr<httpclient::Client> client;
  // The fetches, without log lines; default: the discovery loader's, through
  // `client`. Tests replace them. `load` fetches both documents with retries and stores the
  // key set's address in *jwksUri; `load_key_set` makes one attempt.
  std::function<Result<oidc::OIDCConfig>(const Provider&, std::string* jwksUri)> load;
  std::function<Result<jose::JsonWebKeySet>(const Provider&, const std::string& jwksUri)> load_key_set;
};

class Refresher final {
 public:
  // Takes the providers in start-up order (primary first). Those whose
  // validator is registered under their name are followed from now on (their
  // registry entries are stored again with their key-set follower), those
  // that failed are late unless a later source took their name, the others
  // are left alone. No thread runs until Start.
  Refresher(std::shared_ptr<validation::MultiValidator> registry, std::vector<Provider> providers,
            RefresherOptions options);
  // Stops the threads and waits for them (a fetch in progress is waited for).
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts a thread for each provider that is followed or late, and one that
  // ends the waits of reviews; none when there is no such provider.
  void Start();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvik::providers
