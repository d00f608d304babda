// Keeps the service's log lines of a fuzz target off standard output (where
// they would drown libFuzzer's own report and slow every run) and bounds the
// memory they take: the lines are dropped.
#pragma once

#include <string_view>

#include "platform/log/log.h"

namespace zorvik::fuzz {

class DroppingSink final : public log::SinkIf {
 public:
  void Write(std::string_view) override {}
};

inline void DropLogLines() {
  static DroppingSink sink;                                             // lives for the process
  [[maybe_unused]] static log::SinkIf* previous = log::SetSink(&sink);  // installed once
}

}  // namespace zorvik::fuzz
