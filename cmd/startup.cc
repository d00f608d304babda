#include "cmd/startup.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "certificates/keypair_reloader.h"
#include "cmd/build_info.h"
#include "cmd/file_validator.h"
#include "cmd/oidc_validator.h"
#include "cmd/settings.h"
#include "cmd/shutdown.h"
#include "healthz/healthz.h"
#include "monitoring/monitoring.h"
#include "platform/httpclient/client.h"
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

namespace {

// What reading the configuration file and the environment gives.
struct Inputs {
  std::shared_ptr<const config::ZorvikServiceConfig> conf;
  Settings settings;
};

// What building gives: the server, ready to listen, and what a drain acts on.
struct Service {
  std::unique_ptr<httpserver::Server> server;
  std::shared_ptr<healthz::HealthzHandler> health;
  std::string listen_address;
};

// The configuration file named on the command line, or start-up ends.
std::string ConfigPath(int argc, char** argv) {
  if (argc != 2) {
    // A process started without even a program name still gets a usable line.
    const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "zorvik-selvane";
    LOG_FATAL("Usage: %s <Config file path>", program);
  }
  return argv[1];
}

std::shared_ptr<const config::ZorvikServiceConfig> ReadConfig(const std::string& config_path) {
  Result<std::string> bytes = ReadFile(config_path);
  if (!bytes) LOG_FATAL("Failed to read config file %s: %v", config_path, bytes.error());

  Result<std::shared_ptr<const config::ZorvikServiceConfig>> parsed = config::InitConfig(*bytes);
  if (!parsed) LOG_FATAL("Error loading config file %s: %v", config_path, parsed.error());
  return *parsed;
}

// The value of a setting about to act, or start-up ends with why it is
// invalid (after `prefix`, the words of the step it ends).
template <typename T>
const T& Valid(const Result<T>& setting, const char* prefix = "") {
  if (!setting) LOG_FATAL("%s%v", prefix, setting.error());
  return *setting;
}

Service Build(const Inputs& in) {
  const std::shared_ptr<const config::ZorvikServiceConfig>& conf = in.conf;
  const Settings& settings = in.settings;

  // What the review endpoint takes beyond the plain TokenReview contract.
  web::ReviewOptions review_options;
  review_options.versions = Valid(settings.token_review_versions);
  review_options.unavailable_keys_as_error = Valid(settings.unavailable_keys_as_error);

  // Metrics are served from here on, so that a slow provider shows; the
  // listener lives for the life of the process. Every object that counts
  // gets them through its options.
  auto metrics = std::make_shared<monitoring::ServiceMetrics>(review_options.unavailable_keys_as_error);
  metrics->SetBuildInfo(BuildVersion, BuildNumber, BuildType);
  if (const auto& address = Valid(settings.metrics_address, "Failed to start the metrics listener: ")) {
    auto listener = monitoring::StartMetricsListener(*address, metrics);
    if (!listener) LOG_FATAL("Failed to start the metrics listener: %v", listener.error());
    LOG_INFO("Serving metrics on http://%s/metrics", (*listener)->BoundAddress());
    (void)listener->release();
  }

  // Unset: the providers are read once, below, as they always were.
  const std::optional<std::chrono::nanoseconds>& refresh_interval = Valid(settings.provider_refresh_interval);

  std::shared_ptr<validation::MultiValidator> registry = validation::NewMultiValidator();

  // The checks a configured provider's tokens meet beyond its keys. A
  // variable for a provider that is not configured checks nothing, but a
  // bad value still ends start-up.
  const auto configured = [](const oidc::OIDCHostConfig* host) { return host != nullptr && !host->Issuer.empty(); };
  ProviderChecks primary_checks, alternate_checks;
  struct ProviderRow {
    const char* which;
    const oidc::OIDCHostConfig* host;
    const ProviderSettings* settings;
    ProviderChecks* checks;
  };
  const ProviderRow providers[] = {
      {"primary", conf->OIDCHostConfig.get(), &settings.primary_provider, &primary_checks},
      {"alternate", conf->AltOIDCHostConfig.get(), &settings.alternate_provider, &alternate_checks},
  };
  for (const ProviderRow& row : providers) {
    const std::vector<std::string>& audiences = Valid(row.settings->audiences);
    if (audiences.empty() || !configured(row.host)) continue;
    row.checks->audiences = audiences;
    LOG_INFO("Audience check for %s OIDCHost %s: accepted audiences %q", row.which, OIDCHostValidatorName(*row.host),
             audiences);
  }
  for (const ProviderRow& row : providers) {
    const std::vector<std::string>& algorithms = Valid(row.settings->signing_algorithms);
    if (algorithms.empty() || !configured(row.host)) continue;
    row.checks->signing_algorithms = algorithms;
    LOG_INFO("Signing algorithm check for %s OIDCHost %s: accepted algorithms %q", row.which,
             OIDCHostValidatorName(*row.host), algorithms);
  }
  const auto checks_for = [&](const oidc::OIDCHostConfig* host) -> const ProviderChecks& {
    return host == conf->AltOIDCHostConfig.get() ? alternate_checks : primary_checks;
  };
  // A token of a configured provider that is not loaded is refused for want
  // of its keys, not for its issuer.
  if (review_options.unavailable_keys_as_error) {
    for (const oidc::OIDCHostConfig* host : {conf->OIDCHostConfig.get(), conf->AltOIDCHostConfig.get()}) {
      if (configured(host)) registry->ExpectProvider(OIDCHostValidatorName(*host), host->Issuer);
    }
  }

  // The client of the providers' fetches that name no CA of their own, at
  // start-up and while serving (the refresher keeps it).
  httpclient::Options client_options;
  client_options.no_proxy = settings.no_proxy;
  Result<std::unique_ptr<httpclient::Client>> created_client = httpclient::Client::Create(client_options);
  if (!created_client) LOG_FATAL("Failure creating the providers' HTTP client: %v", created_client.error());
  const std::shared_ptr<httpclient::Client> provider_client = std::move(*created_client);

  std::vector<providers::Provider> followed;
  const auto load_provider = [&](const oidc::OIDCHostConfig& host, monitoring::ValidatorSource source,
                                 const char* which) {
    providers::Provider provider;
    provider.source = source;
    oidc::FetchEnv env;
    env.client = provider_client.get();
    env.observe = providers::FetchCounter(metrics, source);
    if (Status s = addValidatorConfigurationFromOIDCHost(host, checks_for(&host), *registry, env, &provider); !s) {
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
      if (configured(row.host)) load_provider(*row.host, row.source, row.which);
      continue;
    }
    if (row.folder->empty()) continue;
    if (Status s = addValidatorConfigurationFromFile(*row.folder, *registry); !s) {
      LOG_FATAL("Failure loading %s validator configuration file: %v", row.which, s.error());
    }
    metrics->ValidatorLoaded(row.source);
  }

  if (refresh_interval) {
    providers::RefresherOptions options;
    options.interval = *refresh_interval;
    options.observer = metrics;
    options.client = provider_client;
    options.build = [alternate_host = conf->AltOIDCHostConfig, primary = primary_checks, alternate = alternate_checks](
                        const oidc::OIDCHostConfig& host,
                        const oidc::OIDCConfig& loaded) -> std::shared_ptr<validation::OIDCValidatorIf> {
      return newProviderValidator(&host == alternate_host.get() ? alternate : primary, loaded);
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
    auto created = tuskeno::CreateTuskenoConfigurer(*conf, std::move(serving.text), settings.in_cluster, {}, metrics);
    if (!created) LOG_FATAL("Failure creating tuskeno configurer: %v", created.error());
    configurer = *created;
    if (Status s = configurer->Configure(); !s) {
      LOG_FATAL("Failure configuring tuskeno configurer initially: %v", s.error());
    }
  }

  if (!serving.pair) LOG_FATAL("Failed to create keypair reloader: %v", serving.pair.error());
  certificates::ReloaderOptions reloader_options;
  reloader_options.initial = *serving.pair;
  reloader_options.interval = Valid(settings.cert_reload_interval, "Failed to create keypair reloader: ");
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

  const unsigned threads = Valid(settings.server_threads);
  const httpserver::ClientMemoryBudget& budget = Valid(settings.client_memory_budget);
  const std::chrono::seconds error_log_interval = Valid(settings.connection_error_log_interval);
  LOG_INFO("Client memory budget: %d MiB, %s", budget.bytes >> 20, budget.source);

  httpserver::ServerOptions options;
  options.listen_address = listen_address;
  options.threads = threads;
  options.limits.client_memory_bytes = static_cast<size_t>(budget.bytes);
  // Handshakes that name no server get the pair start-up read; a reload
  // changes what the hook returns.
  options.static_certificate = (*reloader)->Current();
  options.certificate_hook = (*reloader)->GetCertificateFunc();
  options.router = router;
  options.observer = metrics;
  options.error_log_interval = error_log_interval;
  auto server = httpserver::Server::Create(std::move(options));
  if (!server) LOG_FATAL("Error while beginning to serve TLS on %s: %v", listen_address, server.error());
  return Service{std::move(*server), std::move(health_handler), listen_address};
}

[[noreturn]] void Serve(Service& service, bool drain) {
  if (drain) DrainOnSignal(*service.server, *service.health);
  Status served = service.server->ListenAndServe();
  LOG_FATAL("Error while beginning to serve TLS on %s: %v", service.listen_address,
            served ? Error{"http: Server closed"} : served.error());
}

}  // namespace

void Run(int argc, char** argv) {
  // Logging goes to standard output for every severity; nothing to set up.
  LOG_INFO("Starting Zorvik selvane service version:%s buildnumber:%s buildtype:%s", BuildVersion, BuildNumber,
           BuildType);
  const std::string config_path = ConfigPath(argc, argv);
  // Every variable is read here; each ends start-up, if invalid, where it
  // acts.
  Settings settings = ReadSettings(std::getenv);
  // Before any thread starts: with a drain, only one thread takes the
  // signals.
  const std::optional<std::chrono::seconds> drain = Valid(settings.shutdown_drain);
  HandleTerminationSignals(drain);
  const Inputs inputs{ReadConfig(config_path), std::move(settings)};
  Service service = Build(inputs);
  Serve(service, drain.has_value());
}

}  // namespace zorvik
