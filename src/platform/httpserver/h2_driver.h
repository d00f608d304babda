// HTTP/2 on an established connection: feeds the session what arrives,
// hands complete requests to handlers on the I/O threads (as many at once as
// the limits allow), and writes the session's frames. It stops reading while
// its frames wait for a client that does not read them, and while the
// memory budget holds it back; shed, it ends with GOAWAY (ENHANCE_YOUR_CALM).
// While it reads, the connection's deadline is the earlier of the header
// deadline (passed: the connection closes) and the first stalled body's (its
// stream is reset, the connection goes on). Internal to the server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/httpserver/call.h"
#include "platform/httpserver/h2_session.h"
#include "platform/httpserver/transport.h"
#include "platform/sys/sys.h"

namespace zorvik::httpserver {

class H2Driver final : public ProtocolDriverIf {
 public:
  // `clock` times the header deadline and the bodies' progress.
  explicit H2Driver(TransportIf& transport, const sys::Clock& clock = sys::Clock::System())
      : t_(transport), clock_(clock) {}
  void Start() override;
  void Answer(std::shared_ptr<Call> call, bool ok) override;
  void Trim() override;
  void Resume() override;
  // Ends with GOAWAY (ENHANCE_YOUR_CALM).
  void Shed() override;
  // Ends the session gracefully: streams the client has sent are answered,
  // then the connection closes.
  void Drain() override;
  // Nothing: a draining session ends by itself once its streams are
  // answered.
  void EndDrain() override {}

 private:
  bool Receive();
  void MaybeRead();
  // Not reading for now: bodies are not timed meanwhile.
  void HoldBack();
  // Arms the connection's deadline: the header deadline, and while
  // `reading` the first stalled body's too.
  void ArmDeadline(bool reading);
  // The deadline passed during a read; false when the connection closes.
  bool Expired();
  void Flush();
  void FlushSoon();
  void StartQueued();
  void Dispatch(H2Request r);
  // Tells the budget what the connection holds now.
  void Account();
  // Nobody will read the answers of the requests in handlers: work done for
  // them may stop (Context::Cancelled).
  void Abandon();
  // Closes the lingering way and frees the session.
  void Linger();

  TransportIf& t_;
  const sys::Clock& clock_;
  std::unique_ptr<H2Session> h2_;
  // Complete, waiting for room in flight (a vector: an empty deque costs
  // memory on every connection).
  std::vector<H2Request> queued_;
  // Requests in a handler (or on the way to one). A vector: at most
  // max_requests_in_flight entries, no allocation per request once it has
  // grown, and a quiet connection gives it back.
  using InFlight = std::vector<std::shared_ptr<Call>>;
  InFlight in_flight_;
  size_t request_bytes_ = 0;  // of the requests queued and in flight
  bool writing_ = false;
  bool flush_posted_ = false;
  bool reading_ = false;
  bool closing_ = false;    // the session is over; flushing its last frames
  bool held_back_ = false;  // reading stopped for back-pressure or the budget
  using TimePoint = std::chrono::steady_clock::time_point;
  std::optional<TimePoint> header_due_;  // while the client owes headers
  std::optional<TimePoint> armed_;       // the deadline armed
};

}  // namespace zorvik::httpserver
