// A request and a response writer for tests of handlers, without a server.
//
//   testing::FakeRequest r("POST", "/authenticate", body);
//   testing::FakeResponse w;
//   handler.ServeHTTP(w, r);
//   if (r.deferred()) ASSERT_TRUE(r.WaitDone(std::chrono::seconds(5)));
//   EXPECT_EQ(w.status, 200);
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/httpserver/handler.h"

namespace zorvik::testing {

class FakeRequest final : public httpserver::Request {
 public:
  // `body` as an error: what Body() fails with.
  FakeRequest(std::string method, std::string path, Result<std::string> body = std::string())
      : method_(std::move(method)), path_(std::move(path)), body_(std::move(body)) {}

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  Result<std::string_view> Body() override {
    if (!body_) return body_.error();
    return std::string_view(*body_);
  }
  const Context& context() const override { return ctx_; }
  std::shared_ptr<httpserver::Completion> Defer() override {
    if (!completion_) completion_ = std::make_shared<Recorder>();
    return completion_;
  }

  bool deferred() const { return completion_ != nullptr; }
  // Whether the handler called Done within `timeout` (true when it never
  // deferred); a second Done fails the wait.
  bool WaitDone(std::chrono::milliseconds timeout) const {
    if (!completion_) return true;
    std::unique_lock lock(completion_->mu);
    completion_->cv.wait_for(lock, timeout, [&] { return completion_->calls > 0; });
    return completion_->calls == 1;
  }

 private:
  struct Recorder final : httpserver::Completion {
    void Done() override {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  };

  std::string method_;
  std::string path_;
  Result<std::string> body_;
  Context ctx_;
  std::shared_ptr<Recorder> completion_;
};

// Records what a handler writes, as the server's writer takes it: headers
// only until the status is fixed, the first status wins, a Write without one
// is 200.
class FakeResponse final : public httpserver::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers.emplace_back(name, value);
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    if (write_error) return Error{*write_error};
    if (status == 0) status = 200;
    body.append(data);
    return OkStatus();
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> write_error;  // what Write fails with
};

}  // namespace zorvik::testing
