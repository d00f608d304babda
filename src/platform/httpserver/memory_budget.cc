// The budget is checked before every read and updated after it, on the
// connection's strand: one relaxed load to check, one relaxed add to update,
// and nothing at all while an account does not change. Only the sweep looks
// at every account, a few times a second, and only while the budget is full.
#include "platform/httpserver/memory_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numeric>

#include "base/format.h"

namespace zorvik::httpserver {

MemoryBudget::MemoryBudget(int64_t limit_bytes, const sys::Clock& clock) : limit_(limit_bytes), clock_(clock) {}

int64_t MemoryBudget::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch()).count();
}

void MemoryBudget::SetFixed(MemoryAccount& a, int64_t bytes) {
  int64_t delta = bytes - a.fixed_.load(std::memory_order_relaxed);
  if (delta == 0) return;
  a.fixed_.store(bytes, std::memory_order_relaxed);
  total_.fetch_add(delta, std::memory_order_relaxed);
}

void MemoryBudget::SetVariable(MemoryAccount& a, int64_t bytes, int64_t now_ns) {
  int64_t before = a.variable_.load(std::memory_order_relaxed);
  if (bytes == before) return;
  if (before == 0) a.since_ns_.store(now_ns, std::memory_order_relaxed);
  a.variable_.store(bytes, std::memory_order_relaxed);
  total_.fetch_add(bytes - before, std::memory_order_relaxed);
}

void MemoryBudget::AddParked(MemoryAccount& a, int64_t bytes) {
  a.parked_.fetch_add(bytes, std::memory_order_relaxed);
  total_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Release(MemoryAccount& a) {
  int64_t held = a.fixed_.exchange(0, std::memory_order_relaxed) + a.variable_.exchange(0, std::memory_order_relaxed) +
                 a.parked_.exchange(0, std::memory_order_relaxed);
  total_.fetch_sub(held, std::memory_order_relaxed);
}

int64_t MemoryBudget::ToShed() {
  int64_t t = total();
  // Connections held back fill the budget up to the soft limit and stop
  // there: it stays full until shedding makes room below it.
  int64_t target = soft_limit() - limit_ / 16;
  if (t < target || (t < soft_limit() && !full_since_ns_)) {
    full_since_ns_.reset();
    return 0;
  }
  int64_t now = NowNs();
  if (!full_since_ns_) full_since_ns_ = now;
  if (t < limit_ && now - *full_since_ns_ < std::chrono::nanoseconds(kGrace).count()) return 0;
  // Victims give their buffers back at once (their connections' fixed cost
  // follows a moment later), so every round while full sheds afresh.
  return t - target;
}

std::vector<size_t> MemoryBudget::ChooseVictims(const std::vector<Candidate>& candidates, int64_t bytes) const {
  int64_t now = NowNs();
  // Bytes beyond the allowance times seconds held: a large request that
  // arrives quickly weighs little, one parked for long a lot.
  auto weight = [&](const Candidate& c) {
    if (c.variable <= kAllowance) return 0.0;
    return static_cast<double>(c.variable) * static_cast<double>(std::max<int64_t>(now - c.since_ns, 1));
  };
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<double> weights(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) weights[i] = weight(candidates[i]);
  // 0: never answered a request; 1: answered one, not lately; 2: answered
  // one lately (shed last). A fresh client still in its handshake and an
  // idle one past it are told apart by when they last made progress, so
  // that neither a connect flood nor a crowd of idle connections sheds it.
  const int64_t recent = std::chrono::nanoseconds(kRecentlyAnswered).count();
  auto standing = [&](const Candidate& c) { return c.answered_ns == 0 ? 0 : now - c.answered_ns < recent ? 2 : 1; };
  // Whether x makes a worse victim than y.
  auto later = [&](size_t x, size_t y) {
    const Candidate& a = candidates[x];
    const Candidate& b = candidates[y];
    if (weights[x] != weights[y]) return weights[x] < weights[y];
    if (standing(a) != standing(b)) return standing(a) > standing(b);
    if (a.busy != b.busy) return a.busy;
    if (a.last_request_ns != b.last_request_ns) return a.last_request_ns > b.last_request_ns;
    return x > y;
  };
  // A heap: a new connection needs one victim out of thousands.
  std::make_heap(order.begin(), order.end(), later);
  std::vector<size_t> victims;
  int64_t shed = 0;
  for (auto end = order.end(); shed < bytes && end != order.begin(); --end) {
    std::pop_heap(order.begin(), end, later);
    size_t i = *(end - 1);
    victims.push_back(i);
    shed += candidates[i].fixed + candidates[i].variable;
  }
  return victims;
}

namespace {

constexpr char kBudgetEnvVar[] = "CLIENT_MEMORY_BUDGET";
constexpr int64_t kMiB = int64_t{1} << 20;
// cgroup v1 writes "no limit" as a number near 2^63.
constexpr int64_t kNoLimitAbove = int64_t{1} << 60;

// The cgroup memory limit in bytes; nullopt when there is none.
std::optional<int64_t> CgroupMemoryLimit(std::string_view root) {
  std::string base(root);
  std::string text;
  if (std::ifstream v2(base + "/memory.max"); v2 >> text) {
    if (text == "max") return std::nullopt;
  } else if (std::ifstream v1(base + "/memory/memory.limit_in_bytes"); !(v1 >> text)) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value <= 0 || value >= kNoLimitAbove) return std::nullopt;
  return value;
}

}  // namespace

ClientMemoryBudget DefaultClientMemoryBudget(std::string_view cgroup_root) {
  std::optional<int64_t> limit = CgroupMemoryLimit(cgroup_root);
  if (!limit) return {kDefaultClientMemoryBytes, "the default without a cgroup memory limit"};
  // Whole MiB, at least one.
  int64_t bytes = std::max(*limit / 4 / kMiB, int64_t{1}) * kMiB;
  return {bytes, Sprintf("a quarter of the cgroup memory limit of %d MiB", *limit / kMiB)};
}

Result<ClientMemoryBudget> ParseClientMemoryBudget(const char* value, std::string_view cgroup_root) {
  if (value == nullptr || *value == '\0') return DefaultClientMemoryBudget(cgroup_root);
  std::string_view digits(value);
  if (digits.front() == '+') digits.remove_prefix(1);
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() / kMiB;
  int64_t mib = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || mib > (kMaxMiB - (c - '0')) / 10) {
      ok = false;
      break;
    }
    mib = mib * 10 + (c - '0');
  }
  if (!ok || mib <= 0) {
    return Errorf("invalid %s %q: want a positive whole number of MiB", kBudgetEnvVar, std::string_view(value));
  }
  return ClientMemoryBudget{mib * kMiB, Sprintf("from %s", kBudgetEnvVar)};
}

}  // namespace zorvik::httpserver
