#include "providers/refresher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/seconds.h"
#include "platform/log/log.h"
#include "providers/key_set_gate.h"

namespace zorvik::providers {

namespace {

constexpr char kRefreshIntervalEnvVar[] = "PROVIDER_REFRESH_INTERVAL";

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether both sets hold the same keys, in whatever order: a provider that
// only reorders its set has not changed it.
bool SameKeys(const jose::JsonWebKeySet& a, const jose::JsonWebKeySet& b) {
  if (a.keys.size() != b.keys.size()) return false;
  std::vector<bool> matched(b.keys.size(), false);
  for (const jose::JsonWebKey& key : a.keys) {
    size_t j = 0;
    while (j < b.keys.size() && (matched[j] || !jose::SameKey(key, b.keys[j]))) ++j;
    if (j == b.keys.size()) return false;
    matched[j] = true;
  }
  return true;
}

// The key ids of a set, in its order.
std::vector<std::string> KidsOf(const jose::JsonWebKeySet& set) {
  std::vector<std::string> kids;
  kids.reserve(set.keys.size());
  for (const jose::JsonWebKey& key : set.keys) kids.push_back(key.kid());
  return kids;
}

// A fetch made while serving, counted under the provider's source. A set
// without a key fails it: it would replace working keys with none.
oidc::FetchEnv BackgroundEnv(httpclient::Client& client, const std::shared_ptr<ProviderObserverIf>& observer,
                             ValidatorSource source, int attempts) {
  oidc::FetchEnv env;
  env.client = &client;
  env.background = true;
  env.attempts = attempts;
  env.require_keys = true;
  env.observe = FetchCounter(observer, source);
  return env;
}

// Counts nothing: the observer of a refresher given none.
class NoObserver final : public ProviderObserverIf {
 public:
  void ValidatorLoaded(ValidatorSource) override {}
  void ProviderFetch(ValidatorSource, oidc::Document, bool) override {}
  void ProviderKeys(ValidatorSource, size_t) override {}
};

enum class State {
  kServing,  // its validator is the one registered under its name
  kLate,     // no validator yet; tried again until it loads
  kIdle,     // a later source holds its name: nothing to do
};

}  // namespace

std::function<void(oidc::Document, bool)> FetchCounter(std::shared_ptr<ProviderObserverIf> observer,
                                                       ValidatorSource source) {
  if (!observer) return nullptr;
  return
      [observer = std::move(observer), source](oidc::Document d, bool ok) { observer->ProviderFetch(source, d, ok); };
}

Result<std::optional<std::chrono::nanoseconds>> ParseProviderRefreshInterval(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<std::chrono::nanoseconds>();
  const std::optional<int64_t> seconds = ParseWholeSeconds(value);
  if (!seconds || *seconds <= 0) {
    return Errorf("invalid %s %q: want a positive whole number of seconds", kRefreshIntervalEnvVar,
                  std::string_view(value));
  }
  return std::optional<std::chrono::nanoseconds>(std::chrono::seconds(*seconds));
}

// One provider while it is followed. Its registry entry holds it as the
// entry's key-set follower; it may outlive the refresher, and then has
// nothing to offer.
class Followed final : public validation::KeySetRefreshIf {
 public:
  Followed(std::weak_ptr<Refresher::Impl> impl, size_t index, Provider provider, sys::Clock& clock)
      : impl(std::move(impl)), index(index), p(std::move(provider)), gate(clock) {}

  bool AwaitKeySet(const Context& ctx, std::string_view kid,
                   std::function<void(validation::KeySetFetch)> done) override;

  const std::weak_ptr<Refresher::Impl> impl;
  const size_t index;  // in start-up order: a higher index is a later source

  // Only this provider's thread (or the constructor, before it) touches these.
  Provider p;
  SteadyTime next_due;

  // Guarded by Impl::mu.
  State state = State::kIdle;
  KeySetGate gate;
  std::condition_variable cv;
};

struct Refresher::Impl {
  Impl(std::shared_ptr<validation::MultiValidator> r, RefresherOptions o)
      : registry(std::move(r)), options(std::move(o)) {}

  void Run(Followed& f);
  void RunTimer();
  void Refresh(Followed& f);
  void LoadLate(Followed& f);
  void FetchKeySet(Followed& f, const std::string& kid);
  // Builds the provider's validator from `loaded` and puts it in the
  // registry, if the provider still holds its name; true when it did.
  bool Publish(Followed& f, oidc::OIDCConfig loaded);
  // Ends the fetch in flight: `ok` when it brought a set (already given to
  // the gate); tells the waiters it decides.
  void Finish(Followed& f, bool ok);
  SteadyTime Now() const { return options.clock->SteadyNow(); }
  std::chrono::nanoseconds LateRetry() const {
    return std::min<std::chrono::nanoseconds>(kLateRetry, options.interval);
  }

  const std::shared_ptr<validation::MultiValidator> registry;
  const RefresherOptions options;
  std::vector<std::shared_ptr<Followed>> providers;
  std::vector<std::thread> threads;

  std::mutex mu;
  bool stop = false;                              // guarded by mu
  std::condition_variable timer_cv;               // with mu
  std::unordered_map<std::string, size_t> owner;  // registry name -> provider index; guarded by mu
};

bool Followed::AwaitKeySet(const Context& ctx, std::string_view kid,
                           std::function<void(validation::KeySetFetch)> done) {
  std::shared_ptr<Refresher::Impl> refresher = impl.lock();
  if (!refresher) return false;
  {
    std::lock_guard<std::mutex> lock(refresher->mu);
    if (refresher->stop || state != State::kServing) return false;
    switch (gate.Judge(kid)) {
      case KeySetGate::Verdict::kRemoved:
        return false;
      case KeySetGate::Verdict::kHeld:
        break;
      case KeySetGate::Verdict::kWait:
        if (gate.Wait(kid, std::move(done), &ctx)) cv.notify_one();
        refresher->timer_cv.notify_one();
        return true;
    }
  }
  // A fetch brought the key after the token was judged: judge it again.
  done(validation::KeySetFetch::kFound);
  return true;
}

namespace {

RefresherOptions WithDefaults(RefresherOptions o) {
  if (!o.observer) o.observer = std::make_shared<NoObserver>();
  if (!o.load) {
    o.load = [client = o.client, observer = o.observer](const Provider& p, std::string* jwksUri) {
      return oidc::fetchOIDCConfiguration(*p.host_config, p.access,
                                          BackgroundEnv(*client, observer, p.source, oidc::kMaxAttempts), jwksUri);
    };
  }
  if (!o.load_key_set) {
    // One attempt: the reviews that wait for it have two seconds left of
    // their wait once the gap has let it start.
    o.load_key_set = [client = o.client, observer = o.observer](const Provider& p, const std::string& jwksUri) {
      return oidc::fetchKeySet(jwksUri, p.access.pool, BackgroundEnv(*client, observer, p.source, 1));
    };
  }
  return o;
}

}  // namespace

Refresher::Refresher(std::shared_ptr<validation::MultiValidator> registry, std::vector<Provider> providers,
                     RefresherOptions options)
    : impl_(std::make_shared<Impl>(std::move(registry), WithDefaults(std::move(options)))) {
  Impl& impl = *impl_;
  for (size_t i = 0; i < providers.size(); ++i) {
    auto f = std::make_shared<Followed>(impl_, i, std::move(providers[i]), *impl.options.clock);
    const Provider& p = f->p;
    std::shared_ptr<validation::OIDCValidatorIf> held = impl.registry->Find(p.name);
    if (p.validator && p.loaded) {
      if (held == p.validator) {
        f->state = State::kServing;
        f->gate.KeysNow(KidsOf(p.loaded->KeySet));
        impl.owner[p.name] = i;
        impl.registry->AddValidator(p.name, p.validator, f);
      }
    } else if (!held) {
      f->state = State::kLate;
    } else if (auto it = impl.owner.find(p.name); it != impl.owner.end() && it->second < i) {
      // An earlier provider holds the name; a later source replaces it.
      f->state = State::kLate;
    }
    impl.providers.push_back(std::move(f));
  }
}

Refresher::~Refresher() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
    for (auto& f : impl_->providers) f->cv.notify_all();
    impl_->timer_cv.notify_all();
  }
  for (std::thread& t : impl_->threads) t.join();
  // Nobody ends the waits from now on: end them here.
  std::vector<KeySetGate::Waiter> left;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& f : impl_->providers) {
      for (auto& w : f->gate.Drain()) left.push_back(std::move(w));
    }
  }
  for (auto& w : left) w(validation::KeySetFetch::kUnavailable);
}

void Refresher::Start() {
  Impl& impl = *impl_;
  const SteadyTime now = impl.Now();
  bool any = false;
  std::lock_guard<std::mutex> lock(impl.mu);
  for (auto& f : impl.providers) {
    if (f->state == State::kIdle) continue;
    f->next_due = now + (f->state == State::kServing ? impl.options.interval : impl.LateRetry());
    impl.threads.emplace_back([&impl, f = f.get()] { impl.Run(*f); });
    any = true;
  }
  if (any) impl.threads.emplace_back([&impl] { impl.RunTimer(); });
}

void Refresher::Impl::Run(Followed& f) {
  std::unique_lock<std::mutex> lock(mu);
  while (!stop) {
    if (f.state == State::kIdle) return;
    std::string kid;
    if (f.state == State::kServing && f.gate.TakeRequest(&kid)) {
      lock.unlock();
      FetchKeySet(f, kid);
      lock.lock();
      continue;
    }
    const SteadyTime now = Now();
    if (now < f.next_due) {
      // Wake for the refresh, or for the fetch a review asked for once the
      // gap allows it.
      SteadyTime wake = f.next_due;
      if (std::optional<SteadyTime> due = f.state == State::kServing ? f.gate.RequestDue() : std::nullopt) {
        wake = std::min(wake, *due);
      }
      if (now < wake) f.cv.wait_until(lock, wake);
      continue;
    }
    if (f.state == State::kServing) {
      f.gate.Begin();
      lock.unlock();
      Refresh(f);
      lock.lock();
      // The next refresh falls on the interval's grid; ticks missed while
      // this one ran are dropped.
      const SteadyTime after = Now();
      while (f.next_due <= after) f.next_due += options.interval;
    } else {
      lock.unlock();
      LoadLate(f);
      lock.lock();
      f.next_due = Now() + (f.state == State::kLate ? LateRetry() : options.interval);
    }
  }
}

void Refresher::Impl::RunTimer() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stop) {
    std::vector<KeySetGate::Waiter> expired;
    std::optional<SteadyTime> next;
    for (auto& f : providers) {
      for (auto& w : f->gate.Expire()) expired.push_back(std::move(w));
      if (auto d = f->gate.NextDeadline(); d && (!next || *d < *next)) next = d;
    }
    if (!expired.empty()) {
      lock.unlock();
      {
        log::Batch batch;
        for (auto& w : expired) w(validation::KeySetFetch::kUnavailable);
      }
      lock.lock();
      continue;
    }
    if (next) {
      // Reviews whose clients went away are let go within a poll.
      timer_cv.wait_until(lock, std::min(*next, Now() + KeySetGate::kCancelPoll));
    } else {
      timer_cv.wait(lock);
    }
  }
}

bool Refresher::Impl::Publish(Followed& f, oidc::OIDCConfig loaded) {
  std::shared_ptr<validation::OIDCValidatorIf> validator = options.build(*f.p.host_config, loaded);
  const size_t keys = loaded.KeySet.keys.size();
  f.p.loaded = std::move(loaded);
  f.p.validator = validator;
  options.observer->ProviderKeys(f.p.source, keys);
  std::vector<std::string> kids = KidsOf(f.p.loaded->KeySet);
  std::lock_guard<std::mutex> lock(mu);
  auto it = owner.find(f.p.name);
  if (it == owner.end() || it->second != f.index) return false;
  registry->AddValidator(f.p.name, std::move(validator), providers[f.index]);
  // After the registry: a review told that the key is held finds it there.
  f.gate.KeysNow(kids);
  return true;
}

void Refresher::Impl::Finish(Followed& f, bool ok) {
  std::vector<std::pair<KeySetGate::Waiter, validation::KeySetFetch>> decided;
  {
    std::lock_guard<std::mutex> lock(mu);
    decided = f.gate.Finish(ok);
  }
  log::Batch batch;
  for (auto& [waiter, how] : decided) waiter(how);
}

void Refresher::Impl::Refresh(Followed& f) {
  std::string jwksUri;
  Result<oidc::OIDCConfig> loaded = options.load(f.p, &jwksUri);
  if (!loaded) {
    LOG_ERROR("Failure refreshing OIDC provider %s, keeping its validator: %v", f.p.name, loaded.error());
  } else {
    f.p.jwks_uri = std::move(jwksUri);
    const bool issuer_changed = loaded->IssuerURL != f.p.loaded->IssuerURL;
    if (issuer_changed || !SameKeys(loaded->KeySet, f.p.loaded->KeySet)) {
      const size_t keys = loaded->KeySet.keys.size();
      const std::string issuer = loaded->IssuerURL;
      if (!Publish(f, std::move(*loaded))) {
        // A later provider took the name meanwhile; this one is done.
      } else if (issuer_changed) {
        LOG_INFO("Refreshed OIDC provider %s: issuer changed to %q, %d keys", f.p.name, Untrusted(issuer), keys);
      } else {
        LOG_INFO("Refreshed OIDC provider %s: key set changed, %d keys", f.p.name, keys);
      }
    }
  }
  Finish(f, loaded.ok());
}

void Refresher::Impl::FetchKeySet(Followed& f, const std::string& kid) {
  Result<jose::JsonWebKeySet> keys = options.load_key_set(f.p, f.p.jwks_uri);
  if (!keys) {
    LOG_ERROR("Failure fetching key set of OIDC provider %s for a token with unknown key id %q: %v", f.p.name,
              Untrusted(kid), keys.error());
  } else {
    const size_t count = keys->keys.size();
    const bool different = !SameKeys(*keys, f.p.loaded->KeySet);
    if (different) {
      oidc::OIDCConfig next = *f.p.loaded;
      next.KeySet = std::move(*keys);
      Publish(f, std::move(next));
    }
    LOG_INFO("Fetched key set of OIDC provider %s for a token with unknown key id %q: %d keys, %s", f.p.name,
             Untrusted(kid), count, different ? "changed" : "unchanged");
  }
  Finish(f, keys.ok());
}

void Refresher::Impl::LoadLate(Followed& f) {
  std::string jwksUri;
  // A failure is counted by the fetch's observer and tried again; the line
  // at start-up said why the provider is missing.
  Result<oidc::OIDCConfig> loaded = options.load(f.p, &jwksUri);
  if (!loaded) return;
  std::shared_ptr<validation::OIDCValidatorIf> validator = options.build(*f.p.host_config, *loaded);
  const size_t keys = loaded->KeySet.keys.size();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (f.state != State::kLate) return;
    registry->AddValidator(f.p.name, validator, providers[f.index]);
    owner[f.p.name] = f.index;
    f.state = State::kServing;
    f.gate.KeysNow(KidsOf(loaded->KeySet));
    // Start-up's rule stands: of two providers under one name, the later
    // source keeps it.
    for (auto& other : providers) {
      if (other.get() == &f || other->p.name != f.p.name) continue;
      if (other->state == State::kServing || (other->state == State::kLate && other->index < f.index)) {
        other->state = State::kIdle;
        other->cv.notify_all();
      }
    }
  }
  f.p.loaded = std::move(*loaded);
  f.p.jwks_uri = std::move(jwksUri);
  f.p.validator = std::move(validator);
  options.observer->ValidatorLoaded(f.p.source);
  options.observer->ProviderKeys(f.p.source, keys);
  LOG_INFO("OIDC provider %s loaded after start-up: %d keys", f.p.name, keys);
}

}  // namespace zorvik::providers
