// HTTP/1.1 over real TLS connections: the header timeout and the limits on a
// request, kept-alive connections. Then the driver alone on a fake transport:
// what it writes and how it closes, step by step.
#include "platform/httpserver/http1_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/support/fake_transport.h"
#include "test/support/server_fixture.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::ServerTest;
using testing::TestServer;
using testing::TlsClient;

class Http1DriverTest : public ServerTest {};

TEST_F(Http1DriverTest, HeaderTimeoutClosesSlowClientsButNotIdleKeptAliveOnes) {
  ServerOptions o = Options();
  o.limits.header_timeout = 300ms;
  TestServer server(std::move(o));
  using Clock = std::chrono::steady_clock;

  // Headers never finished: closed without an answer.
  TlsClient slow;
  ASSERT_TRUE(slow.Connect(server.port()));
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n"));
  auto start = Clock::now();
  EXPECT_EQ(slow.Read(), "");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 20s);

  // A kept-alive connection may idle longer than the header timeout.
  TlsClient idle;
  ASSERT_TRUE(idle.Connect(server.port()));
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_NE(idle.Read("GET /echo 0").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // A connection opened now whose headers never end is closed one header
  // timeout later: by then the kept-alive one has idled as long.
  TlsClient probe;
  ASSERT_TRUE(probe.Connect(server.port()));
  ASSERT_TRUE(probe.Send("GET /echo HTTP/1.1\r\n"));
  EXPECT_EQ(probe.Read(), "");
  ASSERT_TRUE(idle.Send("GET /echo?again HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string second = idle.Read();
  EXPECT_NE(second.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("GET /echo 0")) << second;
}

TEST_F(Http1DriverTest, RequestHeadersAreCappedAtOneMebibyte) {
  TestServer server(Options());
  TlsClient near;
  ASSERT_TRUE(near.Connect(server.port()));
  ASSERT_TRUE(near.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1000000, 'a') +
                        "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(near.Read().ends_with("GET /echo 0"));
  TlsClient over;
  ASSERT_TRUE(over.Connect(server.port()));
  (void)over.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  EXPECT_TRUE(over.Read().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// A kept-alive connection answers its requests one after another, in order:
// one sent after the last answer, then several sent in one write, where a
// body and the next request's head arrive in the same read.
TEST_F(Http1DriverTest, KeptAliveConnectionAnswersRequestsInOrder) {
  TestServer server(Options());
  TlsClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(client.Read("GET /echo 0").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\na"
                  "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nbb\r\n0\r\n\r\n"
                  "GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string answers = client.Read();
  EXPECT_FALSE(client.timed_out()) << "still open after the answer to \"Connection: close\"";
  // "<status line> <body>" of each answer, in the order they came.
  std::vector<std::string> seen;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;) {
    size_t body = answers.find("\r\n\r\n", at);
    if (body == std::string::npos) break;
    size_t next = answers.find("HTTP/1.1 ", body);
    seen.push_back(answers.substr(at, answers.find("\r\n", at) - at) + " " +
                   answers.substr(body + 4, next == std::string::npos ? next : next - body - 4));
    at = next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 200 OK POST /echo 1", "HTTP/1.1 200 OK POST /echo 2",
                                            "HTTP/1.1 200 OK GET /echo 0"}))
      << answers;
  // Only the last answer says the connection closes.
  size_t close = answers.find("Connection: close\r\n");
  EXPECT_TRUE(close != std::string::npos && close > answers.find("POST /echo 2")) << answers;
}

// ---- the driver on a fake transport ------------------------------------------

using Closed = testing::FakeTransport::Closed;

// One driver on a fake transport, started.
struct Http1OnFake {
  Http1OnFake() : driver(t) {
    t.Attach(driver);
    driver.Start();
    t.Run();
  }
  void Send(std::string_view bytes) {
    t.Feed(bytes);
    t.Run();
  }

  testing::FakeTransport t;
  Http1Driver driver;
};

// Requests arriving a byte at a time, pipelined behind one another, are each
// answered once, in order, on the kept-alive connection.
TEST(Http1OnFakeTransportTest, RequestsTricklingInAreAnsweredInOrder) {
  Http1OnFake f;
  f.t.handler = [](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(r.Path()) + ":" + std::string(*r.Body()));
    return true;
  };
  const std::string requests =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nyou\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: x\r\n\r\n";
  for (char c : requests) f.Send(std::string(1, c));
  std::string out = f.t.TakeWritten();
  size_t a = out.find("/a:hi"), b = out.find("/b:you"), c = out.find("/c:");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << out;
  EXPECT_EQ(f.t.served, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(f.t.how_closed, Closed::kOpen);
}

// How the connection ends in each situation the server ends it: what the
// client is told first, and whether the close lingers so that the answer is
// not lost to a reset.
TEST(Http1OnFakeTransportTest, EachEndClosesAsItShould) {
  struct Case {
    const char* name;
    std::string sent;  // before the event
    std::function<void(Http1OnFake&)> event;
    std::string answer_starts;  // "" when nothing is written
    Closed closed;
  };
  const std::string partial = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  const std::vector<Case> cases = {
      {"shed with a partial request", partial, [](auto& f) { f.driver.Shed(); }, "HTTP/1.1 503 Service Unavailable\r\n",
       Closed::kLingering},
      {"header timeout in a head", "GET / HTTP/1.1\r\nHo", [](auto& f) { f.t.Expire(); }, "", Closed::kLingering},
      {"malformed head", "GET / HTTP/9.9\r\n\r\n", [](auto&) {}, "HTTP/1.1 400 Bad Request\r\n", Closed::kLingering},
      {"client closes mid-body", partial, [](auto& f) { f.t.FeedEof(); }, "HTTP/1.1 200 OK\r\n", Closed::kLingering},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [](auto&) {},
       "HTTP/1.1 200 OK\r\n", Closed::kLingering},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http1OnFake f;
    f.Send(c.sent);
    c.event(f);
    f.t.Run();
    std::string out = f.t.TakeWritten();
    if (c.answer_starts.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.starts_with(c.answer_starts)) << out;
    }
    EXPECT_EQ(f.t.how_closed, c.closed);
  }
}

// At a drain, an answer still in its handler goes out with "Connection:
// close" and the connection then lingers.
TEST(Http1OnFakeTransportTest, DrainClosesAfterTheAnswerInItsHandler) {
  Http1OnFake f;
  f.t.handler = [](ResponseWriter&, Request&) { return false; };
  f.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(f.t.deferred.size(), 1u);
  EXPECT_TRUE(f.t.busy);
  f.t.draining_flag = true;
  f.driver.Drain();
  f.t.Run();
  EXPECT_EQ(f.t.how_closed, Closed::kOpen) << "closed before its answer";
  (void)f.t.deferred[0]->response_.Write("late");
  f.t.Complete(f.t.deferred[0]);
  f.t.Run();
  std::string out = f.t.TakeWritten();
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("late")) << out;
  EXPECT_EQ(f.t.how_closed, Closed::kLingering);
  EXPECT_FALSE(f.t.busy);
}

// A kept-alive connection idle when the drain begins stays open: its client
// may be sending the next request already. That request is answered with
// "Connection: close"; a connection still idle when the drain ends closes
// then, lingering.
TEST(Http1OnFakeTransportTest, DrainKeepsAnIdleConnectionForItsNextRequest) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool another_request : {true, false}) {
    SCOPED_TRACE(another_request ? "a request during the drain" : "idle to the end");
    Http1OnFake f;
    f.Send(request);
    EXPECT_EQ(f.t.TakeWritten().find("Connection: close"), std::string::npos);
    f.t.draining_flag = true;
    f.driver.Drain();
    f.t.Run();
    EXPECT_EQ(f.t.how_closed, Closed::kOpen);
    if (another_request) {
      f.Send(request);
      std::string out = f.t.TakeWritten();
      EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    } else {
      f.driver.EndDrain();
      f.t.Run();
      EXPECT_EQ(f.t.TakeWritten(), "");
    }
    EXPECT_EQ(f.t.how_closed, Closed::kLingering);
  }
}

// Held back by the budget, the driver pauses instead of reading, and goes
// on where it stopped once resumed.
TEST(Http1OnFakeTransportTest, BudgetPausesAndResumesReading) {
  Http1OnFake f;
  f.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  f.t.may_read = false;
  f.Send("cd");
  EXPECT_TRUE(f.t.paused);
  EXPECT_EQ(f.t.TakeWritten(), "") << "read while held back";
  f.t.may_read = true;
  f.t.paused = false;
  f.driver.Resume();
  f.t.Run();
  EXPECT_TRUE(f.t.TakeWritten().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_GT(f.t.held, 0);
}

}  // namespace
}  // namespace zorvik::httpserver
