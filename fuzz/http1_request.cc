// The HTTP/1.1 request parser: heads, fixed-length and chunked bodies, and
// kept-alive requests one after the other, each target parsed as the server
// parses it; the bytes are read once whole and once a few at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpserver/http1_parser.h"
#include "platform/httpserver/target.h"

namespace {

using zorvik::httpserver::Http1RequestParser;

// Small caps, so that inputs of a few KiB reach the limits.
constexpr size_t kMaxHeaderBytes = 2048;
constexpr size_t kMaxBodyBytes = 4096;

struct Outcome {
  Http1RequestParser::State state;
  int status = 0;
  std::string method, target, body;
  bool body_error = false;
  bool keep_alive = false;

  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> ParseAll(std::string_view in, size_t chunk) {
  std::vector<Outcome> out;
  std::string pending;
  size_t pos = 0;
  auto parser = std::make_unique<Http1RequestParser>(kMaxHeaderBytes, kMaxBodyBytes);
  while (out.size() < 64) {
    pending.erase(0, parser->Feed(pending));
    Http1RequestParser::State state = parser->state();
    if (state == Http1RequestParser::State::kFailed) {
      Outcome failed;
      failed.state = state;
      failed.status = parser->error_status();
      out.push_back(std::move(failed));
      return out;
    }
    bool end = pos >= in.size();
    if (end && state == Http1RequestParser::State::kBody) {
      parser->AbortBody(zorvik::Error{"EOF"});
      state = parser->state();
    }
    if (state == Http1RequestParser::State::kDone) {
      Outcome o{state,
                0,
                parser->method(),
                parser->target(),
                parser->body(),
                parser->body_error().has_value(),
                parser->keep_alive()};
      (void)zorvik::httpserver::PathOfTarget(o.target);
      out.push_back(std::move(o));
      if (!out.back().keep_alive || out.back().body_error) return out;
      parser = std::make_unique<Http1RequestParser>(kMaxHeaderBytes, kMaxBodyBytes);
      continue;
    }
    if (end) return out;
    size_t n = std::min(chunk, in.size() - pos);
    pending.append(in.substr(pos, n));
    pos += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Outcome> whole = ParseAll(in, in.size() + 1);
  std::vector<Outcome> pieces = ParseAll(in, 1 + size % 7);
  if (whole != pieces) {
    std::fprintf(stderr, "requests differ when read in pieces of %zu bytes: %zu against %zu\n", 1 + size % 7,
                 whole.size(), pieces.size());
    std::abort();
  }
  return 0;
}
