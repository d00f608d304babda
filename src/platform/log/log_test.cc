#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "test/support/log_capture.h"

namespace zorvik::log {
namespace {

TEST(Log, HeaderLayout) {
  std::string h = Header(Severity::kWarning, "/a/b/reloader.cc", 42);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%7d", static_cast<int>(getpid()));
  std::regex re(R"(W\d{4} \d{2}:\d{2}:\d{2}\.\d{6} )" + std::string(pid) + R"( reloader\.cc:42\] )");
  EXPECT_TRUE(std::regex_match(h, re)) << h;
  EXPECT_EQ(h.find("reloader.cc"), 30u);
}

TEST(Log, LinesMultilineAndVerbosity) {
  testing::ScopedCapture cap;
  LOG_INFO("Config loaded from file: %s", "a.json");
  LOG_ERROR("ends with newline\n");
  LOG_INFO("first\n  second\n}");
  LOG_INFO_V(4, "Received health check");
  LOG_WARNING_PRINT("Unhandled panic doing tls watch", Error{"bad"});
  std::string text = cap.Text();
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Config loaded from file: a.json", "ends with newline",
                                                      "first\n  second\n}", "Unhandled panic doing tls watchbad"}));
  EXPECT_NE(text.find("\n  second\n}\n"), std::string::npos);  // no header on continuation lines
  EXPECT_EQ(text.find("\n\n"), std::string::npos);             // no doubled newline
  EXPECT_EQ(text[0], 'I');
}

// Each thread formats into its own buffer; the lines must still come out
// whole, one per call, in each thread's order, also after a line far longer
// than the buffer keeps.
TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::ScopedCapture cap;
  const std::string long_value(100000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &long_value] {
      for (int i = 0; i < 200; ++i) {
        if (i == 100) LOG_INFO("long %s", long_value);
        LOG_INFO("End: Token review - authenticated = %t, user = %s", true,
                 "sso:t" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> messages = cap.Messages();
  ASSERT_EQ(messages.size(), 4u * 201u);
  int next[4] = {0, 0, 0, 0};
  for (const std::string& m : messages) {
    if (m.rfind("long ", 0) == 0) {
      EXPECT_EQ(m.size(), 5 + long_value.size());
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(m, match, std::regex(R"(End: Token review - authenticated = true, user = sso:t(\d)-(\d+))")))
        << m;
    int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[t]++);
  }
}

TEST(LogDeathTest, FatalWritesLineAndExits255) {
  EXPECT_EXIT(LOG_FATAL("Usage: %s <Config file path>", "./prog"), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(
      {
        std::thread t([] { pause(); });
        t.detach();
        LOG_FATAL("bye");
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace zorvik::log
