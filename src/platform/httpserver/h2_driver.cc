// HTTP/2 handlers are posted to the io_context so that many requests of one
// connection use every core; their answers come back to the connection's
// strand. Request bodies are read whole before the handler runs, so handlers
// never block on a client.
#include "platform/httpserver/h2_driver.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace zorvik::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Frames waiting for a client that does not read them, past which the
// connection is not read until they leave.
constexpr size_t kMaxQueuedFrames = 1000;

// A request as it is held, the record that carries it included.
size_t RequestBytes(const H2Request& r) {
  return sizeof(Call) + r.method.capacity() + r.path.capacity() + r.body.capacity();
}

}  // namespace

void H2Driver::Start() {
  auto session = H2Session::Create(t_.limits(), clock_);
  if (!session) return t_.Close();
  h2_ = std::move(*session);
  t_.SetTrimmable();
  if (t_.draining()) h2_->BeginShutdown();
  // Bytes that arrived with the end of the handshake.
  if (t_.input().size() > 0 && !Receive()) return;
  Flush();
  MaybeRead();
}

void H2Driver::Drain() {
  if (closing_ || t_.closed()) return;
  h2_->BeginShutdown();
  Flush();
}

void H2Driver::Trim() {
  if (!h2_) return;  // lingering
  h2_->ReleaseIdleMemory();
  if (in_flight_.empty()) InFlight().swap(in_flight_);
  Account();
}

void H2Driver::Resume() { MaybeRead(); }

void H2Driver::Shed() {
  if (closing_ || t_.closed()) return;
  closing_ = true;
  Abandon();
  h2_->Shed();
  for (const H2Request& r : queued_) request_bytes_ -= RequestBytes(r);
  std::vector<H2Request>().swap(queued_);
  t_.ExpiresAfter(kLingerOnClose);
  Account();
  Flush();
}

void H2Driver::Abandon() {
  for (auto& call : in_flight_) call->cancelled_.store(true, std::memory_order_relaxed);
}

void H2Driver::Account() {
  size_t held = t_.held_bytes() + t_.input().capacity() + t_.output().capacity() + (h2_ ? h2_->held_bytes() : 0) +
                request_bytes_ + queued_.capacity() * sizeof(H2Request) +
                in_flight_.capacity() * sizeof(InFlight::value_type);
  t_.Hold(static_cast<int64_t>(held));
}

// Feeds the buffered bytes to the session and starts the requests they
// completed; false when the session is over (its last frames are flushed,
// then the connection closes).
bool H2Driver::Receive() {
  auto& buffer = t_.input();
  auto data = buffer.data();
  Status s = h2_->Receive(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();
  if (!s) {
    closing_ = true;
    Abandon();
    t_.ExpiresAfter(kLingerOnClose);
    Flush();
    return false;
  }
  // Streams reset meanwhile: their handlers, when not started, never run.
  for (auto& call : in_flight_) {
    if (!h2_->StreamOpen(call->stream_id_)) call->cancelled_.store(true, std::memory_order_relaxed);
  }
  for (H2Request& r : h2_->TakeRequests()) {
    request_bytes_ += RequestBytes(r);
    queued_.push_back(std::move(r));
  }
  StartQueued();
  return true;
}

// Reads on while the connection's requests in flight allow it
// (back-pressure), its frames leave, and the budget allows, with the header
// deadline while the client owes headers and the bodies' deadline while it
// owes them.
void H2Driver::MaybeRead() {
  if (reading_ || t_.closed() || closing_) return;
  if (!queued_.empty() || in_flight_.size() >= t_.limits().max_requests_in_flight) return HoldBack();
  // The write under way resumes reading when it ends.
  if (writing_ && h2_->queued_frames() > kMaxQueuedFrames) return HoldBack();
  if (!t_.MayRead()) {
    HoldBack();
    return t_.PauseReading();
  }
  // The client could not send while the connection was not read.
  if (std::exchange(held_back_, false)) h2_->RestartBodyClocks();
  ArmDeadline(/*reading=*/true);
  reading_ = true;
  t_.ReadSome([this](const beast::error_code& ec) {
    reading_ = false;
    // Shed, or the session ended, meanwhile: a read that completed before the
    // linger began brings bytes nobody takes.
    if (closing_) return;
    if (ec == net::error::would_block) {
      HoldBack();
      return t_.PauseReading();
    }
    if (ec == beast::error::timeout) {
      if (!Expired()) return Abandon();  // the header deadline passed: closing
      Account();
      Flush();
      return MaybeRead();
    }
    if (ec) Abandon();
    if (ec) return t_.Close();
    t_.Received();
    bool alive = Receive();
    Account();
    if (!alive) return;
    Flush();
    MaybeRead();
  });
}

void H2Driver::HoldBack() {
  held_back_ = true;
  ArmDeadline(/*reading=*/false);
}

void H2Driver::ArmDeadline(bool reading) {
  const TimePoint now = clock_.SteadyNow();
  if (!h2_->AwaitingHeaders()) {
    header_due_.reset();
  } else if (!header_due_) {
    header_due_ = now + t_.limits().header_timeout;
  }
  std::optional<TimePoint> due = header_due_;
  if (std::optional<TimePoint> body = h2_->BodyDeadline(); reading && body && (!due || *body < *due)) due = body;
  if (due == armed_) return;
  armed_ = due;
  if (due) {
    t_.ExpiresAfter(*due - now);
  } else {
    t_.ExpiresNever();
  }
}

bool H2Driver::Expired() {
  if (t_.closed()) return false;
  if (header_due_ && clock_.SteadyNow() >= *header_due_) {
    Linger();
    return false;
  }
  // A stalled body: its stream is reset, and the connection goes on with a
  // deadline armed afresh.
  armed_.reset();
  t_.ExpiresNever();
  h2_->ResetStalledBodies();
  return true;
}

// The session is over: what it kept goes now, not when the linger ends.
void H2Driver::Linger() {
  closing_ = true;
  t_.CloseLingering();
  Abandon();
  for (const H2Request& r : queued_) request_bytes_ -= RequestBytes(r);
  std::vector<H2Request>().swap(queued_);
  h2_.reset();
  Account();
}

void H2Driver::Flush() {
  if (writing_ || t_.closed()) return;
  std::string& out = t_.output();
  out.clear();
  if (!h2_->Send(out, 65536)) return t_.Close();
  if (out.empty()) {
    std::string().swap(out);
    Account();
    // The last frames (a GOAWAY, the last answers) are not lost to a reset
    // from the client's unread data.
    if (closing_ || !h2_->Alive()) Linger();
    return;
  }
  Account();
  writing_ = true;
  t_.Write(out, [this](const beast::error_code& ec) {
    writing_ = false;
    if (ec) return t_.Close();
    Flush();
    MaybeRead();
  });
}

// Flushes after the answers already queued on the strand have been added,
// so that a burst of answers leaves in one write.
void H2Driver::FlushSoon() {
  if (flush_posted_) return;
  flush_posted_ = true;
  t_.Post([this] {
    flush_posted_ = false;
    Flush();
  });
}

// Hands queued requests to handlers, as many as may be in flight.
void H2Driver::StartQueued() {
  size_t taken = 0;
  while (taken < queued_.size() && in_flight_.size() < t_.limits().max_requests_in_flight) {
    H2Request r = std::move(queued_[taken++]);
    if (!h2_->StreamOpen(r.stream_id)) {  // reset before its handler started
      request_bytes_ -= RequestBytes(r);
      continue;
    }
    Dispatch(std::move(r));
  }
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(taken));
  if (queued_.empty()) std::vector<H2Request>().swap(queued_);
  t_.SetBusy(!in_flight_.empty());
}

void H2Driver::Dispatch(H2Request r) {
  std::optional<Error> body_error;
  if (r.too_large) body_error = Error{"http: request body too large"};
  size_t held = RequestBytes(r);
  auto call = std::make_shared<Call>(r.stream_id, std::move(r.method), std::move(r.path), std::move(r.body),
                                     std::move(body_error));
  call->held_bytes_ = held;
  in_flight_.push_back(call);
  t_.RequestBegan();
  t_.Serve(std::move(call), /*on_strand=*/false);
}

void H2Driver::Answer(std::shared_ptr<Call> call, bool ok) {
  auto it = std::find(in_flight_.begin(), in_flight_.end(), call);
  if (it != in_flight_.end()) {
    *it = std::move(in_flight_.back());
    in_flight_.pop_back();
    request_bytes_ -= call->held_bytes_;
  }
  int32_t id = call->stream_id_;
  bool ran = !call->cancelled_.load(std::memory_order_relaxed) || call->deferred();
  if (!t_.closed() && h2_->StreamOpen(id)) {
    ResponseBuffer& w = call->response_;
    if (!ok) {
      if (ran) h2_->Reset(id, kH2InternalError);
    } else if (h2_->Respond(id, call->request_.Method() == "HEAD", w)) {
      t_.Served("HTTP/2", w.status());
    }
  }
  if (t_.closed()) return;
  StartQueued();
  Account();
  FlushSoon();
  MaybeRead();
}

}  // namespace zorvik::httpserver
