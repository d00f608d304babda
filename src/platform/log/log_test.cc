#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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

// Standard output sent to a file for the life of the object.
class StdoutToFile {
 public:
  StdoutToFile() : path_(::testing::TempDir() + "log_test_stdout.txt") {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutToFile() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Log, BatchHoldsThisThreadsLinesUntilItEnds) {
  StdoutToFile out;
  {
    Batch outer;
    LOG_INFO("first");
    {
      Batch inner;
      LOG_INFO("second");
    }
    EXPECT_EQ(out.Text(), "");
    std::thread([] { LOG_INFO("from a thread without a batch"); }).join();
    EXPECT_NE(out.Text().find("] from a thread without a batch\n"), std::string::npos);
    EXPECT_EQ(out.Text().find("first"), std::string::npos);
  }
  std::string text = out.Text();
  size_t first = text.find("] first\n"), second = text.find("] second\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);

  // A batch holds at most 64 KiB.
  {
    Batch batch;
    for (int i = 0; i < 1000; ++i) LOG_INFO("line %d of a long burst, long enough to count", i);
    EXPECT_GT(out.Text().size(), 64u << 10);
  }
  EXPECT_NE(out.Text().find("] line 999 of a long burst"), std::string::npos);
}

TEST(LogDeathTest, FatalWritesTheLinesOtherThreadsHold) {
  std::string path = ::testing::TempDir() + "log_test_fatal.txt";
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        std::atomic<bool> logged{false};
        std::thread t([&logged] {
          Batch batch;
          LOG_INFO("held by a batch");
          logged = true;
          pause();
        });
        t.detach();
        while (!logged) std::this_thread::yield();
        LOG_FATAL("bye");
      },
      ::testing::ExitedWithCode(255), "");
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  size_t held = text.find("] held by a batch\n"), fatal = text.find("] bye\n");
  ASSERT_NE(held, std::string::npos) << text;
  ASSERT_NE(fatal, std::string::npos) << text;
  EXPECT_LT(held, fatal);
}

// A thread may end while the process exits, after static destructors ran
// (a detached loop woken by its owner's destructor); its held lines must
// still be writable then. Sanitizer builds catch the use after free.
TEST(LogDeathTest, ThreadEndingAfterStaticDestructorsStillFlushes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing logged yet
  EXPECT_EXIT(
      {
        static std::atomic<bool> release{false};
        static std::thread* late = nullptr;
        // Registered before the logger's first line, so it runs after the
        // logger's statics are gone.
        std::atexit([] {
          release = true;
          late->join();
        });
        std::atomic<bool> logged{false};
        late = new std::thread([&logged] {
          Batch batch;
          LOG_INFO("held past exit");
          logged = true;
          while (!release) std::this_thread::yield();
        });
        while (!logged) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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
