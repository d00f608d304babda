// TLS setup and closing of accepted connections, driven with real clients:
// openssl s_client, curl, raw sockets and a raw TLS client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "test/support/server_fixture.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::ConnectTcp;
using testing::MakeKeyPair;
using testing::RunCommand;
using testing::ServerTest;
using testing::TestServer;
using testing::TlsClient;

// Runs a real server in each test and checks what clients see on the wire together with what the
// server writes to its error log. Between them the tests cover version and protocol choice,
// certificate selection by server name, plain HTTP sent to the TLS port, the handshake deadline,
// and service while many connections sit idle. Log lines are awaited with WaitFor, since the
// server may write them after the client has already finished.
class ConnectionTest : public ServerTest {};

TEST_F(ConnectionTest, TlsVersions) {
  TestServer server(Options());
  auto s_client = [&](const std::string& args) {
    // The empty standard input makes s_client quit after the handshake instead of waiting for data
    // to send.
    return RunCommand(Sprintf("openssl s_client -connect 127.0.0.1:%d %s </dev/null", server.port(), args));
  };
  // The lowered security level lets the client itself offer TLS 1.1. The log line checked below
  // then shows that it was the server that refused.
  CommandResult old = s_client("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.exit_code, 0) << old.output;
  std::string line;
  EXPECT_TRUE(server.errors.WaitFor("http: TLS handshake error from 127.0.0.1:", &line));
  EXPECT_NE(line.find("unsupported protocol"), std::string::npos) << line;

  CommandResult v12 = s_client("-tls1_2");
  EXPECT_EQ(v12.exit_code, 0) << v12.output;
  EXPECT_NE(v12.output.find("Protocol  : TLSv1.2"), std::string::npos) << v12.output;
  // No version is forced here, so both sides settle on the highest they share, expected to be TLS
  // 1.3.
  CommandResult v13 = s_client("-alpn h2,http/1.1");
  EXPECT_NE(v13.output.find("TLSv1.3"), std::string::npos) << v13.output;
  EXPECT_NE(v13.output.find("ALPN protocol: h2"), std::string::npos) << v13.output;
  CommandResult h1 = s_client("-alpn http/1.1");
  EXPECT_NE(h1.output.find("ALPN protocol: http/1.1"), std::string::npos) << h1.output;
}

TEST_F(ConnectionTest, CertificateHookServesHandshakesThatNameAServer) {
  tls::KeyPairPtr hooked = MakeKeyPair(dir_, "hooked");
  // The hook may run on a server thread while the test thread waits, so both take this mutex to
  // use names.
  std::mutex mu;
  std::vector<std::string> names;
  ServerOptions o = Options();
  o.certificate_hook = [&](const tls::ClientHelloInfo& hello) -> Result<tls::KeyPairPtr> {
    std::lock_guard lock(mu);
    names.emplace_back(hello.server_name);
    if (hello.server_name == "fail.example") return Error{"no certificate for you"};
    // A null key pair is not an error: the handshake goes on with the static certificate. Only the
    // Error above makes it fail.
    if (hello.server_name == "fallback.example") return tls::KeyPairPtr();
    return hooked;
  };
  TestServer server(std::move(o));
  auto subject = [&](const std::string& args) {
    CommandResult r = RunCommand(Sprintf("openssl s_client -connect 127.0.0.1:%d %s </dev/null", server.port(), args));
    size_t at = r.output.find("subject=");
    // Cuts out the subject line alone. Without one the whole output comes back behind "failed: ",
    // which the failing case looks for and which explains any other mismatch.
    return at == std::string::npos ? "failed: " + r.output : r.output.substr(at, r.output.find('\n', at) - at);
  };
  EXPECT_EQ(subject("-servername hook.example"), "subject=CN = hooked");
  EXPECT_EQ(subject("-noservername"), "subject=CN = static");
  EXPECT_EQ(subject("-servername fallback.example"), "subject=CN = static");
  EXPECT_EQ(subject("-tls1_2 -servername hook.example"), "subject=CN = hooked");
  EXPECT_TRUE(subject("-servername fail.example").starts_with("failed: ")) << subject("-servername fail.example");
  EXPECT_TRUE(server.errors.WaitFor("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_TRUE(server.errors.WaitFor(": no certificate for you"));
  std::lock_guard lock(mu);
  EXPECT_EQ(names.front(), "hook.example");
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string()), 0);  // never asked without a name
}

TEST_F(ConnectionTest, WithoutStaticCertificateOnlyNamedHandshakesSucceed) {
  tls::KeyPairPtr hooked = MakeKeyPair(dir_, "hooked");
  // Built without Options(), whose static certificate served the unnamed handshakes in the test
  // above, so the hook is the only source of a certificate.
  ServerOptions o;
  o.certificate_hook = [&](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> { return hooked; };
  TestServer server(std::move(o));
  // The --resolve option lets curl connect to the loopback address under the name localhost, which
  // it sends as the server name and checks against the certificate.
  CommandResult named = RunCommand(Sprintf("curl -sS --max-time 30 --cacert %s --resolve localhost:%d:127.0.0.1 %s",
                                           dir_.File("hooked.crt"), server.port(), server.Url("/echo")));
  EXPECT_EQ(named.output, "GET /echo 0");
  // With an IP address in the URL curl sends no server name. The -k option rules out certificate
  // verification as the reason for the failure.
  CommandResult unnamed = RunCommand(Sprintf("curl -sS --max-time 30 -k https://127.0.0.1:%d/echo", server.port()));
  EXPECT_NE(unnamed.exit_code, 0) << unnamed.output;
  EXPECT_TRUE(server.errors.WaitFor("tls: no certificates configured"));
}

TEST_F(ConnectionTest, PlainHttpOnTheTlsPortGets400) {
  TestServer server(Options());
  int fd = ConnectTcp(server.port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  close(fd);
  EXPECT_EQ(n, 0);  // closed by the server
  EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

// A client that never starts the handshake is closed one header timeout
// after it connected, and reported.
TEST_F(ConnectionTest, HeaderTimeoutBoundsTheHandshake) {
  ServerOptions o = Options();
  o.limits.header_timeout = 300ms;
  TestServer server(std::move(o));
  using Clock = std::chrono::steady_clock;

  // No handshake at all.
  int fd = ConnectTcp(server.port());
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  char c;
  // Blocks until the server acts; 0 means it closed the connection without sending a byte.
  EXPECT_EQ(read(fd, &c, 1), 0);
  // The clock starts only after the connect returned, when the server's 300 ms may already be
  // running, so the lower bound leaves 50 ms of slack. The upper one is wide to allow for a slow
  // machine.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 20s);
  close(fd);
  EXPECT_TRUE(server.errors.WaitFor("http: TLS handshake error from 127.0.0.1:"));
}

TEST_F(ConnectionTest, ManyIdleConnectionsDoNotHoldUpOthers) {
  TestServer server(Options());
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<TlsClient>());
    // ALPN names carry their length in front: 2 for h2, 8 for http/1.1. Odd i offers h2, so each
    // protocol gets 100 of the 200 connections.
    ASSERT_TRUE(idle.back()->Connect(server.port(), i % 2 ? "\x02h2" : "\x08http/1.1")) << i;
  }
  std::vector<int> raw;  // and some that never start the handshake
  for (int i = 0; i < 50; ++i) raw.push_back(ConnectTcp(server.port()));
  // Runs while the idle and the silent connections are all still held open by the test, so it
  // would stall if any of them occupied a server thread.
  CommandResult r = server.Curl(ca_, "--http1.1", "/echo");
  EXPECT_EQ(r.output, "GET /echo 0\n200 1.1");
  for (int fd : raw) close(fd);
}

}  // namespace
}  // namespace zorvik::httpserver
