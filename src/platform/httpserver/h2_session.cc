#include "platform/httpserver/h2_session.h"

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "platform/httpserver/target.h"

namespace zorvik::httpserver {
namespace {

// The opaque data of the PING that times a graceful end.
constexpr uint8_t kShutdownPing[8] = {'s', 'h', 'u', 't', 'd', 'o', 'w', 'n'};

}  // namespace

struct H2Session::Stream {
  int32_t id = 0;
  std::string method;
  std::string path;
  std::string body;
  size_t header_bytes = 0;
  size_t unconsumed = 0;  // received bytes whose stream window is held back
  // When its body last received data, or could again (its headers done, its
  // window reopened).
  std::chrono::steady_clock::time_point progress_at;
  bool in_headers = true;
  bool too_large = false;
  bool dispatched = false;  // its body is no longer kept: handed out, or dropped
  bool answered = false;
  // Response body being sent.
  std::string response_body;
  size_t response_offset = 0;
  size_t counted = 0;  // of own_bytes_
};

namespace {

// A stream's own record with its map node, and the allocator's bookkeeping
// per block.
constexpr size_t kStreamBytes = 256;
constexpr size_t kBlockOverhead = 16;
// Streams the client may reset after their answer began: a burst, then so
// many a second (past it the session ends with GOAWAY, INTERNAL_ERROR).
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;

}  // namespace

// Deleting the session frees its blocks through Memory::Free, which still updates this object's
// counters and page blocks, so those must outlive the session.
void H2Session::SessionDeleter::operator()(nghttp2_session* session) const { nghttp2_session_del(session); }

// nghttp2's allocations. Two blocks made with the session live as long as it
// and are given whole pages of their own, so that they can go back to the
// system while the connection is quiet: the buffer of one whole frame (16 KiB
// and a header), and the table of open streams (a page or more, all zeros
// whenever no stream is open).
struct H2Session::Memory {
  static constexpr size_t kFrameBufferMin = 16 << 10;

  static size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }
  static H2Session& From(void* user_data) { return *static_cast<H2Session*>(user_data); }

  // Whole pages for `size` bytes, recorded in `block`; null if out of memory.
  static void* Pages(size_t size, PageBlock& block) {
    size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages, 16394 bytes become 5 pages, 20480 bytes.
    // Whole pages keep other heap data out of the range that madvise later drops.
    size_t bytes = (size + page - 1) / page * page;
    void* p = std::aligned_alloc(page, bytes);
    if (p != nullptr) block = {p, bytes};
    return p;
  }

  // Every other block is counted for the memory budget.
  static void* Counted(H2Session& s, void* p) {
    // Counts the usable size, not the size asked for, because Free() is given only the pointer and
    // must subtract the same amount.
    if (p != nullptr) s.nghttp2_bytes_ += malloc_usable_size(p) + kBlockOverhead;
    return p;
  }
  static bool IsPageBlock(const H2Session& s, const void* p) {
    return p == s.frame_buffer_.data || p == s.stream_table_.data;
  }

  static void* Malloc(size_t size, void* user_data) {
    H2Session& s = From(user_data);
    // Takes the first block of at least 16 KiB made during creation. Later large blocks fail the
    // creating_ test and are counted like any other.
    if (s.creating_ && s.frame_buffer_.data == nullptr && size >= kFrameBufferMin) return Pages(size, s.frame_buffer_);
    return Counted(s, std::malloc(size));
  }
  static void Free(void* p, void* user_data) {
    H2Session& s = From(user_data);
    // A null pointer must stop here: with both page blocks in place it would reach the last branch
    // and subtract an overhead that was never added.
    if (p == nullptr) return;
    if (p == s.frame_buffer_.data) {
      // Forgetting the block keeps ReleaseIdleMemory() from touching freed pages and takes its
      // size out of held_bytes().
      s.frame_buffer_ = {};
    } else if (p == s.stream_table_.data) {
      s.stream_table_ = {};
    } else {
      s.nghttp2_bytes_ -= malloc_usable_size(p) + kBlockOverhead;
    }
    std::free(p);
  }
  static void* Calloc(size_t n, size_t size, void* user_data) {
    H2Session& s = From(user_data);
    // The size test comes before the division, and the division keeps n * size from wrapping.
    if (s.creating_ && s.stream_table_.data == nullptr && size != 0 && n <= SIZE_MAX / size && n * size >= PageSize()) {
      void* p = Pages(n * size, s.stream_table_);
      // Clears the rounded-up tail as well, since ReleaseIdleMemory() compares the whole block and
      // one stray byte there would keep it from being given back.
      if (p != nullptr) std::memset(p, 0, s.stream_table_.bytes);
      return p;
    }
    return Counted(s, std::calloc(n, size));
  }
  static void* Realloc(void* p, size_t size, void* user_data) {
    H2Session& s = From(user_data);
    if (p == nullptr) return Malloc(size, user_data);
    // A page block stays where it is while the new size fits its rounded-up pages. Beyond that it
    // turns into an ordinary counted block and is no longer given back when idle.
    for (PageBlock* block : {&s.frame_buffer_, &s.stream_table_}) {
      if (p != block->data) continue;
      if (size <= block->bytes) return p;
      *block = {};
      return Counted(s, std::realloc(p, size));
    }
    // Measured first, because after a successful realloc the old pointer may not be looked at any
    // more.
    size_t before = malloc_usable_size(p) + kBlockOverhead;
    void* q = std::realloc(p, size);
    if (q == nullptr) return nullptr;  // p stays, and stays counted
    s.nghttp2_bytes_ -= before;
    return Counted(s, q);
  }
};

// Gives back the physical pages but keeps the addresses, so nghttp2's pointers stay valid. The
// released bytes are left out of held_bytes() until Receive(), Respond() or Send() may touch the
// pages again and sets the figure to zero.
void H2Session::ReleaseIdleMemory() {
  released_page_bytes_ = 0;
  // Once nghttp2 has handed out every byte it made, the frame buffer holds
  // nothing it will read again; its pages come back zeroed when written.
  if (frame_buffer_.data != nullptr && drained_) {
    madvise(frame_buffer_.data, frame_buffer_.bytes, MADV_DONTNEED);
    released_page_bytes_ += frame_buffer_.bytes;
  }
  // The stream table goes back only when it reads as all zeros, so its
  // pages come back exactly as they were; checked, not assumed from the
  // streams open, because the layout is nghttp2's.
  if (stream_table_.data != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(stream_table_.data);
    // The first byte is zero and each byte equals the next, so all are zero. Bytes 0 0 5 0 fail at
    // the second comparison.
    if (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, stream_table_.bytes - 1) == 0) {
      madvise(stream_table_.data, stream_table_.bytes, MADV_DONTNEED);
      released_page_bytes_ += stream_table_.bytes;
    }
  }
}

struct H2Session::Callbacks {
  static H2Session& From(void* user_data) { return *static_cast<H2Session*>(user_data); }
  static Stream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // Lets through only headers that open a request. Trailers belong to a stream that already has
    // its record.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    H2Session& s = From(user_data);
    s.Recount(*stream);
    s.streams_[stream->id] = std::move(stream);
    // Taken back exactly once, by OnFrameRecv when the header block is complete or by
    // OnStreamClose if the stream ends first; in_headers tells which.
    ++s.headers_pending_;
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    H2Session& s = From(user_data);
    // HTTP/2 measures a header list with 32 extra bytes per field, so ":path" with "/echo" counts
    // 5 + 5 + 32 = 42. Trailers add to the same total.
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > s.max_header_bytes_) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      s.CountReset();
      // This return value gives up the one stream and keeps the session going. The reset is
      // submitted first so that the client sees REFUSED_STREAM.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Other fields count towards the limit but are not kept.
    if (n == ":method" || n == ":path") {
      (n == ":method" ? stream->method : stream->path) = v;
      s.Recount(*stream);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    Stream* stream = StreamOf(session, stream_id);
    H2Session& s = From(user_data);
    if (stream == nullptr || stream->dispatched) {
      // Data nobody keeps: its window reopens at once.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, a chunk of 2 fits
    // and one of 3 does not. The request is then completed without waiting for its end, and the
    // chunk is consumed here because it never goes through Take().
    if (stream->body.size() + len > s.max_body_bytes_) {
      nghttp2_session_consume(session, stream_id, len);
      stream->too_large = true;
      s.Complete(*stream);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    s.Recount(*stream);
    s.Take(*stream, len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    H2Session& s = From(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) s.settings_received_ = true;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      Stream* stream = StreamOf(session, frame->hd.stream_id);
      if (stream != nullptr && stream->in_headers) {
        stream->in_headers = false;
        stream->progress_at = s.clock_.SteadyNow();
        --s.headers_pending_;
      }
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && s.awaiting_shutdown_ping_ &&
        std::memcmp(frame->ping.opaque_data, kShutdownPing, sizeof kShutdownPing) == 0) {
      // A round trip after the first GOAWAY: every stream the client sent
      // before it has arrived.
      s.awaiting_shutdown_ping_ = false;
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Stream* stream = StreamOf(session, frame->hd.stream_id);
      if (stream != nullptr && !stream->answered) s.CountReset();
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    s.Complete(*stream);
    return 0;
  }

  // A stream past the limit of streams open at once, while the client has
  // not yet acknowledged that limit, is refused (RST_STREAM, REFUSED_STREAM).
  static int OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && lib_error_code == NGHTTP2_ERR_REFUSED_STREAM) From(user_data).CountReset();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // The PING of a graceful end follows its first GOAWAY: queued together,
    // the PING would leave first, and a client could answer it and then
    // open streams before it learns that no new ones are taken.
    H2Session& s = From(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && s.shutdown_ping_due_) {
      s.shutdown_ping_due_ = false;
      nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kShutdownPing);
      return 0;
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    // The answer to an oversized body is complete; tell the client to stop
    // sending the rest.
    Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream != nullptr && stream->too_large &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    H2Session& s = From(user_data);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    Stream& stream = *it->second;
    if (stream.in_headers) --s.headers_pending_;
    if (!stream.dispatched) s.buffered_ -= stream.body.size();
    s.own_bytes_ -= stream.counted;
    // The connection's window reopened as its bytes came; the stream's goes.
    s.streams_.erase(it);
    s.Release();
    return 0;
  }

  static ssize_t ReadResponseBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                  nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, stream->response_body.size() - stream->response_offset);
    std::memcpy(buf, stream->response_body.data() + stream->response_offset, n);
    stream->response_offset += n;
    // The end is flagged along with the last bytes, which saves an empty DATA frame. Read in
    // pieces of 16384, a body of 40000 goes out as 16384, 16384 and 7232, the third with the flag.
    if (stream->response_offset == stream->response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(const ServerLimits& limits, const sys::Clock& clock)
    : settings_(limits.h2),
      clock_(clock),
      max_header_bytes_(limits.max_header_bytes),
      max_body_bytes_(limits.max_body_bytes) {}

// Defined here, where Stream is a complete type, as deleting the records requires.
H2Session::~H2Session() = default;

Result<std::unique_ptr<H2Session>> H2Session::Create(const ServerLimits& limits, const sys::Clock& clock) {
  std::unique_ptr<H2Session> s(new H2Session(limits, clock));
  const H2Settings& settings = limits.h2;
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error{"http2: out of memory"};
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Callbacks::OnInvalidFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error{"http2: out of memory"};
  }
  // Windows reopen as the server takes data in, not as it arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Closed streams are forgotten, not kept for a priority tree the server
  // does not use.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  nghttp2_mem mem{s.get(), &Memory::Malloc, &Memory::Free, &Memory::Calloc, &Memory::Realloc};
  nghttp2_session* raw = nullptr;
  s->creating_ = true;
  int rv = nghttp2_session_server_new3(&raw, cbs, s.get(), option, &mem);
  s->creating_ = false;
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(option);
  if (rv != 0) return Error{Sprintf("http2: %s", nghttp2_strerror(rv))};
  s->session_.reset(raw);
  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window_bytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(
      raw, NGHTTP2_FLAG_NONE, 0,
      static_cast<int32_t>(std::min<uint32_t>(settings.connection_window_bytes, NGHTTP2_MAX_WINDOW_SIZE)));
  return s;
}

Status H2Session::Receive(std::string_view data) {
  released_page_bytes_ = 0;
  ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (rv < 0) return Error{Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(rv)))};
  // CountReset() runs inside a callback and can only set calm_ and queue the GOAWAY. The error
  // returned here makes the caller flush that and close, leaving requests completed by the same
  // bytes untaken.
  if (calm_) return Error{"http2: too many streams reset by the client or refused"};
  return OkStatus();
}

void H2Session::CountReset() {
  // Both bounds must be passed. With a limit of 100, a client with 20 answers is stopped at its
  // 101st reset, one with 500 answers at its 501st. calm_ keeps the session from being terminated
  // twice.
  if (++client_resets_ > settings_.max_client_resets && client_resets_ > answered_ && !calm_) {
    calm_ = true;
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

// Heap bytes of a text (none while it fits in the string itself).
static size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

// Must follow each change to the stream's strings. A shrinking stream works too, since unsigned
// arithmetic wraps back: from 1000 counted to 256, own_bytes_ falls by 744.
void H2Session::Recount(Stream& stream) {
  size_t bytes = kStreamBytes + HeapBytes(stream.method) + HeapBytes(stream.path) + HeapBytes(stream.body) +
                 HeapBytes(stream.response_body);
  own_bytes_ += bytes - stream.counted;
  stream.counted = bytes;
}

size_t H2Session::held_bytes() const {
  return nghttp2_bytes_ + own_bytes_ + frame_buffer_.bytes + stream_table_.bytes - released_page_bytes_;
}

size_t H2Session::queued_frames() const { return nghttp2_session_get_outbound_queue_size(session_.get()); }

// Frees bodies still being received but leaves the records, which nghttp2 points to. OnStreamClose
// later subtracts a size of 0 for them. The GOAWAY is only queued, so the caller has to flush.
void H2Session::Shed() {
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched) continue;
    buffered_ -= stream->body.size();
    std::string().swap(stream->body);
    Recount(*stream);
  }
  if (calm_) return;
  calm_ = true;
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
}

H2Session::Stream* H2Session::Head() {
  for (auto& [id, stream] : streams_) {
    if (!stream->dispatched) return stream.get();
  }
  return nullptr;
}

void H2Session::Take(Stream& stream, size_t len) {
  buffered_ += len;
  stream.progress_at = clock_.SteadyNow();
  // The connection's window always reopens: the bytes a held-back stream may
  // still send are bounded by its own window, and were they to shut the
  // connection's, the oldest body could not finish and nothing would.
  nghttp2_session_consume_connection(session_.get(), len);
  if ((buffered_ <= settings_.max_buffered_body_bytes && stream.unconsumed == 0) || &stream == Head()) {
    nghttp2_session_consume_stream(session_.get(), stream.id, std::exchange(stream.unconsumed, 0) + len);
  } else {
    stream.unconsumed += len;
  }
}

void H2Session::Release() {
  bool head = true;
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched) continue;
    bool oldest = std::exchange(head, false);
    if (stream->unconsumed == 0) continue;
    if (!oldest && buffered_ > settings_.max_buffered_body_bytes) return;
    nghttp2_session_consume_stream(session_.get(), id, std::exchange(stream->unconsumed, 0));
    stream->progress_at = clock_.SteadyNow();
  }
}

bool H2Session::Timed(const Stream& stream) {
  return !stream.dispatched && !stream.in_headers && stream.unconsumed == 0;
}

std::optional<std::chrono::steady_clock::time_point> H2Session::BodyDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [id, stream] : streams_) {
    if (Timed(*stream) && (!first || stream->progress_at < *first)) first = stream->progress_at;
  }
  if (first) *first += kBodyProgressTimeout;
  return first;
}

size_t H2Session::ResetStalledBodies() {
  const auto now = clock_.SteadyNow();
  size_t reset = 0;
  for (auto& [id, stream] : streams_) {
    if (!Timed(*stream) || now - stream->progress_at < kBodyProgressTimeout) continue;
    stream->dispatched = true;
    buffered_ -= stream->body.size();
    std::string().swap(stream->body);
    Recount(*stream);
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    ++reset;
  }
  if (reset > 0) Release();
  return reset;
}

void H2Session::RestartBodyClocks() {
  const auto now = clock_.SteadyNow();
  for (auto& [id, stream] : streams_) {
    if (Timed(*stream)) stream->progress_at = now;
  }
}

std::vector<H2Request> H2Session::TakeRequests() { return std::exchange(ready_, {}); }

void H2Session::Complete(Stream& stream) {
  stream.dispatched = true;
  // The body leaves the session's keeping (or is dropped when too large).
  buffered_ -= stream.body.size();
  if (stream.too_large) std::string().swap(stream.body);
  if (stream.unconsumed > 0)
    nghttp2_session_consume_stream(session_.get(), stream.id, std::exchange(stream.unconsumed, 0));
  Release();
  std::optional<std::string> path = PathOfTarget(stream.path);
  if (!path || stream.method.empty()) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  ready_.push_back(H2Request{stream.id, stream.method, std::move(*path), std::move(stream.body), stream.too_large});
  Recount(stream);
}

bool H2Session::StreamOpen(int32_t stream_id) const { return streams_.contains(stream_id); }

void H2Session::Reset(int32_t stream_id, uint32_t error_code) {
  if (!StreamOpen(stream_id)) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

// Returns true only when the answer was submitted; a stream that closed meanwhile is an ordinary
// false.
bool H2Session::Respond(int32_t stream_id, bool head, ResponseBuffer& w) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return false;  // reset by the client meanwhile
  Stream& stream = *it->second;
  std::vector<std::pair<std::string, std::string>> headers = w.FinalHeaders(head, /*http1=*/false);
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (auto& [name, value] : headers) {
    // These entries point into headers. Without the no-copy flags nghttp2 copies names and values
    // during the submit, so headers may go when this method returns.
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  released_page_bytes_ = 0;
  // The body moves into the stream because nghttp2 pulls it later, during Send(), through
  // ReadResponseBody.
  stream.response_body = head ? std::string() : w.TakeBody();
  stream.response_offset = 0;
  Recount(stream);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::ReadResponseBody;
  // Without a provider the HEADERS frame itself ends the stream, which suits HEAD and empty
  // bodies.
  int rv = nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                                   stream.response_body.empty() ? nullptr : &provider);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  stream.answered = true;
  ++answered_;
  return true;
}

Status H2Session::Send(std::string& out, size_t max) {
  drained_ = false;
  released_page_bytes_ = 0;
  // The limit is tested before each piece, so out can pass max by one piece. Stopping at the limit
  // leaves drained_ false, and the frame buffer is then not given back, since unsent bytes may
  // remain in it.
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return Error{Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(n)))};
    if (n == 0) {
      drained_ = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return OkStatus();
}

void H2Session::BeginShutdown() {
  if (shutting_down_ || calm_) return;
  shutting_down_ = true;
  awaiting_shutdown_ping_ = true;
  shutdown_ping_due_ = true;
  nghttp2_submit_shutdown_notice(session_.get());
}

// Turns false once nghttp2 expects no more input and has nothing left to send, as after a GOAWAY
// when the last stream has closed.
bool H2Session::Alive() const {
  return nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get());
}

}  // namespace zorvik::httpserver
