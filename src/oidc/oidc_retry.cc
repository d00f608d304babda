// Retry of the provider fetches with a randomized, growing delay.
#include <chrono>
#include <variant>

#include "oidc/oidc_client.h"
#include "platform/log/log.h"

namespace zorvik::oidc {
namespace {

constexpr double kRandomizationFactor = 0.5;
constexpr double kMultiplier = 1.5;
constexpr int64_t kFractionCount = int64_t{1} << 53;
constexpr double kFractionUnit = 1.0 / 9007199254740992.0;  // 2^-53

}  // namespace

Result<int64_t> Intn(int64_t max, sys::RandomSource& random) {
  if (max <= 0) return Errorf("crypto/rand: argument to Int is <= 0");
  // Rejection sampling over the fewest whole bytes that hold max-1, with the
  // unused high bits of the first byte masked off, keeps every value in
  // [0, max) equally likely.
  const uint64_t top = static_cast<uint64_t>(max - 1);
  int bits = 0;
  for (uint64_t t = top; t != 0; t >>= 1) ++bits;
  if (bits == 0) return int64_t{0};
  const int nbytes = (bits + 7) / 8;
  const int high_bits = bits % 8 == 0 ? 8 : bits % 8;
  const uint8_t mask = static_cast<uint8_t>((1u << high_bits) - 1);
  for (;;) {
    uint8_t buf[8];
    if (Status s = random.Read(buf, static_cast<size_t>(nbytes)); !s) return s.error();
    buf[0] &= mask;
    uint64_t value = 0;
    for (int i = 0; i < nbytes; ++i) value = (value << 8) | buf[i];
    if (value <= top) return static_cast<int64_t>(value);
  }
}

Result<double> Float64(sys::RandomSource& random) {
  Result<int64_t> n = Intn(kFractionCount, random);
  if (!n) return n.error();
  return static_cast<double>(*n) * kFractionUnit;
}

int64_t nextBackOffMillis(double currentIntervalMillis, sys::RandomSource& random) {
  const double delta = kRandomizationFactor * currentIntervalMillis;
  const double minInterval = currentIntervalMillis - delta;
  const double maxInterval = currentIntervalMillis + delta;
  const double span = (maxInterval - minInterval) + 1;
  Result<double> fraction = Float64(random);
  // Without a random number, the lower end of the window still lets the
  // retry go on with a growing delay.
  const double u = fraction ? *fraction : 0.0;
  const double product = span * u;
  const double sum = minInterval + product;
  const double x = kMultiplier * sum;
  // Compare before converting: a double beyond the int64 range (or NaN) has
  // no truncated value.
  if (!(x <= static_cast<double>(kMaxIntervalMillis))) return kMaxIntervalMillis;
  if (x < -9.0e18) return 0;  // only for negative inputs, which no caller makes
  const int64_t n = static_cast<int64_t>(x);
  return n > kMaxIntervalMillis ? kMaxIntervalMillis : n;
}

Status loadDataFromUrlWithRetry(const std::string& address, const CertPoolRef& certPool, JsonResult result,
                                const FetchEnv& env) {
  int64_t currentIntervalMillis = kInitialIntervalMillis;
  Status last;
  for (int attempt = 1; attempt <= env.attempts; ++attempt) {
    last = loadDataFromUrl(address, certPool, *env.client, result, env.background);
    if (last && env.require_keys && std::holds_alternative<jose::JsonWebKeySet*>(result) &&
        std::get<jose::JsonWebKeySet*>(result)->keys.empty()) {
      last = Error{"key set holds no key"};
    }
    if (last) return last;
    if (env.background) {
      // Nobody reads the log for each attempt of a fetch made while serving,
      // and its callers wait for the outcome.
      if (attempt == env.attempts) break;
    } else {
      // The key set's address comes from the provider's discovery document.
      LOG_INFO("Failure accessing %s: %v - attempt %d of %d with delay %d milliseconds", Untrusted(address),
               last.error(), attempt, env.attempts, currentIntervalMillis);
    }
    env.sleeper->Sleep(std::chrono::milliseconds(currentIntervalMillis));
    currentIntervalMillis = nextBackOffMillis(static_cast<double>(currentIntervalMillis), *env.random);
  }
  return last;
}

}  // namespace zorvik::oidc
