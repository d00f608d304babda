/*
 * Collects log output in a string while a capture lives and splits it into messages on request.
 * Captures that overlap must end in reverse order, as each one reinstates the sink it replaced.
 */
#include "test/support/log_capture.h"

namespace zorvik::testing {

// previous_ is declared last, so the mutex and the text exist before the sink can be called.
ScopedCapture::ScopedCapture() : previous_(log::SetSink(this)) {}

ScopedCapture::~ScopedCapture() { log::SetSink(previous_); }

void ScopedCapture::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
}

std::string ScopedCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void ScopedCapture::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

std::vector<std::string> ScopedCapture::Messages() const {
  std::string text = Text();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Continuation lines of a multi-line message have no header.
    size_t mark = line.size() >= 30 ? line.find("] ", 30) : std::string_view::npos;
    // The length test comes first because the fixed positions up to 29 are read unchecked.
    bool has_header = line.size() > 30 && std::string_view("IWEF").find(line[0]) != std::string_view::npos &&
                      line[5] == ' ' && line[21] == ' ' && line[29] == ' ' && mark != std::string_view::npos;
    if (has_header) {
      out.emplace_back(line.substr(mark + 2));
    } else if (!out.empty()) {
      out.back() += '\n';
      out.back() += line;
    } else {
      out.emplace_back(line);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace zorvik::testing
