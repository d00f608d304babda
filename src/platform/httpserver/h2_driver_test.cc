// HTTP/2 over real TLS connections, driven with nghttp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "platform/httpserver/server_test_fixture.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;

// Holds each request until `n` are in the handler at once, or gives up.
class RendezvousHandler final : public Handler {
 public:
  explicit RendezvousHandler(int n) : n_(n) {}
  void ServeHTTP(ResponseWriter& w, Request&) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    bool met = cv_.wait_for(lock, 30s, [&] { return inside_ >= n_; });
    w.WriteHeader(met ? 200 : 503);
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

class H2DriverTest : public ServerTest {};

TEST_F(H2DriverTest, StreamsOfOneConnectionRunConcurrently) {
  ServerOptions o = Options();
  o.threads = 4;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/meet", std::make_shared<RendezvousHandler>(4)).ok());
  o.router = router;
  TestServer server(std::move(o));
  // Four requests on one connection: each handler waits for the other three.
  std::string url = server.Url("/meet");
  CommandResult r = RunCommand(Sprintf(
      "nghttp -n -s -m 4 --no-verify-peer -H ':authority: localhost' https://127.0.0.1:%d/meet", server.port()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n') >= 4, true) << r.output;
  EXPECT_EQ(r.output.find(" 503 "), std::string::npos) << r.output;
  size_t ok_lines = 0;
  for (size_t at = r.output.find(" 200 "); at != std::string::npos; at = r.output.find(" 200 ", at + 1)) ++ok_lines;
  EXPECT_EQ(ok_lines, 4u) << r.output;
}

}  // namespace
}  // namespace zorvik::httpserver
