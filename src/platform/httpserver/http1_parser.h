// An HTTP/1.1 request parser that never sees a socket: bytes in, one request
// (or the status of a refusal) out. One parser reads one request; a kept-alive
// connection makes a new one per request.
//
//   Http1RequestParser p(1 << 20, 1 << 20);
//   size_t used = p.Feed(bytes);     // keep bytes[used..] and offer them again
//   if (p.state() == Http1RequestParser::State::kFailed) answer p.error_status()
//   if (p.state() == Http1RequestParser::State::kDone) run the request
//
// The head is refused with 431 past `max_header_bytes`, with 400 when
// malformed. A control byte, or a CR or LF outside a CRLF, is refused as
// soon as it arrives; the rest of the head is judged once it is whole, so
// that a head is judged alike however it is split across reads; a chunk-size line (with its extensions) longer than
// `max_chunk_line_bytes` with 400, trailers that make head and trailers
// together larger than `max_header_bytes` with 431. A body past
// `max_body_bytes` or a malformed body does not fail the parse: the request
// is done with a body error, for the handler to see, and the connection
// cannot be kept alive. The parser holds no more than the body cap of its
// own; the caller's unused bytes stay below the line and header limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpserver/chunked.h"

namespace zorvik::httpserver {

class Http1RequestParser {
 public:
  enum class State {
    kHead,    // the head is not complete yet
    kBody,    // the head is complete, the body is not
    kDone,    // request complete (possibly with a body error)
    kFailed,  // refused; see error_status()
  };

  Http1RequestParser(size_t max_header_bytes, size_t max_body_bytes, size_t max_chunk_line_bytes = 4096);
  ~Http1RequestParser();
  Http1RequestParser(const Http1RequestParser&) = delete;
  Http1RequestParser& operator=(const Http1RequestParser&) = delete;

  // Parses what it can of `data` and returns how many bytes it used. Unused
  // bytes are an incomplete line, or belong to the next request once the
  // state is kDone; offer them again with more appended.
  size_t Feed(std::string_view data);
  // The body cannot be read to its end (the client left, the socket failed):
  // the request is done with `error` as its body error.
  void AbortBody(Error error);

  State state() const { return state_; }
  // 400 or 431 once kFailed.
  int error_status() const { return error_status_; }

  // Valid from kBody on.
  const std::string& method() const;
  const std::string& target() const;
  int version() const;  // 10 or 11
  bool keep_alive() const;
  bool expect_continue() const;

  // Valid in kDone.
  std::string& body();
  const std::optional<Error>& body_error() const { return body_error_; }

 private:
  class Impl;
  void FinishHead();
  size_t FeedBody(std::string_view data);
  enum class HeadScan { kIncomplete, kWhole, kBad };
  HeadScan ScanHead(std::string_view data);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<ChunkedDecoder> chunked_;  // a chunked body being read
  uint64_t remaining_ = 0;                   // of a body with a length
  size_t head_bytes_ = 0;
  size_t head_checked_ = 0;        // bytes of the head scanned so far
  bool checked_cr_ = false;        // the last byte scanned was a CR
  bool checked_line_used_ = true;  // the line being scanned has bytes (the first counts as used)
  bool head_ended_ = false;        // the scan reached the CRLF CRLF
  const size_t max_header_bytes_;
  const size_t max_body_bytes_;
  const size_t max_chunk_line_bytes_;
  State state_ = State::kHead;
  int error_status_ = 0;
  bool keep_alive_ = true;
  std::optional<Error> body_error_;
};

}  // namespace zorvik::httpserver
