// Keeps the service's log lines of a fuzz target off standard output (where
// they would drown libFuzzer's own report and slow every run) and bounds the
// memory they take.
#pragma once

#include "platform/log/log.h"

namespace zorvik::fuzz {

inline void DropLogLines() {
  static log::ScopedCapture* capture = new log::ScopedCapture();  // lives for the process
  capture->Clear();
}

}  // namespace zorvik::fuzz
