/*
 * Decodes a chunked HTTP/1.1 body that arrives in pieces of any size. Feed steps through size
 * line, data and line end for each chunk, then the trailers after the chunk of size 0. The
 * position is kept in part_, remaining_ and trailer_bytes_ between calls, while state_ leaves
 * kReading on completion or error and stops further decoding. Feed returns how many bytes it used,
 * and the caller must present the unused rest again together with what arrives next.
 */
#include "platform/httpserver/chunked.h"

#include <algorithm>
#include <limits>

#include "base/hex.h"

namespace zorvik::httpserver {
namespace {

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool ChunkedDecoder::ParseSizeLine(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    // Rejects a size before the multiplication could overflow 64 bits. Within range, "1a" gives 1
    // * 16 + 10 = 26.
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
  }
  if (i == 0) return false;
  // Extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ); read, then ignored.
  std::string_view ext = line.substr(i);
  for (char c : ext) {
    if (c != ' ' && c != '\t' && c != ';' && c != '=' && c != '"' && c != '\\' && !IsTokenChar(c) &&
        static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
  }
  if (!ext.empty() && ext.find(';') == std::string_view::npos) {
    // Only white space may follow the size without an extension.
    if (ext.find_first_not_of(" \t") != std::string_view::npos) return false;
  }
  // Stored only once the whole line is accepted, so a malformed line leaves the old value.
  remaining_ = size;
  return true;
}

size_t ChunkedDecoder::Feed(std::string_view data, std::string& body) {
  return Feed(data, body, std::numeric_limits<size_t>::max());
}

size_t ChunkedDecoder::Feed(std::string_view data, std::string& body, size_t max_body) {
  size_t used = 0;
  size_t added = 0;
  while (state_ == State::kReading && used < data.size()) {
    std::string_view rest = data.substr(used);
    switch (part_) {
      case Part::kSizeLine: {
        size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) {
          // A line end not seen within the limit (allowing for its "\r").
          if (rest.size() > max_line_bytes_ + 1) state_ = State::kLineTooLong;
          return used;
        }
        if (end > max_line_bytes_) {
          state_ = State::kLineTooLong;
          return used;
        }
        if (!ParseSizeLine(rest.substr(0, end))) {
          state_ = State::kMalformed;
          return used;
        }
        used += end + 2;
        // A size of 0 marks the last chunk, which has no data and no line end of its own.
        part_ = remaining_ == 0 ? Part::kTrailers : Part::kData;
        break;
      }
      case Part::kData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
        n = std::min(n, max_body - added);
        // Both remaining_ and rest are non-empty here, so 0 can only come from the cap. The state
        // stays kReading, and a later call with new room continues in the same chunk.
        if (n == 0) return used;  // the caller's body cap
        body.append(rest.data(), n);
        added += n;
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) part_ = Part::kDataEnd;
        break;
      }
      case Part::kDataEnd: {
        if (rest.size() < 2) {
          // A single "\r" may be half of the line end, so it is left unused until the next byte
          // arrives; anything else is already wrong.
          if (rest[0] != '\r') state_ = State::kMalformed;
          return used;
        }
        if (rest[0] != '\r' || rest[1] != '\n') {
          state_ = State::kMalformed;
          return used;
        }
        used += 2;
        part_ = Part::kSizeLine;
        break;
      }
      case Part::kTrailers: {
        size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) {
          // The limit covers all trailer lines together with their line ends, not each line alone.
          // The extra 1 allows for a "\r" whose "\n" has not arrived.
          if (trailer_bytes_ + rest.size() > max_trailer_bytes_ + 1) state_ = State::kTrailersTooLarge;
          return used;
        }
        trailer_bytes_ += end + 2;
        if (trailer_bytes_ > max_trailer_bytes_) {
          state_ = State::kTrailersTooLarge;
          return used;
        }
        std::string_view line = rest.substr(0, end);
        used += end + 2;
        if (line.empty()) {
          // Bytes after the empty line are not consumed, since they may belong to the next request
          // on the connection.
          state_ = State::kDone;
          return used;
        }
        // A trailer field: a token name and a colon; its value is ignored.
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
          state_ = State::kMalformed;
          return used;
        }
        break;
      }
    }
  }
  return used;
}

}  // namespace zorvik::httpserver
