/*
 * Keeps metric families in the order they are first named and renders them as Prometheus text.
 * Adding a metric takes the registry's lock, finds or makes the family, and hands back a reference
 * that callers then update through atomics without the lock. Expose holds that same lock while it
 * walks the families, writing stored series first and then running the family's collector, whose
 * samples go through TextSink into the same string. Label and help text is escaped on the way out,
 * so the registry stores it raw.
 */
#include "platform/metrics/metrics.h"

#include <stdexcept>

#include "base/go_float.h"

namespace zorvik::metrics {

// bounds_ is declared before counts_, so it already holds the moved vector when its size sets the
// array length; upper_bounds is empty by then. The extra slot counts values above the last bound.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // A handful of buckets: a linear scan beats a binary search here.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The count and the sum are two separate atomics, so a concurrent reader may see one updated
  // without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  // Each slot is loaded on its own, so observations made during the loop may show in later slots
  // only.
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so a backslash added by an escape is not escaped again.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  std::string out;
  AppendMetricFloat(out, v);
  return out;
}

namespace {

// Unlike a label value, help text isn't quoted in the output, so double quotes pass through
// unchanged.
std::string HelpText(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with `extra` (already rendered, e.g. le="0.1") appended.
std::string RenderLabels(const Labels& labels, std::string_view extra = {}) {
  // No labels gives an empty string rather than "{}", so the sample is just name, blank, value.
  if (labels.empty() && extra.empty()) return {};
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // The opening brace is already in `out`, so a size of 1 means no label has been written yet.
    if (out.size() > 1) out += ',';
    out += name;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  }
  if (!extra.empty()) {
    if (out.size() > 1) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Lives only for one collector call; each Add appends one complete line, so samples keep the order
// the collector gives them.
class TextSink final : public SampleSinkIf {
 public:
  TextSink(std::string* out, const std::string& name) : out_(out), name_(name) {}
  void Add(const Labels& labels, double value) override {
    *out_ += name_;
    *out_ += RenderLabels(labels);
    *out_ += ' ';
    *out_ += FormatValue(value);
    *out_ += '\n';
  }

 private:
  std::string* out_;
  const std::string& name_;
};

}  // namespace

// A Series pairs labels with exactly one non-null pointer into the deque of its kind, which owns
// the metric.
struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  struct Series {
    Labels labels;
    Counter* counter = nullptr;
    Gauge* gauge = nullptr;
    Histogram* histogram = nullptr;
  };
  std::vector<Series> series;
  // Deques, because growth at the end leaves existing elements in place, and the references handed
  // out and the Series pointers depend on that.
  std::deque<Counter> counters;
  std::deque<Gauge> gauges;
  std::deque<Histogram> histograms;
  std::function<void(SampleSinkIf&)> collect;
};

// Defaulted here, where Family is complete, since families_ needs the full type.
Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold mu_. The help text of the first call wins; later calls with the same name
// have theirs ignored.
Registry::Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  for (Family& f : families_) {
    if (f.name == name) {
      // A name used twice with different types is a programming error.
      if (f.type != type) throw std::logic_error("metric " + name + " registered with two types");
      return f;
    }
  }
  Family& f = families_.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Labels aren't compared with existing series: repeating a name and labels adds another series
// with its own counter.
Counter& Registry::AddCounter(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, Type::kCounter);
  Counter& c = f.counters.emplace_back();
  f.series.push_back({labels, &c, nullptr, nullptr});
  return c;
}

Gauge& Registry::AddGauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, Type::kGauge);
  Gauge& g = f.gauges.emplace_back();
  f.series.push_back({labels, nullptr, &g, nullptr});
  return g;
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help, std::vector<double> upper_bounds,
                                  const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& f = family(name, help, Type::kHistogram);
  Histogram& h = f.histograms.emplace_back(std::move(upper_bounds));
  f.series.push_back({labels, nullptr, nullptr, &h});
  return h;
}

void Registry::AddCollector(const std::string& name, const std::string& help, Type type,
                            std::function<void(SampleSinkIf&)> collect) {
  std::lock_guard lock(mu_);
  // A family has one collector; adding another under the same name replaces it.
  family(name, help, type).collect = std::move(collect);
}

std::string Registry::Expose() const {
  // Held while collectors run too, and the mutex isn't recursive, so a collector must not call
  // back into this registry.
  std::lock_guard lock(mu_);
  std::string out;
  for (const Family& f : families_) {
    out += "# HELP " + f.name + " " + HelpText(f.help) + "\n";
    out += "# TYPE " + f.name + " " + TypeName(f.type) + "\n";
    for (const Family::Series& s : f.series) {
      if (s.counter != nullptr) {
        // Printed as an integer, since a double can't hold every count above 2^53 exactly.
        out += f.name + RenderLabels(s.labels) + " " + std::to_string(s.counter->Value()) + "\n";
      } else if (s.gauge != nullptr) {
        out += f.name + RenderLabels(s.labels) + " " + FormatValue(s.gauge->Value()) + "\n";
      } else if (s.histogram != nullptr) {
        const std::vector<double>& bounds = s.histogram->UpperBounds();
        std::vector<uint64_t> counts = s.histogram->BucketCounts();
        // The text format wants running totals: stored counts 2, 1, 1, 1 are written as 2, 3, 4,
        // 5.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
          cumulative += counts[i];
          std::string le = "le=\"" + (i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf")) + "\"";
          out += f.name + "_bucket" + RenderLabels(s.labels, le) + " " + std::to_string(cumulative) + "\n";
        }
        out += f.name + "_sum" + RenderLabels(s.labels) + " " + FormatValue(s.histogram->Sum()) + "\n";
        // Reuses the total from the copied counts, so _count equals the +Inf bucket even while
        // other threads observe.
        out += f.name + "_count" + RenderLabels(s.labels) + " " + std::to_string(cumulative) + "\n";
      }
    }
    if (f.collect) {
      TextSink sink(&out, f.name);
      f.collect(sink);
    }
  }
  return out;
}

}  // namespace zorvik::metrics
