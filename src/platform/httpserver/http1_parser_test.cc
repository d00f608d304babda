/*
 * Checks Http1RequestParser on literal requests, with no socket involved. A helper plays the
 * connection: it offers bytes in pieces, keeps what the parser leaves unused, and copies the
 * result out before the parser goes away. A table runs each request through that helper at several
 * piece sizes and expects the same outcome at every size, since the way reads split a request must
 * not change how it is judged. A separate test drives the parser by hand to stop between head and
 * body and to abort a body halfway.
 */
#include "platform/httpserver/http1_parser.h"

#include <gtest/gtest.h>

namespace zorvik::httpserver {
namespace {

using State = Http1RequestParser::State;

// Feeds `input` in pieces of `step` bytes, keeping unused bytes as a
// connection does; returns the parser and what was left over.
struct Outcome {
  State state = State::kHead;
  // Stays 0 unless the parser refuses the request, which sets 400 or 431.
  int status = 0;
  std::string method, target, body, body_error;
  bool keep_alive = false, expect_continue = false;
  std::string rest;
};

// The small default caps put the table's rows right at the edges: a Content-Length of 17 is one
// past the body cap of 16, and a chunk of hex 10 fills that cap exactly, so the one-byte chunk
// after it is the one that fails. `step` must not be 0 for a non-empty input, or `at` would never
// advance.
Outcome Parse(std::string_view input, size_t step, size_t max_header = 1024, size_t max_body = 16) {
  Http1RequestParser p(max_header, max_body);
  std::string pending;
  size_t at = 0;
  while (true) {
    size_t n = std::min(step, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    // While the head is incomplete Feed uses 0 bytes, so `pending` still starts at the head's
    // first byte. The parser counts on this: its scan resumes at an offset from that byte.
    pending.erase(0, p.Feed(pending));
    // Stopping at kDone leaves a pipelined request unparsed. Running out of input ends the loop
    // for a request that never completes.
    if (p.state() == State::kDone || p.state() == State::kFailed || at == input.size()) break;
  }
  Outcome o;
  o.state = p.state();
  o.status = p.error_status();
  // After a refusal the head's fields may be unset or partly filled, so they are copied only from
  // kBody on.
  if (p.state() == State::kDone || p.state() == State::kBody) {
    o.method = p.method();
    o.target = p.target();
    o.keep_alive = p.keep_alive();
    o.expect_continue = p.expect_continue();
  }
  if (p.state() == State::kDone) {
    o.body = p.body();
    if (p.body_error()) o.body_error = p.body_error()->message;
  }
  // Leftovers sit in `pending` with large steps and in the unread input with small ones; joined,
  // they come out the same for every step.
  o.rest = pending + std::string(input.substr(at));
  return o;
}

TEST(Http1RequestParserTest, Table) {
  struct Case {
    std::string name;
    std::string input;
    State state;
    int status;
    std::string method, target, body, body_error;
    bool keep_alive;
    std::string rest;
  } cases[] = {
      {"get", "GET /healthz?x HTTP/1.1\r\nHost: a\r\n\r\n", State::kDone, 0, "GET", "/healthz?x", "", "", true, ""},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", State::kDone, 0, "GET", "/", "", "", false, ""},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", State::kDone, 0, "GET", "/", "", "",
       true, ""},
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", State::kDone, 0, "GET", "/", "", "", false,
       ""},
      {"content-length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", State::kDone, 0, "POST", "/a", "hello",
       "", true, ""},
      {"pipelined", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", State::kDone, 0, "GET", "/1", "", "", true,
       "GET /2 HTTP/1.1\r\n\r\n"},
      {"body then next", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET", State::kDone, 0, "POST", "/", "ok", "",
       true, "GET"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       State::kDone, 0, "POST", "/", "abcde", "", true, ""},
      {"chunked with trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nTrailer: 1\r\n\r\n",
       State::kDone, 0, "POST", "/", "x", "", true, ""},
      {"announced body too large", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", State::kDone, 0, "POST", "/", "",
       "http: request body too large", false, ""},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       State::kDone, 0, "POST", "/", "", "http: request body too large", false, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::kDone, 0, "POST", "/",
       "", "bad chunk", false, ""},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", State::kFailed, 431, "", "",
       "", "", false, ""},
      {"bad request line", "GET\r\n\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"bad header", "GET / HTTP/1.1\r\nNo colon\r\n\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"bad content-length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", State::kFailed, 400, "", "", "", "", false,
       ""},
      // Refused at once, however the head is split: a bare line ending never
      // reaches the CRLF CRLF that would end the head.
      {"bare lf", "GET / HTTP/1.1\nHost: a\n\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"bare lf in a field", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"bare cr", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"leading crlf then bare lf", "\r\nGET / HTTP/1.1\nHost: a\n\n", State::kFailed, 400, "", "", "", "", false, ""},
      {"control byte", "GET /\x01 HTTP/1.1\r\n", State::kFailed, 400, "", "", "", "", false, ""},
      // Judged on the head alone: Beast would ask for more bytes of a short
      // version when the head is all it has.
      {"short version", "GET / 0\r\n\r\nHTTP/1.1 ", State::kFailed, 400, "", "", "", "", false, ""},
      {"bare lf in the body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb", State::kDone, 0, "POST", "/", "a\nb",
       "", true, ""},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: a\r\n", State::kHead, 0, "", "", "", "", false,
       "GET / HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every CRLF, 7 cuts at odd places, and the full size hands
    // everything to a single Feed.
    for (size_t step : {size_t{1}, size_t{7}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      Outcome o = Parse(c.input, step);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.status, c.status);
      // Refused and incomplete requests are compared by state and status only.
      if (c.state != State::kDone) continue;
      EXPECT_EQ(o.method, c.method);
      EXPECT_EQ(o.target, c.target);
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.body_error, c.body_error);
      EXPECT_EQ(o.keep_alive, c.keep_alive);
      // Broken bodies end the connection: what follows is never parsed.
      if (c.body_error.empty()) {
        EXPECT_EQ(o.rest, c.rest);
      }
    }
  }
}

// The length of 3 is under the body cap, so the parser waits in kBody and a caller can see the
// expectation before any body byte arrives.
TEST(Http1RequestParserTest, ExpectContinueStopsAfterTheHead) {
  Http1RequestParser p(1024, 1024);
  std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  EXPECT_EQ(p.Feed(head), head.size());
  EXPECT_EQ(p.state(), State::kBody);
  EXPECT_TRUE(p.expect_continue());
  // Only new bytes are offered, as the head was used up whole. One of the three announced bytes is
  // still due, so the state stays kBody.
  EXPECT_EQ(p.Feed("ab"), 2u);
  EXPECT_EQ(p.state(), State::kBody);
  p.AbortBody(Error{"unexpected EOF"});
  EXPECT_EQ(p.state(), State::kDone);
  // The "ab" already read is dropped: a handler never sees part of a body.
  EXPECT_EQ(p.body(), "");
  EXPECT_EQ(p.body_error()->message, "unexpected EOF");
  EXPECT_FALSE(p.keep_alive());
}

}  // namespace
}  // namespace zorvik::httpserver
