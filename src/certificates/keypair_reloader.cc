/*
 * Serves a certificate pair from memory while a detached thread polls the certificate file's
 * modification time and swaps in a newly parsed pair when that time advances. NewKeypairReloader
 * loads the first pair, applies the options and then starts the loop. Each pass of the loop runs
 * under the mutex in LoopControl, which the destructor takes to set the stop flag, while readers
 * of the pair take only certMu. A reload that cannot read or parse the files leaves the old pair
 * in service.
 */
#include "certificates/keypair_reloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/seconds.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace zorvik::certificates {

namespace {

constexpr char kCertReloadIntervalEnvVar[] = "CERT_RELOAD_INTERVAL";

// The instant tick falls due, or nullopt when it lies beyond the clock's range
// (an interval of centuries): that tick never comes.
std::optional<std::chrono::steady_clock::time_point> DueTime(std::chrono::steady_clock::time_point start, int64_t tick,
                                                             std::chrono::nanoseconds interval) {
  using std::chrono::steady_clock;
  // Comparing against the divided headroom keeps tick * interval from overflowing. With a headroom
  // of 100 and an interval of 30, tick 3 falls due at 90, while tick 4 is above 100 / 30 = 3 and
  // gives nullopt. The interval must be positive.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::time_point::max() - start).count();
  if (tick > headroom / interval.count()) return std::nullopt;
  return start + std::chrono::duration_cast<steady_clock::duration>(tick * interval);
}

// Counts nothing: the observer of a reloader created without one.
class NoObserver final : public ReloaderObserverIf {
 public:
  void CertificateReload(bool) override {}
  void ServingCertificateExpiry(int64_t) override {}
};

}  // namespace

// Owned jointly by the reloader and its detached thread, so the mutex and the condition variable
// still exist while the thread leaves its loop after the reloader is gone.
struct LoopControl {
  std::mutex mu;  // held while a pass runs
  std::condition_variable cv;
  bool stop = false;
};

Result<ModTime> StatModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Errorf("stat %s: %s", path, ErrnoText(err));
  }
  return ModTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

ServingCertificate ReadServingCertificate(const std::string& cert_path, const std::string& key_path) {
  ServingCertificate serving;
  Result<std::string> cert = ReadFile(cert_path);
  if (!cert) {
    serving.pair = cert.error();
    serving.failed = ServingCertificate::Step::kCertFile;
    return serving;
  }
  // Set before the key is read, so text stays filled when the key file or the parse fails; success
  // shows in pair and failed, not in text.
  serving.text = std::move(*cert);
  Result<std::string> key = ReadFile(key_path);
  if (!key) {
    serving.pair = key.error();
    serving.failed = ServingCertificate::Step::kKeyFile;
    return serving;
  }
  serving.pair = tls::LoadX509KeyPair(serving.text, *key);
  if (!serving.pair) serving.failed = ServingCertificate::Step::kPair;
  return serving;
}

Result<std::chrono::nanoseconds> ParseCertReloadInterval(const char* value) {
  if (value == nullptr || *value == '\0') return std::chrono::nanoseconds(certReloadIntervalEnvVarDefault);
  const std::optional<int64_t> seconds = ParseWholeSeconds(value);
  if (!seconds || *seconds <= 0) {
    return Errorf("invalid %s %q: want a positive whole number of seconds", kCertReloadIntervalEnvVar,
                  std::string_view(value));
  }
  // ParseWholeSeconds has already refused counts whose nanoseconds would not fit in 64 bits, so
  // this conversion cannot overflow.
  return std::chrono::nanoseconds(std::chrono::seconds(*seconds));
}

// With a 60 s interval and last = 1, a pass ending at 65 s gives tick 2, due at 120 s. One ending
// at 200 s gives max(2, 3) = 3, due at 180 s and so started at once, and tick 2 is dropped.
int64_t nextTickIndex(int64_t last, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds interval) {
  const int64_t latest_due = elapsed.count() > 0 ? elapsed / interval : 0;
  return std::max(last + 1, latest_due);
}

keypairReloader::keypairReloader(std::shared_ptr<const config::ZorvikServiceConfig> conf,
                                 std::shared_ptr<tuskeno::TuskenoConfigurer> configurer)
    : config(std::move(conf)),
      tuskenoConfigurer(std::move(configurer)),
      stat_(StatModTime),
      observer_(std::make_shared<NoObserver>()),
      ConfigureTuskenoFunc(tuskeno::ConfigureTuskeno) {}

// The last reference must not be dropped from inside a pass: the loop's thread already holds mu
// then, and this would lock it again.
keypairReloader::~keypairReloader() {
  if (!loop_) return;
  {
    // Waits for a running pass; the loop sees the flag before its next one.
    std::lock_guard<std::mutex> lock(loop_->mu);
    loop_->stop = true;
  }
  loop_->cv.notify_all();
}

Result<std::string> keypairReloader::maybeReload() {
  ServingCertificate read = ReadServingCertificate(config->CertPath, config->KeyPath);
  switch (read.failed) {
    case ServingCertificate::Step::kNone:
      break;
    case ServingCertificate::Step::kCertFile:
      LOG_ERROR("Unable to read %s : %v", config->CertPath, read.pair.error());
      return read.pair.error();
    case ServingCertificate::Step::kKeyFile:
      LOG_ERROR("Unable to read %s : %v", config->KeyPath, read.pair.error());
      return read.pair.error();
    case ServingCertificate::Step::kPair:
      LOG_ERROR("Unable to parses a public/private key pair: %v", read.pair.error());
      return read.pair.error();
  }
  tls::KeyPairPtr previous;
  {
    // The files were read and parsed before this lock, so handshakes wait for no more than the
    // swap.
    std::unique_lock<std::shared_mutex> lock(certMu);
    previous = std::exchange(cert, std::move(*read.pair));
  }
  // previous is released here, outside the lock.
  return std::move(read.text);
}

tls::KeyPairPtr keypairReloader::Current() const {
  std::shared_lock<std::shared_mutex> lock(certMu);
  return cert;
}

tls::CertificateHook keypairReloader::GetCertificateFunc() {
  // The hook shares ownership, so the reloader lives at least as long as the hook does.
  // shared_from_this needs an object already held by a shared_ptr, as NewKeypairReloader creates
  // it.
  return
      [self = shared_from_this()](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> { return self->Current(); };
}

void keypairReloader::onTick() {
  // The watch stores the new time before the load is tried, so each modification time gets one
  // attempt.
  if (!tlsCertUpdateWatch(*this)) return;
  LOG_INFO("try to reload cert and configure tuskeno since %s is updated", config->CertPath);
  Result<std::string> cert_bytes = maybeReload();
  observer_->CertificateReload(cert_bytes.ok());
  if (!cert_bytes) {
    LOG_INFO("Keeping old TLS certificate because the new one could not be loaded: %v", cert_bytes.error());
    return;
  }
  observer_->ServingCertificateExpiry(tls::LeafNotAfter(*Current()));
  if (config->TuskenoConfig) {
    tuskenoConfigurer->SetCertificate(std::move(*cert_bytes));
    // A broker failure is only logged: the new pair is already being served and stays.
    if (Status s = ConfigureTuskenoFunc(*tuskenoConfigurer); !s) {
      LOG_INFO("Error configuring Tuskeno: %v", s.error());
    }
  }
}

void keypairReloader::startLoop() {
  loop_ = std::make_shared<LoopControl>();
  // The schedule stays on the real steady clock: the condition variable waits
  // on it, so an injected clock could not move the waits.
  const auto start = std::chrono::steady_clock::now();
  // The thread holds the control block, not the reloader: the destructor
  // stops the loop before the reloader goes away.
  std::thread([control = loop_, self = this, start, interval = interval_] {
    sys::NameThisThread("cert-reloader");
    // Held except during the waits below, which release it. The destructor can therefore set stop
    // only between passes, and since stop is tested under the lock just before onTick, self is
    // still alive throughout the pass.
    std::unique_lock<std::mutex> lock(control->mu);
    // Tick 0 is the creation itself, so the first pass comes one interval after it.
    int64_t tick = 1;
    while (true) {
      const auto stopped = [&] { return control->stop; };
      if (auto due = DueTime(start, tick, interval)) {
        control->cv.wait_until(lock, *due, stopped);
      } else {
        control->cv.wait(lock, stopped);
      }
      if (control->stop) return;
      self->onTick();
      tick = nextTickIndex(tick, std::chrono::steady_clock::now() - start, interval);
    }
  }).detach();
}

Result<std::shared_ptr<keypairReloader>> NewKeypairReloader(std::shared_ptr<const config::ZorvikServiceConfig> conf,
                                                            std::shared_ptr<tuskeno::TuskenoConfigurer> configurer,
                                                            ReloaderOptions options) {
  auto reloader = std::make_shared<keypairReloader>(conf, std::move(configurer));
  tls::KeyPairPtr initial = std::move(options.initial);
  if (!initial) {
    ServingCertificate read = ReadServingCertificate(conf->CertPath, conf->KeyPath);
    if (!read.pair) return read.pair.error();
    initial = std::move(*read.pair);
  }
  if (options.observer) reloader->observer_ = std::move(options.observer);
  reloader->observer_->ServingCertificateExpiry(tls::LeafNotAfter(*initial));
  {
    std::unique_lock<std::shared_mutex> lock(reloader->certMu);
    reloader->cert = std::move(initial);
  }
  if (options.interval) {
    if (options.interval->count() <= 0) return Error{"certificate reload interval must be positive"};
    reloader->interval_ = *options.interval;
  }
  if (options.stat) reloader->stat_ = std::move(options.stat);
  if (options.configure_tuskeno) reloader->ConfigureTuskenoFunc = std::move(options.configure_tuskeno);
  LOG_INFO("Start background certificate reload routine");
  // Started last, because the thread reads interval_, observer_, stat_ and ConfigureTuskenoFunc
  // without a lock.
  if (options.start_loop) reloader->startLoop();
  return reloader;
}

bool tlsCertUpdateWatch(keypairReloader& reloader) {
  bool changed = false;
  std::exception_ptr failure;
  try {
    Result<ModTime> mod_time = reloader.stat_(reloader.config->CertPath);
    // This has to end the process, as the next lines dereference mod_time without another test.
    if (!mod_time) LOG_FATAL_PRINT(mod_time.error());
    // CertLastModTime starts at the zero time, so the first pass counts as a change and reloads
    // even an untouched file. Later an equal or older time is no change.
    if (reloader.CertLastModTime < *mod_time) {
      reloader.CertLastModTime = *mod_time;
      changed = true;
    }
  } catch (...) {
    // Kept from leaving the loop's thread, where an uncaught exception would call std::terminate.
    failure = std::current_exception();
    changed = false;
  }
  handleError(failure);
  return changed;
}

// Rethrowing is how the stored exception's type and what() are reached. The stack trace is taken
// here, after unwinding, so it shows the path to this call and not the point of the throw.
void handleError(std::exception_ptr failure) {
  if (!failure) return;
  std::string description;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  LOG_WARNING_PRINT("Unhandled panic doing tls watch", description);
  LOG_WARNING_PRINT("Stack Trace:", log::CurrentStackTrace());
}

}  // namespace zorvik::certificates
