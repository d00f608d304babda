// Starts the server in-process on a free port with generated certificates and
// drives it with real clients: curl, nghttp, openssl s_client and raw sockets.
#include "platform/httpserver/server.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "test/support/server_fixture.h"
#include "test/support/wait_for.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::EchoHandler;
using testing::ParkingHandler;
using testing::RunCommand;
using testing::ServerTest;
using testing::TestServer;
using testing::TlsClient;

// The echo handler answers "<method> <path> <body size>", so "GET /echo 0" is 11 characters long,
// which is the content length expected below. The outer loop runs the same checks with one and two
// threads, each time against a fresh server.
TEST_F(ServerTest, ServesHttp11AndHttp2WithRouterAndDefaultHeaders) {
  // One I/O thread (a process pinned to one CPU) serves alone.
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    ServerOptions o = Options();
    o.threads = threads;
    TestServer server(std::move(o));
    for (const char* proto : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(proto);
      // The query holds a slash and another path, so a match shows that routing looks at the path
      // alone and that the query is not echoed.
      CommandResult ok = server.Curl(ca_, std::string(proto) + " -D -", "/echo?query=/nope");
      // HTTP/2 carries header names in lower case while HTTP/1.1 may use capitals; folding the
      // output lets one search string fit both.
      std::string lower = ok.output;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      ASSERT_EQ(ok.exit_code, 0) << ok.output;
      // curl reports HTTP/2 as "2", without a minor version.
      std::string expected_version = std::string(proto) == "--http2" ? "2" : "1.1";
      EXPECT_TRUE(ok.output.ends_with("GET /echo 0\n200 " + expected_version)) << ok.output;
      EXPECT_NE(lower.find("\ndate: "), std::string::npos) << ok.output;
      EXPECT_NE(lower.find("\ncontent-type: text/plain; charset=utf-8"), std::string::npos) << ok.output;
      EXPECT_NE(lower.find("\ncontent-length: 11"), std::string::npos) << ok.output;

      // A trailing slash makes a different path: "/echo" is registered and "/echo/" is not, so the
      // router's own 404 answers.
      CommandResult missing = server.Curl(ca_, std::string(proto) + " -D -", "/echo/");
      // The blank line pins the start of the body, so nothing may precede the message. Of the two
      // newlines after it, the first belongs to the body and the second comes before curl's
      // status.
      EXPECT_TRUE(missing.output.ends_with("\r\n\r\n404 page not found\n\n404 " + expected_version)) << missing.output;
      std::string missing_lower = missing.output;
      std::transform(missing_lower.begin(), missing_lower.end(), missing_lower.begin(), ::tolower);
      EXPECT_NE(missing_lower.find("\nx-content-type-options: nosniff"), std::string::npos) << missing.output;

      CommandResult post = server.Curl(ca_, std::string(proto) + " --data-binary hello", "/echo");
      EXPECT_TRUE(post.output.ends_with("POST /echo 5\n200 " + expected_version)) << post.output;
    }
    // One dual-stack socket serves IPv6 as well.
    if (RunCommand("ip -6 addr show dev lo | grep -q ::1").exit_code == 0) {
      // The -g keeps curl from reading the brackets as a pattern, and -k leaves certificate checks
      // out, since only the address family matters here.
      CommandResult v6 = RunCommand(Sprintf("curl -sS -g --max-time 30 -k https://[::1]:%d/echo", server.port()));
      EXPECT_EQ(v6.output, "GET /echo 0") << v6.output;
    }
  }
}

// Three requests stay unanswered on a server with a single I/O thread. If any of them held that
// thread, the echo requests sent meanwhile would get no answer.
TEST_F(ServerTest, DeferredAnswersHoldNoThread) {
  ServerOptions o = Options();
  o.threads = 1;  // a blocked thread would stop everything
  auto router = std::make_shared<Router>();
  auto parking = std::make_shared<ParkingHandler>();
  ASSERT_TRUE(router->Handle("/later", parking).ok());
  ASSERT_TRUE(router->Handle("/echo", std::make_shared<EchoHandler>()).ok());
  o.router = router;
  TestServer server(std::move(o));

  // Each result is written by its own thread and may be read only after that thread is joined.
  CommandResult h1, h2;
  std::thread t1([&] { h1 = server.Curl(ca_, "--http1.1", "/later"); });
  std::thread t2([&] { h2 = server.Curl(ca_, "--http2", "/later"); });
  // A client that leaves before its answer is ready.
  {
    TlsClient gone;
    ASSERT_TRUE(gone.Connect(server.port()));
    ASSERT_TRUE(gone.Send("GET /later HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(parking->WaitParked(1));
  }
  // The third parked request belongs to the client that has already left, so the release below
  // also covers an answer nobody is there to take.
  ASSERT_TRUE(parking->WaitParked(3));
  // Meanwhile others are answered, over both protocols.
  for (const char* proto : {"--http1.1", "--http2"}) {
    CommandResult echo = server.Curl(ca_, proto, "/echo");
    EXPECT_TRUE(echo.output.starts_with("GET /echo 0\n200")) << proto << ": " << echo.output;
  }
  // Answered from another thread, after the handlers returned.
  std::thread([&] { parking->Release("late"); }).join();
  t1.join();
  t2.join();
  EXPECT_EQ(h1.output, "late\n200 1.1");
  EXPECT_EQ(h2.output, "late\n200 2");
  // Answering the vanished client must not have harmed the server, so one more request has to
  // succeed.
  CommandResult after = server.Curl(ca_, "--http2", "/echo");
  EXPECT_TRUE(after.output.starts_with("GET /echo 0\n200")) << after.output;
}

// The limit is 1 << 20 = 1048576 bytes, inclusive: a body of exactly that size is counted, one
// byte more gives the handler an error. The status stays 200 because the handler itself writes
// that error into its answer. The chunked case sends no length up front, so the excess shows only
// as the bytes arrive.
TEST_F(ServerTest, BodiesAreCappedAtOneMebibyte) {
  TestServer server(Options());
  std::string exact = dir_.File("exact.bin"), over = dir_.File("over.bin");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before curl opens it.
  std::ofstream(exact, std::ios::binary) << std::string(1 << 20, 'a');
  std::ofstream(over, std::ios::binary) << std::string((1 << 20) + 1, 'a');
  struct Case {
    std::string args;
    std::string body;
  } cases[] = {
      {"--http1.1 --data-binary @" + exact, "POST /echo 1048576\n200 1.1"},
      {"--http1.1 --data-binary @" + over, "POST /echo error: http: request body too large\n200 1.1"},
      {"--http1.1 -H 'Transfer-Encoding: chunked' --data-binary @" + over,
       "POST /echo error: http: request body too large\n200 1.1"},
      {"--http2 --data-binary @" + exact, "POST /echo 1048576\n200 2"},
      {"--http2 --data-binary @" + over, "POST /echo error: http: request body too large\n200 2"},
  };
  for (const Case& c : cases) {
    CommandResult r = server.Curl(ca_, c.args, "/echo");
    EXPECT_EQ(r.output, c.body) << c.args;
  }
}

// Counts what the server reports, from any thread.
class FakeObserver final : public ServerObserverIf {
 public:
  // The counters change under the mutex and the waiters are then notified, so WaitShed and
  // WaitSettled look at their conditions again after each event they depend on.
  void ConnectionOpened() override {
    std::lock_guard lock(mu_);
    ++opened_;
    cv_.notify_all();
  }
  void ConnectionClosed() override {
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }
  void RequestServed(std::string_view protocol, int status) override {
    std::lock_guard lock(mu_);
    served_.push_back(Sprintf("%s %d", protocol, status));
    cv_.notify_all();
  }
  void ConnectionsShed(ShedReason reason, size_t connections) override {
    std::lock_guard lock(mu_);
    // Adds the number of connections, not of calls: one report of two connections raises the slot
    // by 2.
    shed_[static_cast<size_t>(reason)] += connections;
    cv_.notify_all();
  }
  void ClientMemory(int64_t in_use_bytes, int64_t budget_bytes) override {
    std::lock_guard lock(mu_);
    // Keeps the peak, because usage falls again before the test reads it. No one is notified, as
    // neither wait depends on these two values.
    max_in_use_ = std::max(max_in_use_, in_use_bytes);
    budget_ = budget_bytes;
  }
  size_t Shed(ShedReason reason) {
    std::lock_guard lock(mu_);
    return shed_[static_cast<size_t>(reason)];
  }
  // Waits until connections were shed for `reason`.
  bool WaitShed(ShedReason reason) {
    std::unique_lock lock(mu_);
    return testing::WaitFor(cv_, lock, [&] { return shed_[static_cast<size_t>(reason)] > 0; });
  }
  // The most clients held at once, and the budget, as reported.
  std::pair<int64_t, int64_t> Memory() {
    std::lock_guard lock(mu_);
    return {max_in_use_, budget_};
  }
  // Waits until every opened connection is closed and `n` requests were
  // served; returns "<opened>/<closed> <served...>" sorted.
  std::string WaitSettled(size_t n) {
    std::unique_lock lock(mu_);
    // Before anything is opened, 0 == 0 already holds, so `n` is what keeps the wait from ending
    // too early. Its result is dropped: if the wait gives up, the returned string shows the counts
    // reached and the caller's comparison fails with them.
    testing::WaitFor(cv_, lock, [&] { return opened_ == closed_ && served_.size() >= n; });
    // Sorting a copy makes the result independent of the order in which connections finished.
    std::vector<std::string> served = served_;
    std::sort(served.begin(), served.end());
    std::string out = Sprintf("%d/%d", opened_, closed_);
    for (const auto& s : served) out += ", " + s;
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
  int closed_ = 0;
  std::vector<std::string> served_;
  size_t shed_[static_cast<size_t>(ShedReason::kCount)] = {};
  int64_t max_in_use_ = 0;
  int64_t budget_ = 0;
};

// The bodies add up to 3600000 bytes against 2097152. At 300k (307200 bytes) a second each takes
// about 2.9 seconds, and together they pass seven eighths, 1835008 bytes, after about 1.5, which
// leaves more than the one second that shedding needs.
TEST_F(ServerTest, MemoryBudgetHoldsLargeRequestsBackAndShedsThem) {
  // Four slow uploads of 900 kB each against a budget of 2 MiB: past seven
  // eighths of it they are held back, and once that has lasted a second the
  // largest holders are answered 503 and closed, while small requests go on
  // being answered.
  ServerOptions o = Options();
  o.limits.client_memory_bytes = 2 << 20;
  auto observer = std::make_shared<FakeObserver>();
  o.observer = observer;
  TestServer server(std::move(o));
  std::string body = dir_.File("body.bin");
  std::ofstream(body, std::ios::binary) << std::string(900000, 'a');
  // Declared after the server and the body path, so it is destroyed first: a future from
  // std::async blocks until its task ends, and the tasks use both by reference.
  std::vector<std::future<CommandResult>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::async(std::launch::async, [&] {
      return server.Curl(ca_, "--http1.1 --limit-rate 300k --data-binary @" + body, "/echo");
    }));
  }
  int small = 0;
  // A wait of zero seconds only polls, so small requests keep going out one after another until
  // the last upload has finished.
  while (std::any_of(uploads.begin(), uploads.end(),
                     [](auto& u) { return u.wait_for(std::chrono::seconds(0)) != std::future_status::ready; })) {
    EXPECT_EQ(server.Curl(ca_, "--http1.1", "/echo").output, "GET /echo 0\n200 1.1");
    ++small;
  }
  int shed = 0;
  for (auto& u : uploads) {
    CommandResult r = u.get();
    if (r.output.find("503 Service Unavailable") != std::string::npos) {
      ++shed;
    } else {
      // An upload that was held back but not shed must still arrive whole, with all 900000 bytes
      // counted.
      EXPECT_EQ(r.output, "POST /echo 900000\n200 1.1");
    }
  }
  EXPECT_GT(shed, 0);
  EXPECT_GT(small, 0);
  // Every upload answered 503 was shed for the budget and reported so; the
  // uploads were seen filling the budget.
  EXPECT_GE(observer->Shed(ShedReason::kMemoryBudget) + observer->Shed(ShedReason::kMemoryBudgetNewConnection),
            static_cast<size_t>(shed));
  EXPECT_EQ(observer->Shed(ShedReason::kConnectionCap), 0u);
  auto [max_in_use, budget] = observer->Memory();
  EXPECT_EQ(budget, 2 << 20);
  // Half the budget is 1048576 bytes, more than a single body of 900000, so one upload alone does
  // not account for this peak.
  EXPECT_GE(max_in_use, (2 << 20) / 2);
}

TEST_F(ServerTest, ConnectionsPastTheCapCloseTheIdlestAndAreReported) {
  ServerOptions o = Options();
  o.limits.max_connections = 2;
  auto observer = std::make_shared<FakeObserver>();
  o.observer = observer;
  TestServer server(std::move(o));
  TlsClient first, second, third;
  ASSERT_TRUE(first.Connect(server.port()));
  ASSERT_TRUE(second.Connect(server.port()));
  ASSERT_TRUE(second.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Reading the answer before the third client connects makes sure the server has already seen
  // activity on the second, which leaves the first as the idlest.
  EXPECT_TRUE(second.Read("GET /echo 0").starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(third.Connect(server.port()));
  ASSERT_TRUE(observer->WaitShed(ShedReason::kConnectionCap));
  // The one silent since its handshake went; the others are served.
  EXPECT_EQ(first.Read(), "");
  for (TlsClient* c : {&second, &third}) {
    ASSERT_TRUE(c->Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(c->Read("GET /echo 0").starts_with("HTTP/1.1 200 "));
  }
  // Exactly one: closing a single connection makes room for the third, and the requests just sent
  // cause no further shedding.
  EXPECT_EQ(observer->Shed(ShedReason::kConnectionCap), 1u);
  EXPECT_EQ(observer->Shed(ShedReason::kMemoryBudget), 0u);
}

TEST_F(ServerTest, ObserverSeesConnectionsAndAnsweredRequests) {
  auto observer = std::make_shared<FakeObserver>();
  ServerOptions o = Options();
  o.observer = observer;
  TestServer server(std::move(o));
  // Two requests on one HTTP/1.1 connection, one over HTTP/2, an oversized
  // header answered by the server itself, a connection broken while idle,
  // and a failed handshake.
  {
    TlsClient h1;
    ASSERT_TRUE(h1.Connect(server.port()));
    ASSERT_TRUE(h1.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(h1.Read("GET /echo 0").starts_with("HTTP/1.1 200 "));
    ASSERT_TRUE(h1.Send("GET /missing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(h1.Read().starts_with("HTTP/1.1 404 "));
  }
  CommandResult h2 = server.Curl(ca_, "--http2", "/echo");
  EXPECT_EQ(h2.exit_code, 0) << h2.output;
  {
    TlsClient big;
    ASSERT_TRUE(big.Connect(server.port()));
    (void)big.Send("GET /echo HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    // The answer is checked but not the send, which may fail if the server answers and closes
    // before it has taken the whole header.
    EXPECT_TRUE(big.Read().starts_with("HTTP/1.1 431 "));
  }
  {
    // A kept-alive connection that breaks while idle is closed, not answered.
    TlsClient broken;
    ASSERT_TRUE(broken.Connect(server.port()));
    ASSERT_TRUE(broken.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(broken.Read("GET /echo 0").starts_with("HTTP/1.1 200 "));
    // These bytes bypass the client's TLS layer, so the server meets plain text where it expects a
    // record.
    ASSERT_TRUE(broken.SendRaw("not a TLS record\r\n\r\n"));
    EXPECT_EQ(broken.Read(), "");
  }
  // TLS 1.1 lies below the server's lowest version, 1.2, so the handshake fails.
  CommandResult old = RunCommand(Sprintf("openssl s_client -connect 127.0.0.1:%d -tls1_1 </dev/null", server.port()));
  EXPECT_NE(old.exit_code, 0);
  // The five connections are h1, curl, big, broken and openssl. The last counts as opened and
  // closed but serves nothing, while h1 serves two requests, so there are five of each.
  EXPECT_EQ(observer->WaitSettled(5), "5/5, HTTP/1.1 200, HTTP/1.1 200, HTTP/1.1 404, HTTP/1.1 431, HTTP/2 200");
}

TEST(ServerListenTest, ReportsListenFailures) {
  ServerOptions first;
  // Port 0 lets the system pick a free port. That listener lives until the end of the test, which
  // keeps the port taken for the first case.
  first.listen_address = ":0";
  auto a = Server::Create(first);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Listen().ok());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {Sprintf(":%d", (*a)->Port()), Sprintf("listen tcp :%d: bind: address already in use", (*a)->Port())},
      {":70000", "listen tcp :70000: address out of range"},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.listen_address = c.address;
    auto s = Server::Create(o);
    // Creating a server with an unusable address succeeds; the error appears only when it starts
    // to listen.
    ASSERT_TRUE(s.ok());
    Status st = (*s)->ListenAndServe();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.error);
  }
}

// Unset and empty both give 0 without an error, meaning no count was chosen, whereas a written "0"
// is refused. Both ends of the range are tried from either side, and " 2" shows that blanks are
// not skipped.
TEST(ServerThreadsTest, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    unsigned threads;
    std::string error;
  } cases[] = {
      {nullptr, 0, ""},
      {"", 0, ""},
      {"1", 1, ""},
      {"1024", 1024, ""},
      {"0", 0, "invalid SERVER_THREADS \"0\": want a whole number from 1 to 1024"},
      {"1025", 0, "invalid SERVER_THREADS \"1025\": want a whole number from 1 to 1024"},
      {"-2", 0, "invalid SERVER_THREADS \"-2\": want a whole number from 1 to 1024"},
      {"two", 0, "invalid SERVER_THREADS \"two\": want a whole number from 1 to 1024"},
      {" 2", 0, "invalid SERVER_THREADS \" 2\": want a whole number from 1 to 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Result<unsigned> r = ParseServerThreads(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.threads);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The default pool never has more threads than the CPUs the process may run on.
TEST(ServerThreadsTest, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  unsigned allowed = static_cast<unsigned>(CPU_COUNT(&saved));
  EXPECT_GE(DefaultServerThreads(), 1u);
  EXPECT_LE(DefaultServerThreads(), allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU in the saved mask rather than CPU 0, which the process may not be allowed
  // to use.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // A failure here does not end the test, so the saved mask is still restored and later tests do
  // not stay pinned to one CPU.
  EXPECT_EQ(DefaultServerThreads(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace zorvik::httpserver
