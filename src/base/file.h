// Whole-file reads with the error texts operators know from other tools:
// "open <path>: no such file or directory", "read <path>: is a directory".
#pragma once

#include <string>

#include "base/result.h"

namespace zorvik {

// strerror's text with a lower-case first letter.
std::string ErrnoText(int err);

Result<std::string> ReadFile(const std::string& path);

}  // namespace zorvik
