// The client side of HTTP/2 for tests, without a socket: nghttp2's client
// session, whose bytes the test hands to the server and back by hand.
#pragma once

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::testing {

// Request and Reset only queue frames; Output serializes them for the server, and Input parses the
// server's bytes, during which the callbacks fill the public maps by stream id. The session keeps
// a raw pointer to this object, so the object must stay at one address and not be copied.
class H2Client {
 public:
  // `max_streams`: streams the client opens before it has the server's
  // SETTINGS.
  explicit H2Client(uint32_t max_streams = 100) {
    // The lambdas capture nothing, so they convert to the C function pointers nghttp2 takes;
    // `self` is the user-data pointer given when the session is created.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
                size_t valuelen, uint8_t, void* self) {
          // Other response headers are dropped. A later header block on the stream overwrites the
          // value, so a final 200 replaces an interim 103.
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<H2Client*>(self)->status[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
          // A body can arrive in several chunks, hence the append.
          static_cast<H2Client*>(self)->body[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
                                                             // An entry exists only once the stream has closed;
                                                             // code 0 means without error.
                                                             static_cast<H2Client*>(self)->closed[id] = code;
                                                             return 0;
                                                           });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(self)->goaway = frame->goaway.error_code;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // This limit holds until the server's SETTINGS replace it; requests beyond it wait in the
    // session's queue.
    nghttp2_option_set_peer_max_concurrent_streams(option, max_streams);
    nghttp2_session_client_new2(&session_, cbs, this, option);
    // The session has copied what it needs from the options and callbacks, so both can be freed.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    // The client's connection preface must include a SETTINGS frame, even an empty one, and
    // nghttp2 leaves submitting it to the caller.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // A request with an optional body, sent as the windows allow (the bodies
  // of several streams interleaved); without `end` the body stops after
  // `body` and the stream stays open. Returns its stream id.
  int32_t Request(const std::string& method, const std::string& path, const std::string* body = nullptr,
                  bool end = true) {
    nghttp2_nv nva[] = {Nv(":method", method), Nv(":path", path), Nv(":scheme", "https"),
                        Nv(":authority", "localhost")};
    // Each source is allocated separately because the session holds its address: growth of the
    // vector moves the pointers, not the sources. They live until the client is destroyed.
    bodies_.push_back(std::make_unique<BodySource>(BodySource{body ? *body : std::string(), 0, end}));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<BodySource*>(source->ptr);
      // For a 20000-byte body and a `length` of 16384, the first call copies 16384 bytes and the
      // second the remaining 3616.
      size_t n = std::min(length, b->data.size() - b->sent);
      std::memcpy(buf, b->data.data() + b->sent, n);
      b->sent += n;
      // The end flag goes out with the last bytes. An empty body with `end` set gives 0 bytes plus
      // the flag, which is a valid end.
      if (b->sent == b->data.size() && b->end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      // Returning 0 without the flag would not pause the stream; deferring does, and nothing in
      // this class resumes it.
      if (n == 0 && !b->end) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    provider.source.ptr = bodies_.back().get();
    // Without a body the provider is null, and the request headers themselves end the stream,
    // whatever `end` says.
    return nghttp2_submit_request(session_, nullptr, nva, std::size(nva), body ? &provider : nullptr, nullptr);
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // The bytes behind `data` are valid only until the next send call, so they are copied at once.
  // The loop stops at 0, when nothing more may be sent, or at a negative error.
  std::string Output() {
    std::string out;
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }
  // Returns void because ASSERT_EQ does a plain return on failure. Input can queue replies such as
  // a SETTINGS acknowledgement, so call Output afterwards to pass them on.
  void Input(const std::string& bytes) {
    ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  std::map<int32_t, std::string> status, body;
  std::map<int32_t, uint32_t> closed;
  std::optional<uint32_t> goaway;  // its error code

 private:
  // nghttp2_nv has non-const pointers, hence the casts. With no flags set the library copies names
  // and values, so they need to last only for the submit call.
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
  struct BodySource {
    std::string data;
    size_t sent = 0;
    bool end = true;
  };
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<BodySource>> bodies_;
};

}  // namespace zorvik::testing
