/*
 * Starts helper servers as child processes and makes the short-lived certificates they serve with.
 * PeerProcess::Start forks the command, reads its standard output until a line begins with the
 * agreed prefix, and keeps the rest of that line: HttpsStub takes its port from it and
 * OidcProvider its issuer. The TestPKI must exist before either is started, since both pass its
 * file paths to the child.
 */
#include "test/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace zorvik::testing {
namespace {

Status RunQuiet(const std::string& command) {
  const std::string full = command + " >/dev/null 2>&1";
  // system returns a wait status, not the exit code, so an exit code of 1 appears as 256 in the
  // message.
  const int rc = std::system(full.c_str());
  if (rc != 0) return Errorf("command failed (%d): %s", rc, command);
  return OkStatus();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote can't be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string SourceDir() {
  // A set but empty variable counts as unset and falls back to the compiled-in path.
  if (const char* v = std::getenv("ZORVIK_SOURCE_DIR"); v && *v) return v;
  return ZORVIK_SOURCE_DIR;
}

bool NodePeersInstalled() {
  return std::filesystem::exists(SourceDir() + "/test/peers/node_modules/oauth2-mock-server/package.json");
}

Result<std::unique_ptr<TestPKI>> TestPKI::Create() {
  char tmpl[] = "/tmp/zorvik-pki-XXXXXX";
  if (!mkdtemp(tmpl)) return Errorf("mkdtemp: %s", std::strerror(errno));
  auto pki = std::unique_ptr<TestPKI>(new TestPKI());
  pki->dir_ = tmpl;
  const std::string d = ShellQuote(pki->dir_);
  const std::string ext = pki->dir_ + "/server.ext";
  // The temporary stream closes at the end of this statement, so openssl finds the file complete.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                     << "basicConstraints=critical,CA:FALSE\n"
                     << "extendedKeyUsage=serverAuth\n";
  // The order matters: the third command signs the second's request with the first's CA key.
  const std::string commands[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
          "/ca.crt -days 2 -subj '/CN=Zorvik Test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/server.crt -days 2 -extfile " + ShellQuote(ext),
  };
  for (const std::string& c : commands) {
    if (Status s = RunQuiet(c); !s) return s.error();
  }
  return pki;
}

TestPKI::~TestPKI() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPKI::ca_pem() const {
  std::ifstream in(ca_cert());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(const std::vector<std::string>& argv,
                                                        const std::string& ready_prefix, std::chrono::seconds timeout) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child at exec, but the dup2 copy on standard output
  // stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and buffered output copied from the parent by fork.
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of output after the child's
  // exit.
  close(fds[1]);
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess());
  p->pid_ = pid;
  p->out_fd_ = fds[0];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer;
  for (;;) {
    size_t nl;
    // A read may end mid-line, so just complete lines are tested. With the prefix "PORT ", the
    // line "PORT 8443" leaves 8443 as ready_value_.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.starts_with(ready_prefix)) {
        p->ready_value_ = line.substr(ready_prefix.size());
        return p;
      }
    }
    // The time left is computed anew each round, so neither interrupted polls nor other output
    // lines extend the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("%s: not ready within %d s", argv[0], timeout.count());
    pollfd pfd{p->out_fd_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(p->out_fd_, chunk, sizeof chunk);
    if (n <= 0) return Errorf("%s: exited before it was ready; output: %s", argv[0], buffer);
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // A signal can interrupt waitpid before the child is reaped, which would leave a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

Result<std::unique_ptr<HttpsStub>> HttpsStub::Start(const TestPKI& pki, const std::string& routes_json) {
  auto stub = std::unique_ptr<HttpsStub>(new HttpsStub());
  auto p = PeerProcess::Start({"/usr/bin/python3", SourceDir() + "/test/peers/https_stub.py", "--cert",
                               pki.server_cert(), "--key", pki.server_key(), "--routes", routes_json},
                              "PORT ");
  if (!p) return p.error();
  stub->process_ = std::move(*p);
  stub->port_ = std::atoi(stub->process_->ready_value().c_str());
  return stub;
}

Result<std::unique_ptr<OidcProvider>> OidcProvider::Start(const TestPKI& pki) {
  auto provider = std::unique_ptr<OidcProvider>(new OidcProvider());
  auto p = PeerProcess::Start({"node", SourceDir() + "/test/peers/oidc_provider.js", "--cert", pki.server_cert(),
                               "--key", pki.server_key(), "--host", "127.0.0.1", "--port", "0"},
                              "ISSUER ");
  if (!p) return p.error();
  provider->process_ = std::move(*p);
  provider->issuer_ = provider->process_->ready_value();
  return provider;
}

}  // namespace zorvik::testing
