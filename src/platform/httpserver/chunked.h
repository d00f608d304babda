// Decoder of the HTTP/1.1 chunked transfer coding: bytes in, body bytes out,
// with every part a client controls bounded.
//
//   ChunkedDecoder d(limits);
//   size_t used = d.Feed(bytes, body);  // appends decoded data to `body`
//   switch (d.state()) ...
//
// A chunk-size line (size and extensions) longer than `max_line_bytes` ends
// in kLineTooLong, a trailer section larger than `max_trailer_bytes` in
// kTrailersTooLarge, a malformed one in kMalformed. The decoder keeps no
// bytes of its own: an incomplete line stays unused and is offered again, so
// the caller holds at most `max_line_bytes` (or the trailer limit) of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::httpserver {

class ChunkedDecoder {
 public:
  enum class State { kReading, kDone, kMalformed, kLineTooLong, kTrailersTooLarge };

  ChunkedDecoder(size_t max_line_bytes, size_t max_trailer_bytes)
      : max_line_bytes_(max_line_bytes), max_trailer_bytes_(max_trailer_bytes) {}

  // Decodes what it can of `data`, appending chunk data to `body`; returns
  // the bytes used. Unused bytes are an incomplete line, or follow the
  // message once kDone.
  size_t Feed(std::string_view data, std::string& body);
  // Appends at most `max_body` more bytes to `body`: past that the state
  // stays kReading and Feed returns with bytes unused (the caller's body cap).
  size_t Feed(std::string_view data, std::string& body, size_t max_body);

  State state() const { return state_; }
  // In the middle of a chunk's data (more body is due).
  bool InData() const { return part_ == Part::kData; }

 private:
  enum class Part { kSizeLine, kData, kDataEnd, kTrailers };
  bool ParseSizeLine(std::string_view line);

  const size_t max_line_bytes_;
  const size_t max_trailer_bytes_;
  State state_ = State::kReading;
  Part part_ = Part::kSizeLine;
  uint64_t remaining_ = 0;    // of the current chunk's data
  size_t trailer_bytes_ = 0;  // of the trailer section so far
};

}  // namespace zorvik::httpserver
