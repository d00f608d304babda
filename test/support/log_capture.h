// Captures the service's log lines in a test: while a ScopedCapture lives,
// whole lines (header included) go to it instead of standard output. FATAL
// still exits (its line is shown on standard output too, for death tests).
//
//   testing::ScopedCapture capture;
//   RunSomething();
//   EXPECT_THAT(capture.Messages(), ElementsAre("Config loaded from file: a.json"));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace zorvik::testing {

class ScopedCapture final : public log::SinkIf {
 public:
  ScopedCapture();
  // Gives the log back to the destination it had before.
  ~ScopedCapture() override;
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Lines written so far, without headers and without the final newline.
  std::vector<std::string> Messages() const;
  // Whole output written so far, headers included.
  std::string Text() const;
  void Clear();

  void Write(std::string_view text) override;

 private:
  mutable std::mutex mu_;
  std::string text_;
  log::SinkIf* previous_;
};

}  // namespace zorvik::testing
