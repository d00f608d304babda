// The serving-certificate reloader: holds the current serving certificate
// and a background thread that re-reads the certificate and key files
// whenever the certificate file's modification time moves forward, then,
// when broker settings are configured, registers the new certificate text
// with the broker.
//
//   auto reloader = NewKeypairReloader(conf, configurer);
//   if (!reloader) LOG_FATAL("Failed to create keypair reloader: %v", reloader.error());
//   server_options.certificate_hook = (*reloader)->GetCertificateFunc();
//
// Handshakes read the certificate through the hook under the shared side of
// certMu; a reload swaps in a new immutable KeyPair under the exclusive side.
// A certificate file whose status can no longer be read at a tick ends the
// process through FATAL.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "platform/tls/keypair.h"
#include "tuskeno/tuskeno_config.h"

namespace zorvik::certificates {

// The interval when CERT_RELOAD_INTERVAL is unset or empty.
inline constexpr std::chrono::seconds certReloadIntervalEnvVarDefault{60};

// How the background loop reaches the broker.
using ConfigureTuskenoFn = std::function<Status(tuskeno::TuskenoConfigurer&)>;

// A file modification time in UTC, kept as seconds and nanoseconds since the
// epoch so that every time a file system can hold compares exactly. The
// default value is the zero time, earlier than any file's time.
struct ModTime {
  int64_t seconds = std::numeric_limits<int64_t>::min();
  int64_t nanoseconds = 0;

  friend auto operator<=>(const ModTime&, const ModTime&) = default;
};

// Status of a file, following symbolic links; returns its modification time
// or an error "stat <path>: <reason>".
using StatFunc = std::function<Result<ModTime>(const std::string& path)>;
Result<ModTime> StatModTime(const std::string& path);

// CERT_RELOAD_INTERVAL's value (nullptr stands for "unset"): unset or empty
// gives the default; otherwise a decimal whole number of seconds with an
// optional leading "+", positive and small enough that the interval in
// nanoseconds fits in 64 bits. Any other value is an error naming the
// variable and the value.
Result<std::chrono::nanoseconds> ParseCertReloadInterval(const char* value);

// Index of the tick that starts the next pass, after the pass of tick `last`
// ended `elapsed` after creation (tick k falls due at k * interval). A tick
// that fell due during the pass starts the next pass at once; the ticks
// before it were dropped.
int64_t nextTickIndex(int64_t last, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds interval);

// The serving certificate as start-up and each reload read it: the
// certificate file's text (empty when it cannot be read), which a broker
// registration carries, and the pair parsed from both files, or the error of
// reading or parsing them (the texts of tls::LoadX509KeyPairFiles), with the
// step that failed.
struct ServingCertificate {
  enum class Step { kNone, kCertFile, kKeyFile, kPair };
  std::string text;
  Result<tls::KeyPairPtr> pair = Error{"not read"};
  Step failed = Step::kNone;
};
ServingCertificate ReadServingCertificate(const std::string& cert_path, const std::string& key_path);

// Told what the reloader holds and does (the service's metrics count it).
// Called from the creating thread and the reloader's thread.
class ReloaderObserverIf {
 public:
  virtual ~ReloaderObserverIf() = default;
  // A reload after the certificate file changed ended.
  virtual void CertificateReload(bool ok) = 0;
  // The certificate now served expires then (notAfter, seconds since the
  // epoch).
  virtual void ServingCertificateExpiry(int64_t unix_seconds) = 0;
};

// The reloader's collaborators; production uses the defaults, tests replace
// them.
struct ReloaderOptions {
  tls::KeyPairPtr initial;                           // default: read from the configured files
  std::optional<std::chrono::nanoseconds> interval;  // default: certReloadIntervalEnvVarDefault
  StatFunc stat;                                     // default: StatModTime
  bool start_loop = true;                            // false: passes only through onTick()
  ConfigureTuskenoFn configure_tuskeno;              // default: tuskeno::ConfigureTuskeno
  std::shared_ptr<ReloaderObserverIf> observer;      // default: nothing counted
};

struct LoopControl;

class keypairReloader : public std::enable_shared_from_this<keypairReloader> {
 public:
  keypairReloader(std::shared_ptr<const config::ZorvikServiceConfig> conf,
                  std::shared_ptr<tuskeno::TuskenoConfigurer> configurer);
  // Stops the background loop: once this returns no pass runs. Start-up keeps
  // the reloader (and the server's hook holds it) for the life of the process.
  ~keypairReloader();
  keypairReloader(const keypairReloader&) = delete;
  keypairReloader& operator=(const keypairReloader&) = delete;

  // Re-reads and parses both files and swaps the certificate in; returns the
  // certificate file's bytes as parsed. Failures are logged and returned.
  Result<std::string> maybeReload();

  // The server's certificate hook: the current certificate, never an error.
  tls::CertificateHook GetCertificateFunc();

  // One pass of the background loop: the change test, then reload and broker
  // registration when the certificate file changed.
  void onTick();

  // The certificate currently served (what the hook returns).
  tls::KeyPairPtr Current() const;

  std::shared_ptr<const config::ZorvikServiceConfig> config;
  std::shared_ptr<tuskeno::TuskenoConfigurer> tuskenoConfigurer;
  ModTime CertLastModTime;  // background thread only

 private:
  friend Result<std::shared_ptr<keypairReloader>> NewKeypairReloader(std::shared_ptr<const config::ZorvikServiceConfig>,
                                                                     std::shared_ptr<tuskeno::TuskenoConfigurer>,
                                                                     ReloaderOptions);
  friend bool tlsCertUpdateWatch(keypairReloader& reloader);

  void startLoop();

  mutable std::shared_mutex certMu;
  tls::KeyPairPtr cert;  // guarded by certMu

  StatFunc stat_;
  std::shared_ptr<ReloaderObserverIf> observer_;  // never null; set at creation
  ConfigureTuskenoFn ConfigureTuskenoFunc;        // how passes reach the broker; set at creation

  std::chrono::nanoseconds interval_{certReloadIntervalEnvVarDefault};
  std::shared_ptr<LoopControl> loop_;
};

// Loads the certificate and key unless options.initial holds them (through
// ReadServingCertificate; an error comes back unchanged, with no log line),
// reads the interval, logs "Start background certificate reload routine" and
// starts the background loop.
Result<std::shared_ptr<keypairReloader>> NewKeypairReloader(std::shared_ptr<const config::ZorvikServiceConfig> conf,
                                                            std::shared_ptr<tuskeno::TuskenoConfigurer> configurer,
                                                            ReloaderOptions options = {});

// Whether the certificate file's modification time moved past the stored
// one (which then moves to it). A missing file ends the process; an
// exception inside is stopped by handleError and counts as no change.
bool tlsCertUpdateWatch(keypairReloader& reloader);

// The guard of tlsCertUpdateWatch: nothing for a null failure, otherwise the
// two WARNING lines with the failure's description and the stack trace.
void handleError(std::exception_ptr failure);

}  // namespace zorvik::certificates
