// Diagnostic lines of one kind, at most one per interval, with the count of
// those left out, so that a flood of failing clients cannot flood the log.
//
//   LineLimiter handshakes;
//   int64_t left_out = 0;
//   if (handshakes.Admit(now_ns, interval_ns, &left_out)) write the line (and left_out);
//   if (int64_t n = handshakes.Overdue(now_ns, interval_ns)) write that n were left out;
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>

namespace zorvik::httpserver {

class LineLimiter {
 public:
  // Whether a line may be written at `now_ns`; if so, `*left_out` receives
  // how many were left out since the last one written.
  bool Admit(int64_t now_ns, int64_t interval_ns, int64_t* left_out) {
    std::lock_guard lock(mu_);
    if (written_ns_ != kNever && now_ns - written_ns_ < interval_ns) {
      ++left_out_;
      return false;
    }
    written_ns_ = now_ns;
    *left_out = left_out_;
    left_out_ = 0;
    return true;
  }

  // Lines left out during an interval that is over, once: so that a flood's
  // last lines are counted even when no line follows it. 0 when none.
  int64_t Overdue(int64_t now_ns, int64_t interval_ns) {
    std::lock_guard lock(mu_);
    if (left_out_ == 0 || now_ns - written_ns_ < interval_ns) return 0;
    written_ns_ = now_ns;
    int64_t n = left_out_;
    left_out_ = 0;
    return n;
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::mutex mu_;
  int64_t written_ns_ = kNever;
  int64_t left_out_ = 0;
};

}  // namespace zorvik::httpserver
