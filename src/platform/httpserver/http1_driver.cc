// An HTTP/1.1 connection has one request at a time, so its handler runs
// right on the connection's strand, without a hand-off to another thread
// and back. Request bodies are read whole before the handler runs, so
// handlers never block on a client.
#include "platform/httpserver/http1_driver.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "base/format.h"
#include "platform/httpserver/connection.h"
#include "platform/httpserver/target.h"

namespace zorvik::httpserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;

// The first request's headers are due one header timeout after the
// handshake.
void Http1Driver::Start() { StartHeaderTimer(); }

// A request whose first bytes have arrived but are not read yet is served
// (with "Connection: close"), not cut.
void Http1Driver::Drain() {
  if (waiting_ && !c_.stream().HasUnreadInput()) c_.Close();
}

void Http1Driver::ReadRequest() {
  TlsStream& stream = c_.stream();
  stream.ExpiresNever();
  if (c_.buffer().size() > 0) return StartHeaderTimer();
  waiting_ = true;
  // Draining began while the last answer was on its way.
  if (c_.shared().draining.load(std::memory_order_relaxed)) {
    Drain();
    if (stream.closed()) return;
  }
  // An idle kept-alive connection has no time limit; the header timeout
  // starts with the next request's first bytes. No buffer is held until
  // they come, and no read is tried before: the next request has rarely
  // arrived by the time an answer is written.
  stream.AsyncWaitReadable([this, self = c_.self()](beast::error_code ec) {
    if (ec) return c_.Close();
    ReadFirstBytes();
  });
}

void Http1Driver::ReadFirstBytes() {
  if (!c_.MayRead()) return c_.PauseReading();
  // A connection that breaks while idle is closed, not answered.
  ReadMore([this](beast::error_code ec) {
    if (shed_) return ShedNow();
    if (ec) return c_.Close();
    int64_t now = NowNs();
    c_.MarkActive(now);
    c_.last_request_ns.store(now, std::memory_order_relaxed);
    StartHeaderTimer();
  });
}

void Http1Driver::StartHeaderTimer() {
  const ServerLimits& limits = c_.limits();
  parser_.emplace(limits.max_header_bytes, limits.max_body_bytes, limits.max_chunk_line_bytes);
  c_.stream().ExpiresAfter(limits.header_timeout, c_.self());
  ParseHead();
}

// Parses the buffered bytes; reads more while the head is incomplete.
void Http1Driver::ParseHead() {
  Feed();
  switch (parser_->state()) {
    case Http1RequestParser::State::kFailed:
      return WriteErrorAndClose(parser_->error_status(), StatusText(parser_->error_status()));
    case Http1RequestParser::State::kHead:
      Account();
      if (!c_.MayRead()) return c_.PauseReading();
      return ReadMore([this](beast::error_code ec) {
        if (shed_) return ShedNow();
        // A client that half-closes in the middle of a head is answered.
        if (ec == net::error::eof && c_.buffer().size() > 0) return WriteErrorAndClose(400, "Bad Request");
        if (ec == beast::error::timeout || ec == net::error::eof || ec == ssl::error::stream_truncated ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset) {
          return c_.Close();
        }
        if (ec) return WriteErrorAndClose(400, "Bad Request");
        ParseHead();
      });
    default:
      return OnHead();
  }
}

void Http1Driver::Feed() {
  auto data = c_.buffer().data();
  if (data.size() > 0) waiting_ = false;
  c_.buffer().consume(parser_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
}

// Reads more while the budget allows (the caller asked it first; a read that
// has to wait asks again); held back, the connection pauses.
template <typename Then>
void Http1Driver::ReadMore(Then then) {
  reading_ = true;
  c_.stream().AsyncReadSomeIf(
      c_.buffer(), [this] { return c_.MayRead(); },
      [this, self = c_.self(), then](beast::error_code ec, size_t) {
        reading_ = false;
        if (ec == net::error::would_block && !shed_) return c_.PauseReading();
        then(ec);
      });
}

void Http1Driver::OnHead() {
  c_.stream().ExpiresNever();
  std::optional<std::string> path = PathOfTarget(parser_->target());
  if (!path) return WriteErrorAndClose(400, "Bad Request");
  path_ = std::move(*path);
  if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
  if (parser_->expect_continue() && parser_->version() >= 11) {
    c_.out().assign("HTTP/1.1 100 Continue\r\n\r\n");
    writing_ = true;
    c_.stream().AsyncWrite(c_.out(), [this, self = c_.self()](beast::error_code ec) {
      writing_ = false;
      if (shed_) return ShedNow();
      if (ec) return c_.Close();
      ParseBody();
    });
    return;
  }
  ParseBody();
}

void Http1Driver::ParseBody() {
  Feed();
  if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
  if (parser_->state() == Http1RequestParser::State::kFailed) {
    return WriteErrorAndClose(parser_->error_status(), StatusText(parser_->error_status()));
  }
  // The body took every byte read: no buffer is held while more come.
  if (c_.buffer().size() == 0) c_.buffer().shrink_to_fit();
  Account();
  if (!c_.MayRead()) return c_.PauseReading();
  ReadMore([this](beast::error_code ec) {
    if (shed_) return ShedNow();
    if (ec) {
      // A broken body is still the handler's to see; the connection ends.
      parser_->AbortBody(Error{
          ec == net::error::eof || ec == ssl::error::stream_truncated ? std::string("unexpected EOF") : ErrorText(ec)});
      return Dispatch();
    }
    ParseBody();
  });
}

void Http1Driver::Dispatch() {
  keep_alive_ = parser_->keep_alive() && !shed_;
  std::optional<Error> body_error = parser_->body_error();
  std::string body = body_error ? std::string() : std::move(parser_->body());
  call_bytes_ = body.capacity();
  auto call = std::make_shared<Call>(0, parser_->method(), std::move(path_), std::move(body), body_error);
  parser_.reset();
  c_.busy = true;
  Account();
  call->Run(c_, /*on_strand=*/true);
}

void Http1Driver::Answer(std::shared_ptr<Call> call, bool ok) {
  c_.busy = false;
  call_bytes_ = 0;
  TlsStream& stream = c_.stream();
  if (stream.closed()) return;
  if (!ok) return c_.Close();
  ResponseBuffer& w = call->response_;
  if (c_.shared().draining.load(std::memory_order_relaxed)) keep_alive_ = false;
  c_.shared().Served("HTTP/1.1", w.status());
  c_.out() = w.Http1(call->request_.Method() == "HEAD", !keep_alive_);
  Account();
  writing_ = true;
  stream.AsyncWrite(c_.out(), [this, self = c_.self()](beast::error_code ec) {
    writing_ = false;
    if (ec) return c_.Close();
    if (!keep_alive_) return c_.CloseLingering();
    // An idle connection keeps no buffers.
    std::string().swap(c_.out());
    if (c_.buffer().size() == 0) c_.buffer().shrink_to_fit();
    Account();
    ReadRequest();
  });
}

void Http1Driver::Resume() {
  if (shed_ || reading_ || writing_ || c_.busy) return;
  if (!parser_) return ReadFirstBytes();
  if (parser_->state() == Http1RequestParser::State::kHead) return ParseHead();
  if (parser_->state() == Http1RequestParser::State::kBody) ParseBody();
}

void Http1Driver::Shed() {
  if (c_.stream().closed() || shed_) return;
  shed_ = true;
  keep_alive_ = false;
  // An answer being made or written goes out first, then the connection
  // closes; an idle connection just closes.
  if (c_.busy || writing_) return;
  if (!parser_) return c_.Close();
  // A read under way ends at once, and its completion sheds.
  if (reading_) return c_.stream().ExpiresAfter(std::chrono::nanoseconds(0), c_.self());
  ShedNow();
}

// Drops the partial request and answers it.
void Http1Driver::ShedNow() {
  if (!parser_) return c_.Close();
  parser_.reset();
  c_.buffer().clear();
  c_.buffer().shrink_to_fit();
  Account();
  c_.stream().ExpiresNever();
  WriteErrorAndClose(503, "Service Unavailable");
}

void Http1Driver::Account() {
  size_t held = c_.stream().held_bytes() + c_.buffer().capacity() + c_.out().capacity() + call_bytes_ +
                (parser_ ? parser_->held_bytes() : 0);
  c_.Hold(static_cast<int64_t>(held));
}

void Http1Driver::WriteErrorAndClose(int status, std::string_view text) {
  c_.shared().Served("HTTP/1.1", status);
  c_.out() = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s",
                     status, text, status, text);
  writing_ = true;
  c_.stream().AsyncWrite(c_.out(), [this, self = c_.self()](beast::error_code) {
    writing_ = false;
    c_.CloseLingering();
  });
}

}  // namespace zorvik::httpserver
