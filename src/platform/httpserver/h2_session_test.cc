// Drives the session with frames from a real HTTP/2 client (nghttp2's client
// side), with no socket in between.
#include "platform/httpserver/h2_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "test/support/fake_clock.h"
#include "test/support/h2_client.h"

namespace zorvik::httpserver {
namespace {

using Client = testing::H2Client;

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

TEST_F(H2SessionTest, RefusedStreamsCountLikeResets) {
  // A client that never takes the server's SETTINGS in opens streams past
  // the limit of 100 without a body's end: each is refused, and past 100
  // refusals the session ends.
  Client client(1000);
  std::string none;
  for (int i = 0; i < 250; ++i) client.Request("POST", "/parked", &none, /*end=*/false);
  Status received = server_->Receive(client.Output());
  EXPECT_FALSE(received.ok());
  std::string out;
  ASSERT_TRUE(server_->Send(out, 1 << 20).ok());
  client.Input(out);
  size_t refused = 0;
  for (auto& [id, code] : client.closed) refused += code == NGHTTP2_REFUSED_STREAM;
  EXPECT_GT(refused, 100u);
  EXPECT_EQ(client.goaway, NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST_F(H2SessionTest, StreamPastTheAcknowledgedLimitEndsTheSession) {
  // Once the client has acknowledged the limit, a stream past it is a
  // protocol error of the whole connection.
  Client client(1000);
  std::string none;
  for (int i = 0; i < 100; ++i) client.Request("POST", "/parked", &none, /*end=*/false);
  std::string out;  // the server's SETTINGS first, kept from the client until the end
  ASSERT_TRUE(server_->Send(out, 1 << 20).ok());
  const std::string settings_ack("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
  ASSERT_TRUE(server_->Receive(client.Output() + settings_ack).ok());
  client.Request("POST", "/parked", &none, /*end=*/false);
  ASSERT_TRUE(server_->Receive(client.Output()).ok());
  ASSERT_TRUE(server_->Send(out, 1 << 20).ok());
  client.Input(out);
  EXPECT_EQ(client.goaway, NGHTTP2_PROTOCOL_ERROR);
  EXPECT_FALSE(server_->Alive());
}

TEST_F(H2SessionTest, HeldBytesFollowBodiesAndShedDropsThem) {
  Pump();
  server_->ReleaseIdleMemory();
  const size_t quiet = server_->held_bytes();
  std::string part(90, 'x');  // under the body cap of 100
  std::vector<int32_t> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(client_.Request("POST", "/parked", &part, /*end=*/false));
    Pump();  // the client sends one body at a time
  }
  const size_t parked = server_->held_bytes();
  EXPECT_GE(parked, quiet + 50 * part.size());
  EXPECT_TRUE(server_->TakeRequests().empty());

  // Streams the client resets give everything back.
  for (int i = 0; i < 25; ++i) client_.Reset(ids[i]);
  Pump();
  EXPECT_LT(server_->held_bytes(), parked - 25 * part.size());

  // Shedding drops the other bodies and ends the session.
  const size_t before_shed = server_->held_bytes();
  server_->Shed();
  EXPECT_EQ(server_->buffered_body_bytes(), 0u);
  std::string out;
  ASSERT_TRUE(server_->Send(out, 1 << 20).ok());
  EXPECT_LE(server_->held_bytes(), before_shed - 25 * part.size());
  client_.Input(out);
  EXPECT_EQ(client_.goaway, NGHTTP2_ENHANCE_YOUR_CALM);
}

// ---- flow control and the bodies' progress ---------------------------------

class H2FlowTest : public ::testing::Test {
 protected:
  void Start(const ServerLimits& limits) {
    auto s = H2Session::Create(limits, clock_);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  // Client to server and back until both are quiet, collecting the requests
  // that come out and the most body bytes held at once; false if still busy
  // after `rounds`.
  bool Pump(int rounds = 100000) {
    for (int i = 0; i < rounds; ++i) {
      std::string to_server = client_->Output();
      if (!to_server.empty() && !server_->Receive(to_server).ok()) return false;
      most_buffered_ = std::max(most_buffered_, server_->buffered_body_bytes());
      for (H2Request& r : server_->TakeRequests()) requests_[r.stream_id] = std::move(r);
      std::string to_client;
      if (!server_->Send(to_client, 1 << 20).ok()) return false;
      if (!to_client.empty()) client_->Input(to_client);
      if (to_server.empty() && to_client.empty()) return true;
    }
    return false;
  }
  static std::string Body(size_t size, int32_t n) { return std::string(size, static_cast<char>('a' + n % 26)); }

  testing::FakeClock clock_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>();
  std::unique_ptr<H2Session> server_;
  std::map<int32_t, H2Request> requests_;
  size_t most_buffered_ = 0;
};

// A multiplexing client sends the bodies of all its streams at once, as the
// windows allow: more than the bodies the session keeps in all, each under
// the body cap. The oldest unfinished body's window always reopens, so every
// body finishes, and the bodies held stay bounded by the bodies' budget, one
// body, and the window of each of the others.
TEST_F(H2FlowTest, InterleavedBodiesPastTheBufferedBudgetAllComplete) {
  struct Case {
    int streams;
    size_t body;
  };
  for (Case c : {Case{3, 1000000}, Case{40, 100000}}) {
    SCOPED_TRACE(::testing::Message() << c.streams << " streams of " << c.body);
    ServerLimits limits;
    Start(limits);
    client_ = std::make_unique<Client>();
    requests_.clear();
    most_buffered_ = 0;
    std::map<int32_t, std::string> sent;
    for (int i = 0; i < c.streams; ++i) {
      std::string body = Body(c.body, i);
      sent[client_->Request("POST", "/upload", &body)] = body;
    }
    ASSERT_TRUE(Pump()) << "still busy";
    ASSERT_EQ(requests_.size(), sent.size()) << "bodies stalled with " << server_->buffered_body_bytes() << " held";
    for (auto& [id, body] : sent) {
      EXPECT_FALSE(requests_[id].too_large) << id;
      EXPECT_TRUE(requests_[id].body == body) << id << ": " << requests_[id].body.size() << " bytes";
    }
    EXPECT_GT(most_buffered_, limits.h2.max_buffered_body_bytes);
    EXPECT_LE(most_buffered_, limits.h2.max_buffered_body_bytes + limits.max_body_bytes +
                                  c.streams * size_t{limits.h2.stream_window_bytes});
    EXPECT_EQ(server_->buffered_body_bytes(), 0u);
    for (auto& [id, body] : sent) {
      ResponseBuffer w;
      w.WriteHeader(204);
      ASSERT_TRUE(server_->Respond(id, false, w));
    }
    ASSERT_TRUE(Pump());
    EXPECT_EQ(client_->status.size(), sent.size());
  }
}

// The oldest body stops after its first bytes. Its stream is reset once
// kBodyProgressTimeout passes without data, and not a moment sooner; a
// stream waiting for its answer and a body held back behind the budget are
// not timed, and the held-back body then finishes.
TEST_F(H2FlowTest, StalledBodyIsResetAtItsProgressLimit) {
  ServerLimits limits;
  limits.h2.max_buffered_body_bytes = 100000;
  Start(limits);
  std::string first(10000, 's');
  int32_t stalled = client_->Request("POST", "/stalls", &first, /*end=*/false);
  int32_t waiting = client_->Request("GET", "/waits");
  std::string big = Body(300000, 1);
  int32_t held = client_->Request("POST", "/held", &big);
  const auto start = clock_.SteadyNow();
  ASSERT_TRUE(Pump());
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_TRUE(requests_.contains(waiting));
  EXPECT_GT(server_->buffered_body_bytes(), limits.h2.max_buffered_body_bytes) << "the third body is not held back";
  EXPECT_EQ(server_->BodyDeadline(), start + kBodyProgressTimeout);

  clock_.Advance(kBodyProgressTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(server_->ResetStalledBodies(), 0u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(server_->ResetStalledBodies(), 1u);
  ASSERT_TRUE(Pump());
  EXPECT_EQ(client_->closed[stalled], NGHTTP2_CANCEL);
  EXPECT_FALSE(server_->StreamOpen(stalled));
  ASSERT_TRUE(requests_.contains(held)) << "the held-back body did not finish";
  EXPECT_TRUE(requests_[held].body == big);
  EXPECT_EQ(server_->buffered_body_bytes(), 0u);
  EXPECT_EQ(server_->BodyDeadline(), std::nullopt);

  ResponseBuffer w;
  w.WriteHeader(200);
  EXPECT_TRUE(server_->Respond(waiting, false, w));
  ASSERT_TRUE(Pump());
  EXPECT_EQ(client_->status[waiting], "200");
  EXPECT_TRUE(server_->Alive());
}

}  // namespace
}  // namespace zorvik::httpserver
