// HTTP/1.1 over real TLS connections: the header timeout and the limits on a
// request, kept-alive connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/httpserver/server_test_fixture.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace zorvik::httpserver
