// An HTTP/1.1 connection has one request at a time, so its handler runs
// right on the connection's strand, without a hand-off to another thread
// and back. Request bodies are read whole before the handler runs, so
// handlers never block on a client.
#include "platform/httpserver/http1_driver.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "base/format.h"
#include "base/http_status.h"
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
void Http1Driver::EndDrain() {
  if (waiting_ && !t_.HasUnreadInput()) t_.CloseLingering();
}

void Http1Driver::ReadRequest() {
  t_.ExpiresNever();
  if (t_.input().size() > 0) return StartHeaderTimer();
  waiting_ = true;
  // An idle kept-alive connection has no time limit; the header timeout
  // starts with the next request's first bytes. No buffer is held until
  // they come, and no read is tried before: the next request has rarely
  // arrived by the time an answer is written.
  t_.WaitReadable([this](const beast::error_code& ec) {
    if (t_.closed()) return;  // the drain ended meanwhile
    if (ec) return t_.Close();
    ReadFirstBytes();
  });
}

void Http1Driver::ReadFirstBytes() {
  if (!t_.MayRead()) return t_.PauseReading();
  // A connection that breaks while idle is closed, not answered.
  ReadMore([this](const beast::error_code& ec) {
    if (shed_) return ShedNow();
    if (ec) return t_.Close();
    t_.Received();
    t_.RequestBegan();
    StartHeaderTimer();
  });
}

void Http1Driver::StartHeaderTimer() {
  const ServerLimits& limits = t_.limits();
  parser_.emplace(limits.max_header_bytes, limits.max_body_bytes, limits.max_chunk_line_bytes);
  t_.ExpiresAfter(limits.header_timeout);
  ParseHead();
}

// Parses the buffered bytes; reads more while the head is incomplete.
void Http1Driver::ParseHead() {
  Feed();
  switch (parser_->state()) {
    case Http1RequestParser::State::kFailed:
      return WriteErrorAndClose(parser_->error_status(), HttpStatusText(parser_->error_status()));
    case Http1RequestParser::State::kHead:
      Account();
      if (!t_.MayRead()) return t_.PauseReading();
      return ReadMore([this](const beast::error_code& ec) {
        if (shed_) return ShedNow();
        // A client that half-closes in the middle of a head is answered.
        if (ec == net::error::eof && t_.input().size() > 0) return WriteErrorAndClose(400, "Bad Request");
        if (ec == beast::error::timeout) return t_.CloseLingering();
        if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset) {
          return t_.Close();
        }
        if (ec) return WriteErrorAndClose(400, "Bad Request");
        ParseHead();
      });
    default:
      return OnHead();
  }
}

void Http1Driver::Feed() {
  auto data = t_.input().data();
  if (data.size() > 0) waiting_ = false;
  t_.input().consume(parser_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
}

// Reads more while the budget allows (the caller asked it first; a read that
// has to wait asks again); held back, the connection pauses.
template <typename Then>
void Http1Driver::ReadMore(Then then) {
  reading_ = true;
  t_.ReadSome([this, then](const beast::error_code& ec) {
    reading_ = false;
    if (ec == net::error::would_block && !shed_) return t_.PauseReading();
    then(ec);
  });
}

void Http1Driver::OnHead() {
  t_.ExpiresNever();
  std::optional<std::string> path = PathOfTarget(parser_->target());
  if (!path) return WriteErrorAndClose(400, "Bad Request");
  path_ = std::move(*path);
  if (parser_->state() == Http1RequestParser::State::kDone) return Dispatch();
  if (parser_->expect_continue() && parser_->version() >= 11) {
    t_.output().assign("HTTP/1.1 100 Continue\r\n\r\n");
    writing_ = true;
    t_.Write(t_.output(), [this](const beast::error_code& ec) {
      writing_ = false;
      if (shed_) return ShedNow();
      if (ec) return t_.Close();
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
    return WriteErrorAndClose(parser_->error_status(), HttpStatusText(parser_->error_status()));
  }
  // The body took every byte read: no buffer is held while more come.
  if (t_.input().size() == 0) t_.input().shrink_to_fit();
  Account();
  if (!t_.MayRead()) return t_.PauseReading();
  ReadMore([this](const beast::error_code& ec) {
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
  busy_ = true;
  in_handler_ = call;
  t_.SetBusy(true);
  Account();
  t_.Serve(std::move(call), /*on_strand=*/true);
}

void Http1Driver::Answer(std::shared_ptr<Call> call, bool ok) {
  busy_ = false;
  in_handler_.reset();
  t_.SetBusy(false);
  call_bytes_ = 0;
  if (t_.closed()) return;
  if (!ok) return t_.Close();
  // Shed while its handler waited: the answer was given up on.
  if (shed_ && call->cancelled_.load(std::memory_order_relaxed)) return t_.CloseLingering();
  ResponseBuffer& w = call->response_;
  if (t_.draining()) keep_alive_ = false;
  t_.Served("HTTP/1.1", w.status());
  t_.output() = w.Http1(call->request_.Method() == "HEAD", !keep_alive_);
  Account();
  writing_ = true;
  t_.Write(t_.output(), [this](const beast::error_code& ec) {
    writing_ = false;
    if (ec) return t_.Close();
    if (!keep_alive_) return t_.CloseLingering();
    // An idle connection keeps no buffers.
    std::string().swap(t_.output());
    if (t_.input().size() == 0) t_.input().shrink_to_fit();
    Account();
    ReadRequest();
  });
}

void Http1Driver::Resume() {
  if (t_.closed() || shed_ || reading_ || writing_ || busy_) return;
  if (!parser_) return ReadFirstBytes();
  if (parser_->state() == Http1RequestParser::State::kHead) return ParseHead();
  if (parser_->state() == Http1RequestParser::State::kBody) ParseBody();
}

void Http1Driver::Shed() {
  if (t_.closed() || shed_) return;
  shed_ = true;
  keep_alive_ = false;
  // An answer being written goes out first, then the connection closes; an
  // answer a handler keeps waiting for is given up on; an idle connection
  // just closes.
  if (busy_) {
    if (auto call = in_handler_.lock(); call && call->deferred()) {
      call->cancelled_.store(true, std::memory_order_relaxed);
    }
    return;
  }
  if (writing_) return;
  if (!parser_) return t_.CloseLingering();
  // A read under way ends at once, and its completion sheds.
  if (reading_) return t_.ExpiresAfter(std::chrono::nanoseconds(0));
  ShedNow();
}

// Drops the partial request and answers it.
void Http1Driver::ShedNow() {
  if (!parser_) return t_.CloseLingering();
  parser_.reset();
  t_.input().clear();
  t_.input().shrink_to_fit();
  Account();
  t_.ExpiresNever();
  WriteErrorAndClose(503, "Service Unavailable");
}

void Http1Driver::Account() {
  size_t held = t_.held_bytes() + t_.input().capacity() + t_.output().capacity() + call_bytes_ +
                (parser_ ? parser_->held_bytes() : 0);
  t_.Hold(static_cast<int64_t>(held));
}

void Http1Driver::WriteErrorAndClose(int status, std::string_view text) {
  t_.Served("HTTP/1.1", status);
  t_.output() = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s",
                        status, text, status, text);
  writing_ = true;
  t_.Write(t_.output(), [this](const beast::error_code&) {
    writing_ = false;
    t_.CloseLingering();
  });
}

}  // namespace zorvik::httpserver
