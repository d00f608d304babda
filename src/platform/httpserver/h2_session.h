// The server side of one HTTP/2 connection without a socket: bytes in,
// requests out; responses in, bytes out. Owns its nghttp2 session.
//
//   auto s = H2Session::Create(settings);
//   if (!(*s)->Receive(bytes)) close the connection;
//   for (H2Request& r : (*s)->TakeRequests()) run it, later (*s)->Respond(r.stream_id, ...);
//   std::string out; (*s)->Send(out, 65536); write out;
//   if (!(*s)->Alive()) close the connection;
//
// Requests come out whole: headers and the body up to `max_body_bytes`. A
// larger body makes the request come out at once with `too_large` set; once
// answered, the rest of the stream is refused. Windows reopen as bodies are
// taken in; past `max_buffered_body_bytes` of unfinished bodies, only the
// oldest unfinished body's stream window reopens, so that it always finishes
// and frees its bytes (the connection's window reopens regardless: streams
// held back must not shut it on the oldest). A body whose window is open
// and that receives nothing for kBodyProgressTimeout is reset
// (ResetStalledBodies, RST_STREAM with CANCEL). Streams with a malformed
// :path or no :method are reset and never come out. Streams the client
// resets before their answer, and streams refused for passing the stream
// limit, count together: past `max_client_resets` (and more than were
// answered) the session ends with GOAWAY (ENHANCE_YOUR_CALM). Not
// thread-safe: one connection's strand drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/httpserver/response.h"
#include "platform/httpserver/server_options.h"
#include "platform/sys/sys.h"

struct nghttp2_session;

namespace zorvik::httpserver {

struct H2Request {
  int32_t stream_id = 0;
  std::string method;
  std::string path;  // decoded, without query
  std::string body;
  bool too_large = false;  // the body passed the cap and was dropped
};

// HTTP/2 error codes for Reset.
inline constexpr uint32_t kH2NoError = 0x0;
inline constexpr uint32_t kH2ProtocolError = 0x1;
inline constexpr uint32_t kH2InternalError = 0x2;
inline constexpr uint32_t kH2RefusedStream = 0x7;
inline constexpr uint32_t kH2Cancel = 0x8;
inline constexpr uint32_t kH2EnhanceYourCalm = 0xb;

// How long a request body may go without data while the client may send it
// (its headers are done, its window is open, the connection is read); then
// its stream is reset.
inline constexpr std::chrono::seconds kBodyProgressTimeout{10};

class H2Session {
 public:
  // Request headers past `limits.max_header_bytes` reset the stream; bodies
  // past `limits.max_body_bytes` come out `too_large`. `clock` times the
  // bodies' progress.
  static Result<std::unique_ptr<H2Session>> Create(const ServerLimits& limits,
                                                   const sys::Clock& clock = sys::Clock::System());
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Parses received bytes; an error means the connection must close (the
  // frames that say why, such as GOAWAY, may still be waiting in Send).
  Status Receive(std::string_view data);
  // Requests completed by Receive since the last call, in order.
  std::vector<H2Request> TakeRequests();
  // Answers a stream; false when the client has closed or reset it meanwhile
  // or the answer could not be queued (the stream is reset then). `head`: the
  // answer to a HEAD request.
  bool Respond(int32_t stream_id, bool head, ResponseBuffer& w);
  // Resets a stream with an HTTP/2 error code.
  void Reset(int32_t stream_id, uint32_t error_code);
  // Whether the stream is still open (not closed or reset by either side).
  bool StreamOpen(int32_t stream_id) const;
  // Request streams open now.
  size_t open_streams() const { return streams_.size(); }
  // Appends frames to send to `out` until it holds at least `max` bytes or
  // nothing is left; an error means the connection must close.
  Status Send(std::string& out, size_t max);
  // False once both sides are done: the connection should close.
  bool Alive() const;
  // Whether the client owes the preface and first SETTINGS, or the rest of a
  // stream's request headers: the connection's header deadline runs.
  bool AwaitingHeaders() const { return !settings_received_ || headers_pending_ > 0; }
  // Bytes of unfinished request bodies held.
  size_t buffered_body_bytes() const { return buffered_; }
  // When the first body whose window is open passes kBodyProgressTimeout
  // without data; none when no body is owed.
  std::optional<std::chrono::steady_clock::time_point> BodyDeadline() const;
  // Resets the streams whose bodies passed kBodyProgressTimeout without
  // data (RST_STREAM, CANCEL; the frames wait in Send) and drops their
  // bodies; returns how many.
  size_t ResetStalledBodies();
  // The bodies' progress is timed afresh from now: for a connection that was
  // not read for a while, through no fault of the client.
  void RestartBodyClocks();
  // Everything the session holds in memory (nghttp2's state and queued
  // frames, the open streams, their bodies and answers), for the memory
  // budget.
  size_t held_bytes() const;
  // Frames queued for sending, answers' DATA not included.
  size_t queued_frames() const;
  // Drops the unfinished request bodies and ends the session with GOAWAY
  // (ENHANCE_YOUR_CALM); the frames that say so wait in Send.
  void Shed();
  // Begins a graceful end: GOAWAY (NO_ERROR) naming the largest stream id at
  // once and a PING; once the client answers it, GOAWAY with the last stream
  // the session took. Streams the client sent before that are still served;
  // the session is over (Alive false) once they are answered.
  void BeginShutdown();
  // Gives the pages of the session's frame buffer back to the system when
  // no frame is half sent, and those of its stream table when it is empty;
  // for a connection gone quiet.
  void ReleaseIdleMemory();

 private:
  struct Stream;
  struct Callbacks;
  struct Memory;
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  H2Session(const ServerLimits& limits, const sys::Clock& clock);
  void Complete(Stream& stream);
  // Counts a stream reset by the client before its answer, or refused.
  void CountReset();
  // Brings own_bytes_ up to date with what `stream` holds now.
  void Recount(Stream& stream);
  // Takes `len` received bytes of `stream` in, reopening its window when the
  // buffered bodies allow it or it is the oldest unfinished body.
  void Take(Stream& stream, size_t len);
  // Reopens windows held back while bodies were over the budget: the oldest
  // unfinished body's always, the others' once the bodies allow it.
  void Release();
  // The oldest stream whose body is unfinished; null when none is.
  Stream* Head();
  // Whether `stream` owes body bytes that the client may send now.
  static bool Timed(const Stream& stream);

  const H2Settings settings_;
  const sys::Clock& clock_;
  const size_t max_header_bytes_;
  const size_t max_body_bytes_;
  struct PageBlock {
    void* data = nullptr;
    size_t bytes = 0;
  };
  // nghttp2's blocks on pages of their own (declared before the session,
  // which frees them).
  PageBlock frame_buffer_;
  PageBlock stream_table_;
  size_t released_page_bytes_ = 0;  // of those blocks, given back since last used
  size_t nghttp2_bytes_ = 0;        // nghttp2's other allocations
  size_t own_bytes_ = 0;            // the open streams, theirs included
  bool creating_ = false;
  bool drained_ = true;  // the last Send took every byte nghttp2 had
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;  // open request streams
  std::vector<H2Request> ready_;
  size_t buffered_ = 0;
  size_t client_resets_ = 0;
  size_t answered_ = 0;
  size_t headers_pending_ = 0;
  bool settings_received_ = false;
  bool calm_ = false;                    // GOAWAY (ENHANCE_YOUR_CALM) submitted
  bool shutting_down_ = false;           // a graceful end began (once per session)
  bool shutdown_ping_due_ = false;       // its PING goes once its GOAWAY has
  bool awaiting_shutdown_ping_ = false;  // its PING is not answered yet
};

}  // namespace zorvik::httpserver
