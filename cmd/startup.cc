#include "cmd/startup.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/file.h"
#include "certificates/cert_util.h"
#include "cmd/build_info.h"
#include "cmd/file_validator.h"
#include "cmd/oidc_validator.h"
#include "cmd/shutdown.h"
#include "healthz/healthz.h"
#include "monitoring/monitoring.h"
#include "platform/httpserver/memory_budget.h"
#include "platform/httpserver/server.h"
#include "platform/log/log.h"
#include "providers/refresher.h"
#include "tuskeno/tuskeno_config.h"
#include "validation/multi_validator.h"
#include "web/token_review_endpoint.h"

namespace zorvik {

Status InitTokenReviewEndpoint(httpserver::Router& router, const config::ZorvikServiceConfig& config,
                               std::shared_ptr<httpserver::Handler> handler) {
  if (Status s = router.Handle(config.Endpoint, std::move(handler)); !s) return s;
  LOG_INFO("Preparing to serve token review requests on https://localhost:%d%s", config.Port, config.Endpoint);
  return OkStatus();
}

Status InitHealthzEndpoint(httpserver::Router& router, const config::ZorvikServiceConfig& config,
                           std::shared_ptr<healthz::HealthzHandler> handler) {
  if (Status s = router.Handle("/healthz", std::move(handler)); !s) return s;
  LOG_INFO("Preparing to serve health checks on https://localhost:%d%s", config.Port, "/healthz");
  return OkStatus();
}

void Run(int argc, char** argv) {
  // Logging goes to standard output for every severity; nothing to set up.
  LOG_INFO("Starting Zorvik selvane service version:%s buildnumber:%s buildtype:%s", BuildVersion, BuildNumber,
           BuildType);

  if (argc != 2) {
    // A process started without even a program name still gets a usable line.
    const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "zorvik-selvane";
    LOG_FATAL("Usage: %s <Config file path>", program);
  }
  const std::string config_path = argv[1];

  // Before any thread starts: with a drain, only one thread takes the
  // signals.
  auto drain = ShutdownDrainFromEnvironment();
  if (!drain) LOG_FATAL("%v", drain.error());
  HandleTerminationSignals(*drain);

  Result<std::string> bytes = ReadFile(config_path);
  if (!bytes) LOG_FATAL("Failed to read config file %s: %v", config_path, bytes.error());

  Result<std::shared_ptr<const config::ZorvikServiceConfig>> parsed = config::InitConfig(*bytes);
  if (!parsed) LOG_FATAL("Error loading config file %s: %v", config_path, parsed.error());
  std::shared_ptr<const config::ZorvikServiceConfig> conf = *parsed;

  // What the review endpoint takes beyond the plain TokenReview contract.
  web::ReviewOptions review_options;
  auto versions = web::GetTokenReviewVersions();
  if (!versions) LOG_FATAL("%v", versions.error());
  review_options.versions = *versions;
  auto unavailable_keys_as_error = web::GetUnavailableKeysAsError();
  if (!unavailable_keys_as_error) LOG_FATAL("%v", unavailable_keys_as_error.error());
  review_options.unavailable_keys_as_error = *unavailable_keys_as_error;

  // Metrics are served from here on, so that a slow provider shows; the
  // listener lives for the life of the process. Every object that counts
  // gets them through its options.
  auto metrics = std::make_shared<monitoring::ServiceMetrics>(review_options.unavailable_keys_as_error);
  metrics->SetBuildInfo(BuildVersion, BuildNumber, BuildType);
  auto metrics_address = monitoring::GetMetricsAddress();
  if (!metrics_address) LOG_FATAL("Failed to start the metrics listener: %v", metrics_address.error());
  if (*metrics_address) {
    auto listener = monitoring::StartMetricsListener(**metrics_address, metrics);
    if (!listener) LOG_FATAL("Failed to start the metrics listener: %v", listener.error());
    LOG_INFO("Serving metrics on http://%s/metrics", (*listener)->BoundAddress());
    (void)listener->release();
  }

  // Unset: the providers are read once, here, as they always were.
  auto refresh_interval = providers::GetProviderRefreshInterval();
  if (!refresh_interval) LOG_FATAL("%v", refresh_interval.error());

  std::shared_ptr<validation::MultiValidator> registry = validation::NewMultiValidator();

  // A provider's accepted audiences go into its own settings record, so that
  // every validator built from those settings checks them. A variable for a
  // provider that is not configured is still read: a bad value ends start-up.
  for (const auto& [variable, which, host] :
       {std::tuple{oidc::kPrimaryProviderAudiencesEnvVar, "primary", conf->OIDCHostConfig.get()},
        std::tuple{oidc::kAlternateProviderAudiencesEnvVar, "alternate", conf->AltOIDCHostConfig.get()}}) {
    Result<std::vector<std::string>> audiences = oidc::GetProviderAudiences(variable);
    if (!audiences) LOG_FATAL("%v", audiences.error());
    if (audiences->empty() || host == nullptr || host->Issuer.empty()) continue;
    host->Audiences = std::move(*audiences);
    LOG_INFO("Audience check for %s OIDCHost %s: accepted audiences %q", which, OIDCHostValidatorName(*host),
             host->Audiences);
  }
  // The same for the algorithms a provider's tokens may be signed with.
  for (const auto& [variable, which, host] :
       {std::tuple{oidc::kPrimaryProviderSigningAlgorithmsEnvVar, "primary", conf->OIDCHostConfig.get()},
        std::tuple{oidc::kAlternateProviderSigningAlgorithmsEnvVar, "alternate", conf->AltOIDCHostConfig.get()}}) {
    Result<std::vector<std::string>> algorithms = oidc::GetProviderSigningAlgorithms(variable);
    if (!algorithms) LOG_FATAL("%v", algorithms.error());
    if (algorithms->empty() || host == nullptr || host->Issuer.empty()) continue;
    host->SigningAlgorithms = std::move(*algorithms);
    LOG_INFO("Signing algorithm check for %s OIDCHost %s: accepted algorithms %q", which, OIDCHostValidatorName(*host),
             host->SigningAlgorithms);
  }
  // A token of a configured provider that is not loaded is refused for want
  // of its keys, not for its issuer.
  if (review_options.unavailable_keys_as_error) {
    for (const oidc::OIDCHostConfig* host : {conf->OIDCHostConfig.get(), conf->AltOIDCHostConfig.get()}) {
      if (host != nullptr && !host->Issuer.empty())
        registry->ExpectProvider(OIDCHostValidatorName(*host), host->Issuer);
    }
  }

  std::vector<providers::Provider> followed;
  const auto load_provider = [&](const oidc::OIDCHostConfig& host, monitoring::ValidatorSource source,
                                 const char* which) {
    providers::Provider provider;
    provider.source = source;
    oidc::FetchEnv env;
    env.observe = providers::FetchCounter(metrics, source);
    if (Status s = addValidatorConfigurationFromOIDCHost(host, *registry, env, &provider); !s) {
      LOG_ERROR("Failure loading %s OIDCHost validator configuration: %v", which, s.error());
    } else {
      metrics->ValidatorLoaded(source);
      metrics->ProviderKeys(source, provider.loaded->KeySet.keys.size());
    }
    followed.push_back(std::move(provider));
  };
  // The validator sources in the order they are loaded (a later source's
  // validator replaces an earlier one's of the same name). A provider that
  // fails is logged and left out; a file that fails ends start-up.
  struct ValidatorSourceRow {
    monitoring::ValidatorSource source;
    const char* which;
    const oidc::OIDCHostConfig* host;  // set for a provider
    const std::string* folder;         // set for a validator file
  };
  const ValidatorSourceRow sources[] = {
      {monitoring::ValidatorSource::kPrimaryProvider, "primary", conf->OIDCHostConfig.get(), nullptr},
      {monitoring::ValidatorSource::kAlternateProvider, "alternate", conf->AltOIDCHostConfig.get(), nullptr},
      {monitoring::ValidatorSource::kPrimaryFile, "primary", nullptr, &conf->ConfigFolderPath},
      {monitoring::ValidatorSource::kAlternateFile, "alternate", nullptr, &conf->AltConfigFolderPath},
  };
  for (const ValidatorSourceRow& row : sources) {
    if (row.folder == nullptr) {
      if (row.host != nullptr && !row.host->Issuer.empty()) load_provider(*row.host, row.source, row.which);
      continue;
    }
    if (row.folder->empty()) continue;
    if (Status s = addValidatorConfigurationFromFile(*row.folder, *registry); !s) {
      LOG_FATAL("Failure loading %s validator configuration file: %v", row.which, s.error());
    }
    metrics->ValidatorLoaded(row.source);
  }

  if (*refresh_interval) {
    providers::RefresherOptions options;
    options.interval = **refresh_interval;
    options.observer = metrics;
    options.build = [](const oidc::OIDCConfig& loaded) -> std::shared_ptr<validation::OIDCValidatorIf> {
      return newProviderValidator(loaded);
    };
    // Never destroyed: its threads run for the life of the process, and one
    // may sit in a fetch when the process ends.
    auto* refresher = new providers::Refresher(registry, std::move(followed), std::move(options));
    refresher->Start();
  }

  // The serving certificate is read once, here. The first registration
  // carries its text, so that a restart does not blank the bundle of an
  // existing resource until the reloader's first pass; a file that cannot be
  // read now registers without one. The reloader starts with its pair, or
  // start-up ends with why there is none.
  certificates::ServingCertificate serving = certificates::ReadServingCertificate(conf->CertPath, conf->KeyPath);

  auto configurer = std::make_shared<tuskeno::TuskenoConfigurer>();
  if (conf->TuskenoConfig) {
    auto created = tuskeno::CreateTuskenoConfigurer(*conf, std::move(serving.text), {}, metrics);
    if (!created) LOG_FATAL("Failure creating tuskeno configurer: %v", created.error());
    configurer = *created;
    if (Status s = configurer->Configure(); !s) {
      LOG_FATAL("Failure configuring tuskeno configurer initially: %v", s.error());
    }
  }

  if (!serving.pair) LOG_FATAL("Failed to create keypair reloader: %v", serving.pair.error());
  certificates::ReloaderOptions reloader_options;
  reloader_options.initial = *serving.pair;
  reloader_options.observer = metrics;
  auto reloader = certificates::NewKeypairReloader(conf, configurer, std::move(reloader_options));
  if (!reloader) LOG_FATAL("Failed to create keypair reloader: %v", reloader.error());

  const std::string listen_address = Sprintf(":%d", conf->Port);

  auto router = std::make_shared<httpserver::Router>();
  auto review_handler = std::make_shared<web::TokenReviewHandler>(registry, metrics, review_options);
  if (Status s = InitTokenReviewEndpoint(*router, *conf, review_handler); !s) {
    LOG_FATAL("Unable to register the token review endpoint %q: %v", conf->Endpoint, s.error());
  }
  auto health_handler = std::make_shared<healthz::HealthzHandler>();
  if (Status s = InitHealthzEndpoint(*router, *conf, health_handler); !s) {
    LOG_FATAL("Unable to register the health endpoint: %v", s.error());
  }

  auto threads = httpserver::ServerThreadsFromEnvironment();
  if (!threads) LOG_FATAL("%v", threads.error());
  auto budget = httpserver::ClientMemoryBudgetFromEnvironment();
  if (!budget) LOG_FATAL("%v", budget.error());
  auto error_log_interval = httpserver::ParseConnectionErrorLogInterval(std::getenv("CONNECTION_ERROR_LOG_INTERVAL"));
  if (!error_log_interval) LOG_FATAL("%v", error_log_interval.error());
  LOG_INFO("Client memory budget: %d MiB, %s", budget->bytes >> 20, budget->source);

  httpserver::ServerOptions options;
  options.listen_address = listen_address;
  options.threads = *threads;
  options.limits.client_memory_bytes = static_cast<size_t>(budget->bytes);
  // Handshakes that name no server get the pair start-up read; a reload
  // changes what the hook returns.
  options.static_certificate = (*reloader)->Current();
  options.certificate_hook = (*reloader)->GetCertificateFunc();
  options.router = router;
  options.observer = metrics;
  options.error_log_interval = *error_log_interval;
  auto server = httpserver::Server::Create(std::move(options));
  if (!server) LOG_FATAL("Error while beginning to serve TLS on %s: %v", listen_address, server.error());
  if (*drain) DrainOnSignal(**server, *health_handler);
  Status served = (*server)->ListenAndServe();
  LOG_FATAL("Error while beginning to serve TLS on %s: %v", listen_address,
            served ? Error{"http: Server closed"} : served.error());
}

}  // namespace zorvik
