/*
 * Checks the registry's text output, its updates under concurrency, the process metrics, address
 * parsing and the HTTP listener. The exposition test compares the whole text, so family order,
 * escaping and number format are all pinned by it. The listener test binds a free port on the
 * loopback address and talks to it over real sockets through Exchange.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/listener.h"

namespace zorvik::metrics {
namespace {

TEST(MetricsTest, ExpositionOfEveryKind) {
  Registry r;
  Counter& ok = r.AddCounter("app_requests_total", "Requests.\nBy result.", {{"result", "ok"}});
  // Joins the family made above, so its help text must not appear. The value holds a quote, a
  // backslash and a newline to cover each escape, and the series is never incremented, which shows
  // that an untouched counter is still written, as 0.
  r.AddCounter("app_requests_total", "ignored", {{"result", "a \"quoted\\\" \n value"}});
  Gauge& g = r.AddGauge("app_temperature_celsius", "Temperature.");
  Histogram& h = r.AddHistogram("app_latency_seconds", "Latency.", {0.005, 0.1, 1}, {{"path", "/x"}});
  r.AddCollector("app_dynamic", "Collected.", Type::kGauge, [](SampleSinkIf& s) {
    s.Add({{"k", "v"}}, 2.5);
    // An empty label list must print without braces, and infinity as "+Inf".
    s.Add({}, std::numeric_limits<double>::infinity());
  });
  ok.Inc();
  ok.Inc(2);
  g.Set(-1.25);
  // -1.25 + 0.25 is exactly -1, which must print without a fraction.
  g.Add(0.25);
  // 0.001 and 0.005 land in the first bucket because bounds are inclusive, then one value in each
  // of the others, so the cumulative counts are 2, 3, 4 and 5. The sum is 7.556.
  for (double v : {0.001, 0.005, 0.05, 0.5, 7.0}) h.Observe(v);

  EXPECT_EQ(r.Expose(),
            "# HELP app_requests_total Requests.\\nBy result.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{result=\"ok\"} 3\n"
            "app_requests_total{result=\"a \\\"quoted\\\\\\\" \\n value\"} 0\n"
            "# HELP app_temperature_celsius Temperature.\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius -1\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{path=\"/x\",le=\"0.005\"} 2\n"
            "app_latency_seconds_bucket{path=\"/x\",le=\"0.1\"} 3\n"
            "app_latency_seconds_bucket{path=\"/x\",le=\"1\"} 4\n"
            "app_latency_seconds_bucket{path=\"/x\",le=\"+Inf\"} 5\n"
            "app_latency_seconds_sum{path=\"/x\"} 7.556\n"
            "app_latency_seconds_count{path=\"/x\"} 5\n"
            "# HELP app_dynamic Collected.\n"
            "# TYPE app_dynamic gauge\n"
            "app_dynamic{k=\"v\"} 2.5\n"
            "app_dynamic +Inf\n");
}

TEST(MetricsTest, CountersAddUpAcrossThreads) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "c");
  Histogram& h = r.AddHistogram("h_seconds", "h", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(0.5);
      }
    });
  }
  // Joining orders all updates before the reads below, so relaxed loads still give the final
  // values.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.BucketCounts(), (std::vector<uint64_t>{40000, 0}));
  // 0.5 and its partial sums here are exact in binary, so 40000 additions give exactly 20000 in
  // any order and the equality check is sound.
  EXPECT_EQ(h.Sum(), 20000.0);
}

TEST(MetricsTest, ProcessMetricsDescribeThisProcess) {
  Registry r;
  AddProcessMetrics(r);
  std::string text = r.Expose();
  // The newline before the name and the blank after it match only a sample line without labels,
  // not the HELP and TYPE lines, where the name follows other text. The + 2 skips those two
  // characters, and stod stops at the line's end.
  auto value = [&](const std::string& name) {
    size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << "\n" << text;
    // EXPECT_NE doesn't stop the test, so a missing metric yields -1 instead of a substr far out
    // of range.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // Standard input, output and error normally account for three.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double now = static_cast<double>(time(nullptr));
  // The start time combines a boot time in whole seconds with a tick count, hence a second of
  // slack.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  // Assumes the test process has run for less than an hour.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
}

// Port 0 and 65535 are the accepted limits. Signs, trailing characters, a bare port, an
// unbracketed IPv6 address, a bracketed name, blanks and a URL scheme must all fail with the same
// message.
TEST(ListenAddressTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":9090", true, "", 9090},    {"127.0.0.1:9090", true, "127.0.0.1", 9090},
      {"[::1]:0", true, "::1", 0},  {"localhost:65535", true, "localhost", 65535},
      {"9090", false, "", 0},       {"", false, "", 0},
      {":", false, "", 0},          {":65536", false, "", 0},
      {":-1", false, "", 0},        {":+90", false, "", 0},
      {":90x", false, "", 0},       {"::1:9090", false, "", 0},
      {"[::1:9090", false, "", 0},  {"[nothost]:9090", false, "", 0},
      {"host :9090", false, "", 0}, {"http://host:9090", false, "", 0},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.text);
    // Stops the test on a mismatch, because the lines below read either the value or the error.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    } else {
      EXPECT_EQ(got.error().message, "want host:port or :port");
    }
  }
}

// One HTTP/1.1 exchange on a fresh connection; returns the whole answer.
std::string Exchange(int port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  boost::asio::write(s, boost::asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  // Reads until the server closes the connection, which ends the loop with an end-of-file error.
  // Requests therefore need "Connection: close"; otherwise this waits for as long as the server
  // keeps the connection open.
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST(ListenerTest, ServesMetricsAndRefusesTheRest) {
  // Port 0 lets the system pick a free port, so parallel runs don't collide; the port is then
  // taken from BoundAddress.
  auto listener = Listener::Start({"127.0.0.1", 0}, [] { return std::string("m_total 1\n"); });
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  std::string bound = (*listener)->BoundAddress();
  int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  ASSERT_EQ(bound, "127.0.0.1:" + std::to_string(port));

  // The query string must not stop the path from matching /metrics.
  std::string ok = Exchange(port, "GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << ok;
  // The body is 10 bytes long and must end the answer.
  EXPECT_EQ(ok.substr(ok.size() - 10), "m_total 1\n");
  std::string missing = Exchange(port, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  std::string post =
      Exchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << post;

  // The port is taken now: a second listener names it in its error.
  auto second = Listener::Start({"127.0.0.1", static_cast<uint16_t>(port)}, [] { return std::string(); });
  ASSERT_FALSE(second.ok());
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_EQ(second.error().message.rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ", 0), 0u)
      << second.error().message;
}

}  // namespace
}  // namespace zorvik::metrics
