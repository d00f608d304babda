// What the server's tests share: the server started in-process on a free
// port with generated certificates, handlers that show what they saw or hold
// their answers, and the clients that drive it (curl, nghttp and openssl
// s_client through RunCommand, raw sockets, a raw TLS client).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/httpserver/server.h"
#include "test/support/wait_for.h"

namespace zorvik::testing {

struct CommandResult {
  int exit_code;
  std::string output;  // stdout and stderr
};

// Runs `command` in a shell; its exit status and its output.
CommandResult RunCommand(const std::string& command);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-server-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A self-signed localhost certificate with the given common name.
tls::KeyPairPtr MakeKeyPair(const TempDir& dir, const std::string& cn);

// Echoes what it saw of the request: "<method> <path> <body size>" or
// "<method> <path> error: <body error>".
class EchoHandler final : public httpserver::Handler {
 public:
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    Result<std::string_view> body = r.Body();
    std::string text = Sprintf("%s %s ", r.Method(), r.Path());
    text += body ? std::to_string(body->size()) : "error: " + body.error().message;
    (void)w.Write(text);
  }
};

// Defers every answer until Release.
class ParkingHandler final : public httpserver::Handler {
 public:
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    std::shared_ptr<httpserver::Completion> done = r.Defer();
    std::lock_guard lock(mu_);
    parked_.emplace_back(&w, std::move(done));
    cv_.notify_all();
  }
  bool WaitParked(size_t n) {
    std::unique_lock lock(mu_);
    return WaitFor(cv_, lock, [&] { return parked_.size() >= n; });
  }
  // Answers every parked request from the calling thread.
  void Release(std::string_view body) {
    std::vector<std::pair<httpserver::ResponseWriter*, std::shared_ptr<httpserver::Completion>>> parked;
    {
      std::lock_guard lock(mu_);
      parked.swap(parked_);
    }
    for (auto& [w, done] : parked) {
      (void)w->Write(body);
      done->Done();
      done->Done();  // a second call changes nothing
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<httpserver::ResponseWriter*, std::shared_ptr<httpserver::Completion>>> parked_;
};

class ErrorLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Waits for a line that contains `needle`.
  bool WaitFor(const std::string& needle, std::string* found = nullptr) {
    std::unique_lock lock(mu_);
    return testing::WaitFor(cv_, lock, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          if (found) *found = l;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class TestServer {
 public:
  explicit TestServer(httpserver::ServerOptions options) {
    if (options.listen_address.empty()) options.listen_address = ":0";
    if (!options.router) {
      auto router = std::make_shared<httpserver::Router>();
      EXPECT_TRUE(router->Handle("/echo", std::make_shared<EchoHandler>()).ok());
      options.router = router;
    }
    options.error_log = [this](const std::string& line) { errors.Add(line); };
    auto server = httpserver::Server::Create(std::move(options));
    EXPECT_TRUE(server.ok());
    server_ = std::move(*server);
    Status listened = server_->Listen();
    EXPECT_TRUE(listened.ok()) << listened.error().message;
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    server_->Shutdown();
    thread_.join();
  }
  int port() const { return server_->Port(); }
  void BeginDrain() { server_->BeginDrain(); }
  std::string Url(const std::string& path) const { return Sprintf("https://localhost:%d%s", port(), path); }
  // curl against localhost, trusting `ca`; prints the body, a newline and
  // the status and HTTP version.
  CommandResult Curl(const std::string& ca, const std::string& args, const std::string& path) const {
    return RunCommand(
        Sprintf("curl -sS --max-time 30 --cacert %s --resolve localhost:%d:127.0.0.1 %s -w '\\n%%{http_code} "
                "%%{http_version}' %s",
                ca, port(), args, Url(path)));
  }

  ErrorLog errors;

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
};

// A TCP connection to `port` on the loopback address whose reads time out
// after 30 seconds; -1 when it fails.
int ConnectTcp(int port);

// A blocking TLS client that verifies nothing.
class TlsClient {
 public:
  TlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {}
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool Connect(int port, const char* alpn = "\x08http/1.1") {
    fd_ = ConnectTcp(port);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn), std::strlen(alpn));
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }
  // Bytes on the socket beneath TLS.
  bool SendRaw(std::string_view data) {
    return write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // Reads until `until` has been seen, the peer closes, or an error.
  std::string Read(std::string_view until = {}) {
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        timed_out_ = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }
  // Reads exactly `n` bytes; fewer when the peer closes, or on an error.
  std::string ReadExactly(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) {
        timed_out_ = SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
        break;
      }
      out.append(buf, got);
    }
    return out;
  }
  // Whether the last read ended because nothing came for 30 seconds, rather
  // than because the peer closed or failed.
  bool timed_out() const { return timed_out_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool timed_out_ = false;
};

// The base of the server test suites: a static certificate, trusted through
// `ca_`.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_kp_ = MakeKeyPair(dir_, "static");
    ca_ = dir_.File("static.crt");
  }
  httpserver::ServerOptions Options() {
    httpserver::ServerOptions o;
    o.static_certificate = static_kp_;
    return o;
  }

  TempDir dir_;
  tls::KeyPairPtr static_kp_;
  std::string ca_;
};

}  // namespace zorvik::testing
