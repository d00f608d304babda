// A simdjson parser with the padded copy of its input, kept between
// documents (one per thread). Private to the json library: the one way its
// sources include the library.
#pragma once

// The library's inline accessors trip GCC's -Wmaybe-uninitialized at -O2 and
// above (values are only read after their error code is checked). Left on
// for the rest of the including file, where those accessors are used.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace zorvik::json {

struct PaddedParser {
  simdjson::dom::parser parser;
  // The parser reads past the end of its input; the document is copied into
  // this padded buffer, which only grows (up to a limit).
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;

  // Copies text into the buffer and parses it into *root.
  simdjson::error_code Parse(std::string_view text, simdjson::dom::element* root) {
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    // One large document must not pin megabytes of parser memory to a
    // thread for good: after it, the next small document starts afresh.
    constexpr size_t kRetainLimit = 256 * 1024;
    if (capacity > kRetainLimit && need <= kRetainLimit) {
      parser = simdjson::dom::parser();
      buffer.reset();
      capacity = 0;
    }
    if (capacity < need) {
      capacity = need < 4096 ? 4096 : need;
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.parse(buffer.get(), text.size(), false).get(*root);
  }
};

}  // namespace zorvik::json
