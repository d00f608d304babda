/*
 * Backs the replaceable clock, sleeper and random interfaces with the standard library and
 * OpenSSL, and sets thread names. The System() functions hand out function-local statics, built on
 * first use under the language's thread-safe initialization. The implementations keep no state of
 * their own, so callers can share them.
 */
#include "platform/sys/sys.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <climits>
#include <string>
#include <thread>

#include "base/format.h"

namespace zorvik::sys {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

class SystemRandom final : public RandomSource {
 public:
  Status Read(uint8_t* buf, size_t n) override {
    while (n > 0) {
      // RAND_bytes takes an int length, so larger requests go in pieces. A zero length skips the
      // loop and succeeds, even with a null buffer.
      const int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
      if (RAND_bytes(buf, chunk) != 1) {
        char detail[256];
        ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
        return Errorf("crypto/rand: random source failed: %s", detail);
      }
      buf += chunk;
      n -= static_cast<size_t>(chunk);
    }
    return OkStatus();
  }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

Sleeper& Sleeper::System() {
  static SystemSleeper sleeper;
  return sleeper;
}

RandomSource& RandomSource::System() {
  static SystemRandom random;
  return random;
}

void NameThisThread(const char* name) {
  // pthread_setname_np refuses names over 15 characters instead of cutting them. The zeroed array
  // supplies the terminator.
  char truncated[16] = {};
  for (size_t i = 0; i < sizeof truncated - 1 && name[i] != '\0'; ++i) truncated[i] = name[i];
  pthread_setname_np(pthread_self(), truncated);
}

}  // namespace zorvik::sys
