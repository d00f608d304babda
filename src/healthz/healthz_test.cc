/*
 * Runs one table of methods against a single handler, first serving and then draining, and checks
 * status, body, headers and log lines. The order matters, because SetDraining cannot be undone.
 */
#include "healthz/healthz.h"

#include <gtest/gtest.h>

#include "test/support/fake_http.h"
#include "test/support/log_capture.h"

namespace zorvik::healthz {
namespace {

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
  for (bool draining : {false, true}) {
    if (draining) handler.SetDraining();
    // Copied on purpose, so that the change to 503 below does not alter the table.
    for (Case c : cases) {
      SCOPED_TRACE(draining ? "draining" : "serving");
      if (draining && c.status == 200) c.status = 503;
      testing::ScopedCapture capture;
      // The error stands in for the body, so a read would not yield data.
      testing::FakeRequest r(c.method, "/healthz", Error{"the handler must not read the body"});
      testing::FakeResponse w;
      handler.ServeHTTP(w, r);
      EXPECT_EQ(w.status, c.status) << c.method;
      EXPECT_EQ(w.body, "") << c.method;
      EXPECT_TRUE(w.headers.empty()) << c.method;  // no Allow list
      EXPECT_EQ(capture.Messages(), c.logged) << c.method;
    }
  }
}

}  // namespace
}  // namespace zorvik::healthz
