// Counters, gauges and histograms for the Prometheus text format, and the
// registry that writes them out.
//
//   metrics::Registry registry;
//   metrics::Counter& served = registry.AddCounter("app_requests_total", "Requests served.",
//                                                  {{"code", "200"}});
//   served.Inc();                        // lock-free, from any thread
//   std::string text = registry.Expose();
//
// Metrics are added while the program sets up (AddCounter and friends take a
// lock and allocate); afterwards updates are relaxed atomic operations that
// neither lock nor allocate. Values whose set of labels is only known while
// serving, and values read from elsewhere, come from collectors that run on
// each exposition.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds (ascending; the
// +Inf bucket is implicit).
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);

  const std::vector<double>& UpperBounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts, the +Inf bucket last.
  std::vector<uint64_t> BucketCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Where a collector writes its samples.
class SampleSinkIf {
 public:
  virtual ~SampleSinkIf() = default;
  virtual void Add(const Labels& labels, double value) = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each call adds one labelled series to the family `name` (made on first
  // use with `help`). The references stay valid for the registry's life.
  Counter& AddCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& AddGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& AddHistogram(const std::string& name, const std::string& help, std::vector<double> upper_bounds,
                          const Labels& labels = {});
  // A family whose samples `collect` writes at each exposition (counter or gauge).
  void AddCollector(const std::string& name, const std::string& help, Type type,
                    std::function<void(SampleSinkIf&)> collect);

  // Every family in the order added, in the Prometheus text format 0.0.4.
  std::string Expose() const;

 private:
  struct Family;
  Family& family(const std::string& name, const std::string& help, Type type);

  mutable std::mutex mu_;
  std::deque<Family> families_;
};

// The standard process_* metrics of this process (CPU seconds, resident and
// virtual memory, open and maximum descriptors, start time), read from /proc.
void AddProcessMetrics(Registry& registry);

// A label value or help text escaped for the text format.
std::string EscapeLabelValue(std::string_view v);
// A sample value as the text format writes it ("+Inf", "NaN", integers
// without a fraction).
std::string FormatValue(double v);

}  // namespace zorvik::metrics
