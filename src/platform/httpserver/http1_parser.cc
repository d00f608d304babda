// Beast's basic_parser reads the head; only what the server needs of the
// request is kept (Beast's own field container caps a single header value at
// 64 KiB and throws beyond it). The body is read here: Beast would buffer a
// chunk-size line or a trailer section without bound.
#include "platform/httpserver/http1_parser.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

namespace zorvik::httpserver {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kChunkedGrowth = 64 << 10;
}  // namespace

class Http1RequestParser::Impl final : public bhttp::basic_parser<true> {
 public:
  explicit Impl(size_t max_body) : max_body_(max_body) {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expect_continue_ = false;
  std::string body_;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method_.assign(m.data(), m.size());
    target_.assign(t.data(), t.size());
    version_ = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expect_continue_ = true;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override { return Append(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    return Append(data, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Append(beast::string_view data, beast::error_code& ec) {
    if (body_.size() + data.size() > max_body_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
  }

  const size_t max_body_;
};

Http1RequestParser::Http1RequestParser(size_t max_header_bytes, size_t max_body_bytes, size_t max_chunk_line_bytes)
    : impl_(std::make_unique<Impl>(max_body_bytes)),
      max_header_bytes_(max_header_bytes),
      max_body_bytes_(max_body_bytes),
      max_chunk_line_bytes_(max_chunk_line_bytes) {
  impl_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  // Enforced by Append, so that the handler sees the error. (boost::none
  // would disable the limit, but Beast 1.74 compares it wrongly.)
  impl_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

Http1RequestParser::~Http1RequestParser() = default;

size_t Http1RequestParser::Feed(std::string_view data) {
  size_t used = 0;
  if (state_ == State::kHead) {
    // Beast is offered a head only whole (or at the header limit): offered
    // in pieces, it would wait for a CRLF CRLF that a head with a bare line
    // ending never sends, and judge a head by how it was split.
    switch (ScanHead(data)) {
      case HeadScan::kBad:
        state_ = State::kFailed;
        error_status_ = 400;
        return 0;
      case HeadScan::kIncomplete:
        return 0;
      case HeadScan::kWhole:
        break;
    }
    // Exactly the head (or the header limit's worth), so that Beast sees
    // the same bytes however they arrived.
    beast::error_code ec;
    used = impl_->put(boost::asio::const_buffer(data.data(), head_checked_), ec);
    head_bytes_ = used;
    if (ec || !impl_->is_header_done()) {
      state_ = State::kFailed;
      bool at_limit = ec == bhttp::error::header_limit || (ec == bhttp::error::need_more && !head_ended_);
      error_status_ = at_limit ? 431 : 400;
      return used;
    }
    FinishHead();
  }
  if (state_ == State::kBody) used += FeedBody(data.substr(used));
  return used;
}

Http1RequestParser::HeadScan Http1RequestParser::ScanHead(std::string_view data) {
  // `data` is the head from its first byte; the bytes before `head_checked_`
  // were checked in an earlier call. A CR or LF outside a CRLF, or a control
  // byte other than HTAB, is refused wherever it stands in the head.
  size_t end = std::min(data.size(), max_header_bytes_);
  for (size_t i = head_checked_; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (checked_cr_) {
      if (c != '\n') return HeadScan::kBad;
      checked_cr_ = false;
      if (!checked_line_used_) {
        head_checked_ = i + 1;
        head_ended_ = true;
        return HeadScan::kWhole;
      }
      checked_line_used_ = false;
    } else if (c == '\r') {
      checked_cr_ = true;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return HeadScan::kBad;
    } else {
      checked_line_used_ = true;
    }
    head_checked_ = i + 1;
  }
  return end == max_header_bytes_ ? HeadScan::kWhole : HeadScan::kIncomplete;
}

void Http1RequestParser::FinishHead() {
  keep_alive_ = impl_->keep_alive();
  if (impl_->is_done()) {
    state_ = State::kDone;
    return;
  }
  state_ = State::kBody;
  if (impl_->chunked()) {
    size_t trailer_budget = max_header_bytes_ > head_bytes_ ? max_header_bytes_ - head_bytes_ : 0;
    chunked_ = std::make_unique<ChunkedDecoder>(max_chunk_line_bytes_, trailer_budget);
    return;
  }
  remaining_ = impl_->content_length().value_or(0);
  // The rest of an announced oversized body stays unread.
  if (remaining_ > max_body_bytes_) return AbortBody(Error{"http: request body too large"});
  // A body of known length goes in one block: no copies as it grows, and
  // its pages are taken only as its bytes come.
  impl_->body_.reserve(static_cast<size_t>(remaining_));
}

size_t Http1RequestParser::FeedBody(std::string_view data) {
  std::string& body = impl_->body_;
  if (!chunked_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
    body.append(data.data(), n);
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::kDone;
    return n;
  }
  size_t room = max_body_bytes_ - body.size();
  // The body grows by steps of at most kChunkedGrowth, so that what it holds
  // never jumps far ahead of what came.
  if (body.capacity() - body.size() < std::min(data.size(), room)) {
    body.reserve(std::min(max_body_bytes_, body.size() + std::max(std::min(data.size(), room), kChunkedGrowth)));
  }
  size_t used = chunked_->Feed(data, body, room);
  switch (chunked_->state()) {
    case ChunkedDecoder::State::kReading:
      // Stopped by the cap in the middle of a chunk's data.
      if (chunked_->InData() && body.size() >= max_body_bytes_ && used < data.size()) {
        AbortBody(Error{"http: request body too large"});
      }
      break;
    case ChunkedDecoder::State::kDone:
      state_ = State::kDone;
      break;
    case ChunkedDecoder::State::kMalformed:
      AbortBody(Error{"bad chunk"});
      break;
    case ChunkedDecoder::State::kLineTooLong:
      state_ = State::kFailed;
      error_status_ = 400;
      break;
    case ChunkedDecoder::State::kTrailersTooLarge:
      state_ = State::kFailed;
      error_status_ = 431;
      break;
  }
  chunked_ = state_ == State::kBody ? std::move(chunked_) : nullptr;
  return used;
}

void Http1RequestParser::AbortBody(Error error) {
  // What was read of the body is the handler's to see only when complete.
  impl_->body_.clear();
  body_error_ = std::move(error);
  keep_alive_ = false;
  state_ = State::kDone;
}

const std::string& Http1RequestParser::method() const { return impl_->method_; }
const std::string& Http1RequestParser::target() const { return impl_->target_; }
int Http1RequestParser::version() const { return impl_->version_; }
bool Http1RequestParser::keep_alive() const { return keep_alive_; }
bool Http1RequestParser::expect_continue() const { return impl_->expect_continue_; }
std::string& Http1RequestParser::body() { return impl_->body_; }

size_t Http1RequestParser::held_bytes() const {
  // A body of known length has its block reserved, but only the pages its
  // bytes reached are taken.
  size_t body = chunked_ ? impl_->body_.capacity() + sizeof(ChunkedDecoder) : impl_->body_.size();
  return sizeof(Impl) + body + impl_->method_.capacity() + impl_->target_.capacity();
}

}  // namespace zorvik::httpserver
