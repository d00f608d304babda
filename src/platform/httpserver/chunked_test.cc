/*
 * Checks the decoder by feeding it short messages and comparing the final state, the decoded body
 * and, for complete or unfinished input, the bytes left unused. Decode plays the connection's
 * part: it offers unused bytes again ahead of new ones, so a table row has to come out the same
 * however its input is cut. The other tests call Feed directly, to bound how much of an endless
 * line is held and to stop a body at a cap.
 */
#include "platform/httpserver/chunked.h"

#include <gtest/gtest.h>

namespace zorvik::httpserver {
namespace {

using State = ChunkedDecoder::State;

struct Outcome {
  State state;
  std::string body;
  std::string rest;  // unused bytes at the end
};

// Feeds `input` in pieces of `step` bytes, keeping unused bytes as a
// connection does.
Outcome Decode(std::string_view input, size_t step, size_t max_line = 16, size_t max_trailers = 32) {
  ChunkedDecoder d(max_line, max_trailers);
  std::string pending, body;
  size_t at = 0;
  // Needs a `step` above zero, or a non-empty input would never advance. Feeding ends at the first
  // final state, so later pieces stay in `input`.
  while (d.state() == State::kReading && at < input.size()) {
    size_t n = std::min(step, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    pending.erase(0, d.Feed(pending, body));
  }
  // Joins bytes offered but unused with bytes never fed, so `rest` does not depend on where the
  // pieces were cut.
  return {d.state(), body, pending + std::string(input.substr(at))};
}

TEST(ChunkedDecoderTest, Table) {
  // Rows run with Decode's default limits, 16 and 32. "1;" with 14 letters makes a 16-byte line
  // and passes, 15 letters make 17: the CRLF is not counted. Trailers do count their line ends:
  // "A: ", 25 letters and two CRLFs make exactly 32.
  struct Case {
    std::string name;
    std::string input;
    State state;
    std::string body;
    std::string rest;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", State::kDone, "hello", ""},
      {"several", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", State::kDone, "abcde", ""},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", State::kDone, "0123456789", ""},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", State::kDone, "abc", ""},
      {"extensions", "3;a=b;c=\"d e\"\r\nabc\r\n0;last\r\n\r\n", State::kDone, "abc", ""},
      {"trailers", "1\r\nx\r\n0\r\nA: 1\r\nB-c: two\r\n\r\n", State::kDone, "x", ""},
      {"next message follows", "0\r\n\r\nGET / HTTP/1.1", State::kDone, "", "GET / HTTP/1.1"},
      {"incomplete", "5\r\nhel", State::kReading, "hel", ""},
      {"incomplete line", "5;ext", State::kReading, "", "5;ext"},
      {"no size", "\r\n", State::kMalformed, "", "\r\n"},
      {"not hex", "zz\r\n", State::kMalformed, "", "zz\r\n"},
      {"junk after size", "5 x\r\nhello\r\n", State::kMalformed, "", "5 x\r\nhello\r\n"},
      {"negative", "-1\r\n", State::kMalformed, "", "-1\r\n"},
      {"size overflow", "1ffffffffffffffff\r\n", State::kLineTooLong, "", "1ffffffffffffffff\r\n"},
      {"size overflow short", "fffffffffffffffff\r\n", State::kLineTooLong, "", "fffffffffffffffff\r\n"},
      {"data not followed by CRLF", "1\r\nxy\r\n", State::kMalformed, "x", "y\r\n"},
      {"bad trailer", "0\r\nno colon\r\n\r\n", State::kMalformed, "", "\r\n"},
      {"line at the limit", "1;" + std::string(14, 'e') + "\r\nx\r\n0\r\n\r\n", State::kDone, "x", ""},
      {"line past the limit", "1;" + std::string(15, 'e') + "\r\nx\r\n", State::kLineTooLong, "", ""},
      {"never-ending line", "1;" + std::string(100, 'e'), State::kLineTooLong, "", ""},
      {"never-ending size", std::string(100, '1'), State::kLineTooLong, "", ""},
      {"trailers at the limit", "0\r\nA: " + std::string(25, 'v') + "\r\n\r\n", State::kDone, "", ""},
      {"trailers past the limit", "0\r\nA: " + std::string(20, 'v') + "\r\nB: 1\r\n\r\n", State::kTrailersTooLarge, "",
       ""},
      {"never-ending trailer", "0\r\nA: " + std::string(100, 'v'), State::kTrailersTooLarge, "", ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{5}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      Outcome o = Decode(c.input, step);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.body, c.body);
      // After a refusal the unused bytes are not compared, only state and body.
      if (c.state == State::kDone || c.state == State::kReading) {
        EXPECT_EQ(o.rest, c.rest);
      }
    }
  }
}

// A line that never ends is refused once it passes the limit, byte by byte
// or all at once: the caller never holds more than the limit of it.
TEST(ChunkedDecoderTest, NeverEndingLinesAreRefusedAtTheLimit) {
  // The prefixes bring the decoder to the first size line, a later size line and the trailer
  // section.
  struct Case {
    std::string prefix;
    State refused;
  } cases[] = {{"", State::kLineTooLong}, {"1\r\nx\r\n", State::kLineTooLong}, {"0\r\n", State::kTrailersTooLarge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ChunkedDecoder d(16, 32);
    std::string pending, body;
    pending.erase(0, d.Feed(c.prefix, body));
    size_t fed = 0;
    // The bound of 1000 turns a decoder that never refuses into a failed test instead of a hang.
    while (d.state() == State::kReading && fed < 1000) {
      pending.push_back('1');
      ++fed;
      pending.erase(0, d.Feed(pending, body));
    }
    EXPECT_EQ(d.state(), c.refused);
    // The larger limit, 32, plus two bytes; the same bound serves all the prefixes.
    EXPECT_LE(pending.size(), 34u);
  }
}

TEST(ChunkedDecoderTest, BodyCapLeavesTheRestUnused) {
  ChunkedDecoder d(16, 32);
  std::string body;
  std::string input = "8\r\n01234567\r\n0\r\n\r\n";
  // The size line takes 3 bytes and the cap lets 5 of the 8 data bytes through, so "567" and what
  // follows stay unused.
  size_t used = d.Feed(input, body, 5);
  EXPECT_EQ(body, "01234");
  EXPECT_EQ(used, 3u + 5u);
  EXPECT_EQ(d.state(), State::kReading);
}

}  // namespace
}  // namespace zorvik::httpserver
