/*
 * Runs a Python API server as a child process and gives tests a way to configure and inspect it
 * over HTTPS. Start creates a temporary folder, spawns the child with it, polls for the port file
 * there, then loads the CA certificate and builds the one client that later control requests
 * share. The public operations are thin wrappers around control, which turns any status but 200
 * into an error. The same folder and file helpers back the service-account directory, and the JSON
 * helpers work on plain text, so callers need no JSON type. Destructors stop the child and delete
 * the folders.
 */
#include "test/support/apiserver_double.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/httpclient/client.h"
#include "platform/kube/rest_client.h"
#include "test/support/wait_for.h"

extern char** environ;

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters in place, so it needs the writable buffer of `tmpl`. An
// empty string reports failure.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string. Start
// relies on this difference while it polls for the port file.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner scope closes the stream, and so flushes it, before the rename. The temporary name is
// in the same folder, so the rename replaces the target in one step and a reader sees either the
// old or the new content.
void WriteFileAtomically(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(tmp, path);
}

// The `false` turns off exceptions, so malformed text comes back as a discarded value. The text
// `null` is valid JSON and yields a null value, not nullopt.
std::optional<nlohmann::json> ParseJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

Result<std::unique_ptr<ApiServerDouble>> ApiServerDouble::Start(const std::vector<std::string>& tokens, bool ipv6) {
  std::unique_ptr<ApiServerDouble> d(new ApiServerDouble());
  d->dir_ = MakeTempDir("apiserver-double-");
  if (d->dir_.empty()) return Error{"mkdtemp failed"};
  std::vector<std::string> args = {"/usr/bin/python3", ZORVIK_APISERVER_DOUBLE, "--dir", d->dir_};
  d->host_ = ipv6 ? "[::1]" : "127.0.0.1";
  if (ipv6) args.push_back("--ipv6");
  for (const auto& t : tokens) {
    args.push_back("--token");
    args.push_back(t);
  }
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&d->pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    // Keeps the destructor from signalling or waiting for a process that was never started.
    d->pid_ = -1;
    return Error{"cannot start the API server double"};
  }
  // Until it writes its port or exits; the bound allows for certificate
  // generation and start-up on a loaded machine.
  std::optional<std::string> port;
  bool exited = false;
  const bool settled = WaitFor([&] {
    if ((port = ReadFile(d->dir_ + "/port"))) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited, which
    // also reaps it.
    exited = waitpid(d->pid_, &status, WNOHANG) == d->pid_;
    return exited;
  });
  if (exited) {
    // The child has been reaped and its pid may be reused, so the destructor must not signal it.
    d->pid_ = -1;
    return Error{"the API server double exited at start"};
  }
  // Here pid_ stays set: returning destroys `d`, whose destructor terminates the slow child and
  // removes the folder.
  if (!settled) return Error{"the API server double did not start"};
  d->port_ = std::atoi(port->c_str());
  d->ca_pem_ = ReadFile(d->dir_ + "/ca.crt").value_or("");
  httpclient::Options options;
  options.trust = httpclient::Trust::kOnly;
  options.extra_ca_pem = d->ca_pem_;
  auto client = httpclient::Client::Create(options);
  if (!client) return client.error();
  d->client_ = std::move(*client);
  return d;
}

// The check matters because kill with -1 would signal every process the user may signal. Waiting
// for the child before removing the folder means it can no longer write there.
ApiServerDouble::~ApiServerDouble() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload reports a failure without throwing from the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<std::string> ApiServerDouble::control(std::string_view method, std::string_view path, std::string_view body) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = Sprintf("https://%s:%d%s", host_, port_, path);
  req.body = std::string(body);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto resp = client_->Do(req);
  if (!resp) return resp.error();
  if (resp->status_code != 200) return Errorf("control %s %s: %d", method, path, resp->status_code);
  return std::move(resp->body);
}

Status ApiServerDouble::Configure(std::string_view json_object) {
  auto r = control("PUT", "/_control/config", json_object);
  if (!r) return r.error();
  return OkStatus();
}

Status ApiServerDouble::PutObject(std::string_view name, std::string_view json_object) {
  // The name goes into the URL path as it stands, with no escaping.
  auto r = control("PUT", Sprintf("/_control/objects/%s", name), json_object);
  if (!r) return r.error();
  return OkStatus();
}

Result<std::string> ApiServerDouble::GetObject(std::string_view name) {
  return control("GET", Sprintf("/_control/objects/%s", name), "");
}

Result<std::vector<RecordedRequest>> ApiServerDouble::Requests() {
  auto r = control("GET", "/_control/requests", "");
  if (!r) return r.error();
  auto j = ParseJson(*r);
  if (!j || !j->is_array()) return Error{"bad requests record"};
  std::vector<RecordedRequest> out;
  for (const auto& e : *j) {
    RecordedRequest rr;
    // `value` supplies an empty string when the member is absent.
    rr.method = e.value("method", "");
    rr.path = e.value("path", "");
    rr.body = e.value("body", "");
    for (const auto& [k, v] : e["headers"].items()) rr.headers[k] = v.get<std::string>();
    out.push_back(std::move(rr));
  }
  return out;
}

Status ApiServerDouble::ClearRequests() {
  auto r = control("DELETE", "/_control/requests", "");
  if (!r) return r.error();
  return OkStatus();
}

ServiceAccountDir::ServiceAccountDir(std::string_view token, std::string_view ca_pem) {
  dir_ = MakeTempDir("serviceaccount-");
  WriteToken(token);
  WriteFileAtomically(dir_ + "/ca.crt", ca_pem);
}

ServiceAccountDir::~ServiceAccountDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServiceAccountDir::WriteToken(std::string_view token) { WriteFileAtomically(dir_ + "/token", token); }

// Removing a token that is already gone is not an error, so repeated calls are harmless.
void ServiceAccountDir::RemoveToken() {
  std::error_code ec;
  fs::remove(dir_ + "/token", ec);
}

// The CA is written to a file and the port is copied, so `api` is not referenced after
// construction.
InClusterEnv::InClusterEnv(const ApiServerDouble& api, std::string_view token)
    : sa_(token, api.ca_pem()), port_(api.port()) {}

// The folder named here is deleted with this object, so the object must outlive any use of the
// options. The host is the IPv4 loopback address, matching a double started without `ipv6`.
kube::InClusterOptions InClusterEnv::options() const {
  return {
      .service_host = "127.0.0.1",
      .service_port = std::to_string(port_),
      .service_account_dir = sa_.path(),
      .no_proxy = "",
  };
}

std::optional<std::string> JsonAt(std::string_view json, std::string_view pointer) {
  auto j = ParseJson(json);
  if (!j) return std::nullopt;
  try {
    // Both a malformed pointer and a missing value throw exceptions derived from the one caught
    // below. For `{"a":[1,"x"]}`, `/a/0` gives `1` and `/a/1` gives `"x"` with its quotes.
    return j->at(nlohmann::json::json_pointer(std::string(pointer))).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> JsonTextAt(std::string_view json, std::string_view pointer) {
  auto v = JsonAt(json, pointer);
  if (!v) return std::nullopt;
  // JsonAt returns a string still quoted and escaped; parsing it again yields the plain text.
  auto j = ParseJson(*v);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// Text that is not JSON is returned unchanged, and pointers that lead nowhere are skipped.
// Removing `/a/b` from `{"a":{"b":1,"c":2}}` leaves `{"a":{"c":2}}`.
std::string JsonWithout(std::string_view json, const std::vector<std::string>& pointers) {
  auto j = ParseJson(json);
  if (!j) return std::string(json);
  for (const auto& p : pointers) {
    nlohmann::json::json_pointer ptr(p);
    if (!j->contains(ptr)) continue;
    // The last token is passed as an object key, so the pointers name object members, not array
    // elements.
    j->at(ptr.parent_pointer()).erase(ptr.back());
  }
  return j->dump();
}

// Both texts must parse: two identical but malformed texts are not equal. Numbers compare by
// value, so `1` equals `1.0`.
bool JsonEqual(std::string_view a, std::string_view b) {
  auto ja = ParseJson(a);
  auto jb = ParseJson(b);
  return ja && jb && *ja == *jb;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // closed without listening: connections are refused
  return ntohs(addr.sin_port);
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // On failure port_ stays 0, and the destructor still closes a socket that was opened.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zorvik::testing
