// Drives the session with frames from a real HTTP/2 client (nghttp2's client
// side), with no socket in between.
#include "platform/httpserver/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

namespace zorvik::httpserver {
namespace {

// A client session whose output is handed to the server by hand.
class Client {
 public:
  // The session takes its own copy of the callbacks, so they are freed right after it is made. It
  // keeps `this` as user data, so a Client must stay at one address. The SETTINGS queued here
  // leave with the connection preface in the first Output.
  Client() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
                size_t valuelen, uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<Client*>(self)->status[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    // A body can arrive in several chunks, so they are appended per stream, while a status is
    // simply stored.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
          static_cast<Client*>(self)->body[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    // Code 0 here means the stream ended normally; a reset leaves its error code.
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
                                                             static_cast<Client*>(self)->closed[id] = code;
                                                             return 0;
                                                           });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  // A request with an optional body; returns its stream id.
  int32_t Request(const std::string& method, const std::string& path, const std::string* body = nullptr,
                  bool end = true) {
    nghttp2_nv nva[] = {Nv(":method", method), Nv(":path", path), Nv(":scheme", "https"),
                        Nv(":authority", "localhost")};
    // One buffer serves the whole client and is read only when Output runs, so a request's body
    // must be pumped out before the next Request call, which replaces it even when it has no body.
    body_source_ = body ? *body : std::string();
    nghttp2_data_provider provider{};
    // Hands out at most `length` bytes a call. A 5-byte body goes in one call with EOF set, since
    // nothing is left. With `end` false the bytes go out without EOF, and the next call defers the
    // stream, leaving the request unfinished.
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<Client*>(source->ptr);
      size_t n = std::min(length, self->body_source_.size());
      std::memcpy(buf, self->body_source_.data(), n);
      self->body_source_.erase(0, n);
      if (self->body_source_.empty() && self->end_) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (n == 0 && !self->end_) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    provider.source.ptr = this;
    end_ = end;
    // Without a provider the HEADERS frame itself ends the stream; an empty but non-null body
    // still goes through the callback.
    return nghttp2_submit_request(session_, nullptr, nva, std::size(nva), body ? &provider : nullptr, nullptr);
  }
  // Only queues the frame; the server sees it after the next Output.
  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  std::string Output() {
    std::string out;
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }
  void Input(const std::string& bytes) {
    // A failed ASSERT leaves only this function; the calling test runs on, marked as failed.
    ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  std::map<int32_t, std::string> status, body;
  std::map<int32_t, uint32_t> closed;

 private:
  // nghttp2 wants non-const pointers but does not write through them. With no NO_COPY flag it
  // copies the bytes on submit, so the strings need to live only that long.
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
  nghttp2_session* session_ = nullptr;
  std::string body_source_;
  // Read when the callback runs, not when the request is submitted.
  bool end_ = true;
};

class H2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    // Small enough to pass with a short string: "hello" fits, 150 bytes do not.
    limits.max_body_bytes = 100;
    auto s = H2Session::Create(limits);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  // Client to server and back until both are quiet.
  void Pump() {
    // One silent side is not enough to stop, as the other may still have acknowledgements or
    // window updates to send. The limit of ten rounds keeps a never-ending exchange from hanging
    // the test.
    for (int i = 0; i < 10; ++i) {
      std::string to_server = client_.Output();
      if (!to_server.empty()) {
        Status received = server_->Receive(to_server);
        ASSERT_TRUE(received.ok()) << received.error().message;
      }
      std::string to_client;
      ASSERT_TRUE(server_->Send(to_client, 1 << 20).ok());
      if (!to_client.empty()) client_.Input(to_client);
      if (to_server.empty() && to_client.empty()) return;
    }
  }
  static ResponseBuffer Answer(int status, const std::string& body) {
    ResponseBuffer w;
    w.WriteHeader(status);
    (void)w.Write(body);
    return w;
  }

  Client client_;
  std::unique_ptr<H2Session> server_;
};

TEST_F(H2SessionTest, RequestsComeOutWholeAndAnswersGoBack) {
  std::string body = "hello";
  int32_t get = client_.Request("GET", "/a%20b?q=1");
  int32_t post = client_.Request("POST", "/echo", &body);
  Pump();
  std::vector<H2Request> requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].stream_id, get);
  EXPECT_EQ(requests[0].method, "GET");
  // The %20 is decoded to a space and the query is cut off.
  EXPECT_EQ(requests[0].path, "/a b");
  EXPECT_EQ(requests[1].stream_id, post);
  EXPECT_EQ(requests[1].body, "hello");
  EXPECT_FALSE(requests[1].too_large);
  EXPECT_TRUE(server_->TakeRequests().empty());

  ResponseBuffer a = Answer(200, "first"), b = Answer(404, "second");
  // Answered in the reverse of arrival order: answers are matched by stream id alone.
  EXPECT_TRUE(server_->Respond(post, false, b));
  EXPECT_TRUE(server_->Respond(get, false, a));
  Pump();
  EXPECT_EQ(client_.status[get], "200");
  EXPECT_EQ(client_.body[get], "first");
  EXPECT_EQ(client_.status[post], "404");
  EXPECT_EQ(client_.body[post], "second");
  EXPECT_FALSE(server_->StreamOpen(get));
  EXPECT_TRUE(server_->Alive());
}

TEST_F(H2SessionTest, ResetStreamsAreNotAnswered) {
  int32_t id = client_.Request("GET", "/slow");
  Pump();
  ASSERT_EQ(server_->TakeRequests().size(), 1u);
  EXPECT_TRUE(server_->StreamOpen(id));
  client_.Reset(id);
  Pump();
  EXPECT_FALSE(server_->StreamOpen(id));
  ResponseBuffer w = Answer(200, "late");
  EXPECT_FALSE(server_->Respond(id, false, w));
  Pump();
  // count, not operator[], which would insert an empty status.
  EXPECT_EQ(client_.status.count(id), 0u);
}

TEST_F(H2SessionTest, MalformedRequestsAreResetAndOversizedBodiesFlagged) {
  int32_t bad_path = client_.Request("GET", "no-slash");
  // 50 bytes over the fixture's limit of 100, so the body is dropped and the request still comes
  // out to be answered.
  std::string big(150, 'x');
  int32_t too_large = client_.Request("POST", "/echo", &big);
  Pump();
  std::vector<H2Request> requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, too_large);
  EXPECT_TRUE(requests[0].too_large);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(client_.closed[bad_path], NGHTTP2_PROTOCOL_ERROR);
  ResponseBuffer w = Answer(413, "");
  EXPECT_TRUE(server_->Respond(too_large, false, w));
  Pump();
  EXPECT_EQ(client_.status[too_large], "413");
}

TEST_F(H2SessionTest, AnswersStayWholeWhenIdleMemoryGoesBack) {
  // Answers of several frames, idle memory given back after every frame
  // taken (while a second stream waits for its answer) and again once the
  // session is quiet.
  std::string big(40000, '\0');
  // The pattern repeats every 23 bytes, which does not divide the default 16384-byte frame, so a
  // lost, repeated or overwritten frame shows up as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (int round = 0; round < 3; ++round) {
    int32_t id = client_.Request("GET", "/big");
    int32_t waiting = client_.Request("GET", "/later");
    Pump();
    ASSERT_EQ(server_->TakeRequests().size(), 2u);
    ResponseBuffer w = Answer(200, big);
    ASSERT_TRUE(server_->Respond(id, false, w));
    for (int frames = 0; frames < 100; ++frames) {
      std::string piece;
      // A limit of 1 makes Send stop after its first piece, so memory is released between the
      // frames of one answer.
      ASSERT_TRUE(server_->Send(piece, 1).ok());
      server_->ReleaseIdleMemory();
      if (piece.empty()) break;
      client_.Input(piece);
    }
    // Also carries the client's window updates back. One 40000-byte answer fits the default
    // 65535-byte connection window, but a second would not without them.
    Pump();
    ResponseBuffer later = Answer(200, "later");
    ASSERT_TRUE(server_->Respond(waiting, false, later));
    Pump();
    // Both streams are answered by now, so the next round has to work after the stream table's
    // pages went back too.
    server_->ReleaseIdleMemory();
    EXPECT_EQ(client_.status[id], "200");
    EXPECT_EQ(client_.body[id], big) << "round " << round;
    EXPECT_EQ(client_.body[waiting], "later") << "round " << round;
  }
  EXPECT_TRUE(server_->Alive());
}

// The first bytes differ from the HTTP/2 client preface, so Receive fails before any frame is
// parsed.
TEST_F(H2SessionTest, GarbageEndsTheSession) { EXPECT_FALSE(server_->Receive("GET / HTTP/1.1\r\n\r\n").ok()); }

}  // namespace
}  // namespace zorvik::httpserver
