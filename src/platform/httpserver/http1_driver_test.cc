// HTTP/1.1 over real TLS connections: the header timeout and the limits on a
// request, kept-alive connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace zorvik::httpserver
