// HTTP/2 over real TLS connections, driven with nghttp and with frames
// written by hand. Then the driver alone on a fake transport, with nghttp2's
// client: the frames it sends and how it closes, step by step.
#include "platform/httpserver/h2_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "test/support/fake_clock.h"
#include "test/support/fake_transport.h"
#include "test/support/h2_client.h"
#include "test/support/server_fixture.h"

namespace zorvik::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::ParkingHandler;
using testing::RunCommand;
using testing::ServerTest;
using testing::TestServer;
using testing::TlsClient;

// Holds each request until `n` are in the handler at once, or gives up.
class RendezvousHandler final : public Handler {
 public:
  explicit RendezvousHandler(int n) : n_(n) {}
  void ServeHTTP(ResponseWriter& w, Request&) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    bool met = cv_.wait_for(lock, 30s, [&] { return inside_ >= n_; });
    w.WriteHeader(met ? 200 : 503);
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

// A bare HTTP/2 client over a TlsClient: frames written and read by hand.
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPing = 0x6, kGoaway = 0x7;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string frame;
  for (int shift : {16, 8, 0}) frame.push_back(static_cast<char>(payload.size() >> shift));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(stream >> shift));
  frame.append(payload);
  return frame;
}

uint32_t Uint32At(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// The next frame from the server, after acknowledging the SETTINGS and PINGs
// before it as every client must; none once the connection ends.
std::optional<Frame> NextFrame(TlsClient& client) {
  for (;;) {
    std::string head = client.ReadExactly(9);
    if (head.size() < 9) return std::nullopt;
    Frame f{static_cast<uint8_t>(head[3]), static_cast<uint8_t>(head[4]), Uint32At(head, 5) & 0x7fffffff, ""};
    size_t length = Uint32At(head, 0) >> 8;
    f.payload = client.ReadExactly(length);
    if (f.payload.size() < length) return std::nullopt;
    if ((f.type == kSettings || f.type == kPing) && !(f.flags & kAck)) {
      if (!client.Send(EncodeFrame(f.type, kAck, 0, f.type == kPing ? f.payload : ""))) return std::nullopt;
      continue;
    }
    return f;
  }
}

class H2DriverTest : public ServerTest {};

TEST_F(H2DriverTest, StreamsOfOneConnectionRunConcurrently) {
  ServerOptions o = Options();
  o.threads = 4;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/meet", std::make_shared<RendezvousHandler>(4)).ok());
  o.router = router;
  TestServer server(std::move(o));
  // Four requests on one connection: each handler waits for the other three.
  std::string url = server.Url("/meet");
  CommandResult r = RunCommand(Sprintf(
      "nghttp -n -s -m 4 --no-verify-peer -H ':authority: localhost' https://127.0.0.1:%d/meet", server.port()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n') >= 4, true) << r.output;
  EXPECT_EQ(r.output.find(" 503 "), std::string::npos) << r.output;
  size_t ok_lines = 0;
  for (size_t at = r.output.find(" 200 "); at != std::string::npos; at = r.output.find(" 200 ", at + 1)) ++ok_lines;
  EXPECT_EQ(ok_lines, 4u) << r.output;
}

// Draining ends the session gracefully: GOAWAY at once, and after a PING
// round trip a second one naming the last stream taken. A stream whose
// handler has not answered yet is answered all the same; then the connection
// closes.
TEST_F(H2DriverTest, DrainAnswersTheStreamInItsHandlerThenCloses) {
  ServerOptions o = Options();
  auto router = std::make_shared<Router>();
  auto parking = std::make_shared<ParkingHandler>();
  ASSERT_TRUE(router->Handle("/later", parking).ok());
  o.router = router;
  TestServer server(std::move(o));
  TlsClient client;
  ASSERT_TRUE(client.Connect(server.port(), "\x02h2"));
  // GET https://localhost/later: method and scheme from the static table,
  // path and authority as literals with an indexed name.
  const std::string fields = "\x82\x87\x44\x06/later\x41\x09localhost";
  ASSERT_TRUE(client.Send(std::string(kPreface) + EncodeFrame(kSettings, 0, 0, "") +
                          EncodeFrame(kHeaders, kEndStream | kEndHeaders, 1, fields)));
  ASSERT_TRUE(parking->WaitParked(1));

  server.BeginDrain();
  std::vector<std::pair<uint32_t, uint32_t>> goaways;  // last stream id, error code
  while (goaways.size() < 2) {
    std::optional<Frame> f = NextFrame(client);
    ASSERT_TRUE(f) << "closed after " << goaways.size() << " GOAWAY frames";
    EXPECT_NE(f->stream, 1u) << "stream 1 answered before its handler did";
    if (f->type == kGoaway) {
      ASSERT_GE(f->payload.size(), 8u);
      goaways.emplace_back(Uint32At(f->payload, 0) & 0x7fffffff, Uint32At(f->payload, 4));
    }
  }
  EXPECT_EQ(goaways, (std::vector<std::pair<uint32_t, uint32_t>>{{0x7fffffff, 0}, {1, 0}}));

  parking->Release("late");
  bool status_200 = false, ended = false;
  std::string body;
  while (std::optional<Frame> f = NextFrame(client)) {
    if (f->stream != 1) continue;
    // :status 200 is the static table's entry 8.
    if (f->type == kHeaders) status_200 = f->payload.starts_with("\x88");
    if (f->type == kData) body += f->payload;
    if (f->flags & kEndStream) ended = true;
  }
  EXPECT_FALSE(client.timed_out()) << "still open after its last stream";
  EXPECT_TRUE(status_200);
  EXPECT_EQ(body, "late");
  EXPECT_TRUE(ended);
}

// ---- the driver on a fake transport ------------------------------------------

using Closed = testing::FakeTransport::Closed;

class H2OnFakeTransportTest : public ::testing::Test {
 protected:
  H2OnFakeTransportTest() : driver_(t_, clock_) { t_.Attach(driver_); }

  // Client to server and back until both are quiet; the server's frames are
  // recorded as they come.
  void Pump() {
    for (int i = 0; i < 50; ++i) {
      std::string to_server = client_.Output();
      if (!to_server.empty()) t_.Feed(to_server);
      int steps = t_.Run();
      std::string to_client = t_.TakeWritten();
      Record(to_client);
      if (!to_client.empty()) client_.Input(to_client);
      if (to_server.empty() && to_client.empty() && steps == 0) return;
    }
  }
  void Record(const std::string& bytes) {
    pending_ += bytes;
    while (pending_.size() >= 9) {
      size_t length = Uint32At(pending_, 0) >> 8;
      if (pending_.size() < 9 + length) return;
      Frame f{static_cast<uint8_t>(pending_[3]), static_cast<uint8_t>(pending_[4]), Uint32At(pending_, 5) & 0x7fffffff,
              pending_.substr(9, length)};
      pending_.erase(0, 9 + length);
      if (f.type == kGoaway) {
        frames_.push_back(Sprintf("GOAWAY %d %d", Uint32At(f.payload, 0) & 0x7fffffff, Uint32At(f.payload, 4)));
      } else if (f.type == kPing && !(f.flags & kAck)) {
        frames_.push_back("PING");
      } else if (f.type == kHeaders || f.type == kData) {
        frames_.push_back(Sprintf("%s %d", f.type == kHeaders ? "HEADERS" : "DATA", f.stream));
      }
    }
  }

  testing::FakeClock clock_;
  testing::FakeTransport t_;
  H2Driver driver_;
  testing::H2Client client_;
  std::string pending_;
  std::vector<std::string> frames_;  // GOAWAY, PING, HEADERS and DATA, in order
};

// A drain tells the client first that no new stream will be taken (GOAWAY
// naming the largest id), then sends a PING, and once it is answered a final
// GOAWAY naming the last stream taken; the stream in its handler is answered
// and only then does the connection close, telling the client first.
TEST_F(H2OnFakeTransportTest, DrainSendsGoawayPingGoawayThenAnswersThenCloses) {
  t_.handler = [](ResponseWriter&, Request&) { return false; };
  driver_.Start();
  int32_t id = client_.Request("GET", "/later");
  Pump();
  ASSERT_EQ(t_.deferred.size(), 1u);
  frames_.clear();

  t_.draining_flag = true;
  driver_.Drain();
  Pump();
  EXPECT_EQ(frames_, (std::vector<std::string>{"GOAWAY 2147483647 0", "PING", Sprintf("GOAWAY %d 0", id)}));
  EXPECT_EQ(t_.how_closed, Closed::kOpen) << "closed before the stream in its handler was answered";

  frames_.clear();
  (void)t_.deferred[0]->response_.Write("late");
  t_.Complete(t_.deferred[0]);
  Pump();
  EXPECT_EQ(frames_, (std::vector<std::string>{Sprintf("HEADERS %d", id), Sprintf("DATA %d", id)}));
  EXPECT_EQ(client_.body[id], "late");
  EXPECT_EQ(t_.how_closed, Closed::kLingering);
}

// The client's bytes read while the last answer is being written arrive
// after the session has ended: they go with the linger, and nothing reads
// the ended session.
TEST_F(H2OnFakeTransportTest, BytesReadAsTheLastAnswerLeavesAreDiscarded) {
  t_.handler = [](ResponseWriter&, Request&) { return false; };
  driver_.Start();
  client_.Request("GET", "/later");
  Pump();
  ASSERT_EQ(t_.deferred.size(), 1u);
  t_.draining_flag = true;
  driver_.Drain();
  Pump();
  ASSERT_EQ(t_.how_closed, Closed::kOpen);

  t_.Complete(t_.deferred[0]);
  ASSERT_EQ(t_.Run(1), 1);                                  // the answer, which asks for a flush
  ASSERT_EQ(t_.Run(1), 1);                                  // the flush, which writes the answer's frames
  t_.Feed(EncodeFrame(kPing, 0, 0, std::string(8, '\0')));  // read before the write completes
  t_.Run();
  EXPECT_EQ(t_.how_closed, Closed::kLingering);
}

// Shed with a body still arriving: GOAWAY (ENHANCE_YOUR_CALM), and the close
// lingers so that the client's bytes in flight do not reset it.
TEST_F(H2OnFakeTransportTest, ShedEndsWithEnhanceYourCalmAndLingers) {
  driver_.Start();
  std::string body(1000, 'x');
  client_.Request("POST", "/upload", &body, /*end=*/false);
  Pump();
  frames_.clear();
  driver_.Shed();
  Pump();
  ASSERT_FALSE(frames_.empty());
  EXPECT_TRUE(frames_.back().starts_with("GOAWAY ") && frames_.back().ends_with(" 11")) << frames_.back();
  EXPECT_EQ(t_.how_closed, Closed::kLingering);
}

// A body that stops is reset once kBodyProgressTimeout passes without data
// while the connection is read; the time the budget held reading back does
// not count. The connection goes on serving its other streams.
TEST_F(H2OnFakeTransportTest, StalledBodyIsResetAndTheConnectionGoesOn) {
  driver_.Start();
  std::string part(1000, 'x');
  int32_t upload = client_.Request("POST", "/upload", &part, /*end=*/false);
  Pump();
  EXPECT_TRUE(t_.deadline_armed());

  // The budget holds reading back for longer than the limit.
  clock_.Advance(kBodyProgressTimeout - 1s);
  t_.may_read = false;
  int32_t first = client_.Request("GET", "/first");
  Pump();
  EXPECT_TRUE(t_.paused);
  EXPECT_FALSE(t_.deadline_armed()) << "the body is timed while the connection is not read";
  clock_.Advance(3 * kBodyProgressTimeout);
  t_.may_read = true;
  driver_.Resume();
  Pump();
  EXPECT_EQ(client_.status[first], "200");
  EXPECT_TRUE(t_.deadline_armed());

  // The full limit again from the resume, and then the stream is reset.
  clock_.Advance(kBodyProgressTimeout - 1ms);
  ASSERT_TRUE(t_.Expire());
  Pump();
  EXPECT_EQ(client_.closed.count(upload), 0u) << "reset early";
  clock_.Advance(1ms);
  ASSERT_TRUE(t_.Expire());
  Pump();
  EXPECT_EQ(client_.closed[upload], uint32_t{kH2Cancel});
  EXPECT_EQ(t_.how_closed, Closed::kOpen);
  EXPECT_FALSE(t_.deadline_armed()) << "armed with nothing owed";

  int32_t second = client_.Request("GET", "/second");
  Pump();
  EXPECT_EQ(client_.status[second], "200");
  EXPECT_EQ(t_.served, (std::vector<int>{200, 200}));
}

}  // namespace
}  // namespace zorvik::httpserver
