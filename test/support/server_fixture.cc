// The parts of the server's test fixture that are not inline.
#include "test/support/server_fixture.h"

#include <csignal>
#include <cstdio>

namespace zorvik::testing {
namespace {

// As in the service's main: a client gone is a write error, not the end of
// the test process.
[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

CommandResult RunCommand(const std::string& command) {
  CommandResult r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A self-signed localhost certificate with the given common name.
tls::KeyPairPtr MakeKeyPair(const TempDir& dir, const std::string& cn) {
  std::string cert = dir.File(cn + ".crt"), key = dir.File(cn + ".key");
  CommandResult r =
      RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + cn +
                 " -keyout " + key + " -out " + cert + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto kp = tls::LoadX509KeyPairFiles(cert, key);
  EXPECT_TRUE(kp.ok());
  return kp.ok() ? *kp : nullptr;
}

int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace zorvik::testing
