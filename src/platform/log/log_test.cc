#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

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
  ScopedCapture cap;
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

TEST(LogDeathTest, FatalWritesLineAndExits255) {
  EXPECT_EXIT(LOG_FATAL("Usage: %s <Config file path>", "./prog"), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(
      {
        std::thread t([] { pause(); });
        t.detach();
        LOG_FATAL("bye");
      },
      testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace zorvik::log
