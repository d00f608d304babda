#include "healthz/healthz.h"

#include <gtest/gtest.h>

#include "test/support/log_capture.h"

namespace zorvik::healthz {
namespace {

class FakeRequest final : public httpserver::Request {
 public:
  explicit FakeRequest(std::string method) : method_(std::move(method)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return "/healthz"; }
  Result<std::string_view> Body() override { return Error{"the handler must not read the body"}; }
  const Context& context() const override { return ctx_; }

 private:
  std::string method_;
  Context ctx_;
};

class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view) override { headers.emplace_back(name); }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    body.append(data);
    return OkStatus();
  }
  int status = 0;
  std::string body;
  std::vector<std::string> headers;
};

TEST(HealthzHandlerTest, AnswersByMethod) {
  struct Case {
    const char* method;
    int status;
    std::vector<std::string> logged;
  } cases[] = {
      {"GET", 200, {}},
      {"HEAD", 405, {"Received non-GET request on health endpoint"}},
      {"POST", 405, {"Received non-GET request on health endpoint"}},
      {"get", 405, {"Received non-GET request on health endpoint"}},
      {"DELETE", 405, {"Received non-GET request on health endpoint"}},
  };
  HealthzHandler handler;
  for (const Case& c : cases) {
    testing::ScopedCapture capture;
    FakeRequest r(c.method);
    RecordingWriter w;
    handler.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.method;
    EXPECT_EQ(w.body, "") << c.method;
    EXPECT_TRUE(w.headers.empty()) << c.method;  // no Allow list
    EXPECT_EQ(capture.Messages(), c.logged) << c.method;
  }
}

}  // namespace
}  // namespace zorvik::healthz
