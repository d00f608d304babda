// A transport for driving one protocol driver without TLS or sockets: the
// test feeds the client's bytes, runs what the driver posted, and reads what
// it wrote, when it paused, and how it closed. Completions always come
// through the posted queue, so a test sees every step in order.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpserver/call.h"
#include "platform/httpserver/handler.h"
#include "platform/httpserver/transport.h"

namespace zorvik::testing {

class FakeTransport final : public httpserver::TransportIf {
 public:
  enum class Closed { kOpen, kAtOnce, kLingering };
  using ErrorCode = boost::system::error_code;

  explicit FakeTransport(httpserver::ServerLimits limits = {}) : limits_(std::move(limits)) {}

  // The driver whose answers come back through Serve.
  void Attach(httpserver::ProtocolDriverIf& driver) { driver_ = &driver; }
  // What handlers do: true when they answered, false to defer the answer;
  // when unset, every request is answered 200 "ok".
  std::function<bool(httpserver::ResponseWriter&, httpserver::Request&)> handler;
  // Calls whose handler deferred its answer keep waiting here until
  // Complete(call) sends it back to the driver.
  std::vector<std::shared_ptr<httpserver::Call>> deferred;

  // ---- the test's side ----
  // The client sends `bytes` (they wait for the driver's next read).
  void Feed(std::string_view bytes) {
    pending_input_.append(bytes);
    Satisfy();
  }
  // The client closes its side.
  void FeedEof() {
    eof_ = true;
    Satisfy();
  }
  // The deadline, if one is armed, passes.
  bool Expire() {
    if (!deadline_armed_) return false;
    deadline_armed_ = false;
    timed_out_ = true;
    FailPending(boost::beast::error::timeout);
    return true;
  }
  // Runs posted work until none is left, or `most` steps; returns how many
  // steps ran.
  int Run(int most = 100000) {
    int steps = 0;
    while (!posted_.empty() && steps < most) {
      Task t = std::move(posted_.front());
      posted_.pop_front();
      t();
      ++steps;
    }
    return steps;
  }
  // Bytes the driver wrote since the last call.
  std::string TakeWritten() { return std::exchange(written_, std::string()); }
  void Complete(const std::shared_ptr<httpserver::Call>& call) {
    Post([this, call] { driver_->Answer(call, true); });
  }

  bool draining_flag = false;
  bool may_read = true;
  bool paused = false;
  bool busy = false;
  bool trimmable = false;
  int requests_begun = 0;
  int64_t held = 0;
  Closed how_closed = Closed::kOpen;
  std::vector<int> served;  // statuses, in order
  bool deadline_armed() const { return deadline_armed_; }

  // ---- TransportIf ----
  const httpserver::ServerLimits& limits() const override { return limits_; }
  bool draining() const override { return draining_flag; }
  boost::beast::flat_buffer& input() override { return input_; }
  std::string& output() override { return output_; }
  void WaitReadable(Done done) override {
    if (ErrorCode ec = Unusable()) return Post([done, ec] { done(ec); });
    wait_ = std::move(done);
    Satisfy();
  }
  void ReadSome(Done done) override {
    if (ErrorCode ec = Unusable()) return Post([done, ec] { done(ec); });
    read_ = std::move(done);
    Satisfy();
  }
  void Write(std::string_view data, Done done) override {
    if (ErrorCode ec = Unusable()) return Post([done, ec] { done(ec); });
    written_.append(data);
    Post([done] { done(ErrorCode()); });
  }
  bool HasUnreadInput() override { return !pending_input_.empty(); }
  size_t held_bytes() const override { return 0; }
  // A deadline of zero passes at once; any other passes when the test says.
  void ExpiresAfter(std::chrono::steady_clock::duration d) override {
    timed_out_ = false;
    deadline_armed_ = true;
    if (d <= std::chrono::steady_clock::duration::zero()) Post([this] { Expire(); });
  }
  void ExpiresNever() override {
    timed_out_ = false;
    deadline_armed_ = false;
  }
  bool closed() const override { return how_closed != Closed::kOpen; }
  void Close() override { CloseAs(Closed::kAtOnce); }
  void CloseLingering() override { CloseAs(Closed::kLingering); }
  bool MayRead() override { return may_read; }
  void PauseReading() override { paused = true; }
  void Hold(int64_t bytes) override { held = bytes; }
  void Received() override {}
  void RequestBegan() override { ++requests_begun; }
  void SetBusy(bool b) override { busy = b; }
  void SetTrimmable() override { trimmable = true; }
  void Serve(std::shared_ptr<httpserver::Call> call, bool on_strand) override {
    auto run = [this, call] {
      if (handler && !handler(call->response_, call->request_)) {
        deferred.push_back(call);
        return;
      }
      if (!handler) (void)call->response_.Write("ok");
      driver_->Answer(call, true);
    };
    if (on_strand) return run();
    Post(run);
  }
  void Post(Task task) override { posted_.push_back(std::move(task)); }
  void Served(std::string_view, int status) override { served.push_back(status); }

 private:
  ErrorCode Unusable() const {
    if (closed()) return boost::asio::error::operation_aborted;
    if (timed_out_) return boost::beast::error::timeout;
    return {};
  }
  void CloseAs(Closed how) {
    if (closed()) return;
    how_closed = how;
    deadline_armed_ = false;
    FailPending(boost::asio::error::operation_aborted);
  }
  void FailPending(ErrorCode ec) {
    if (Done d = std::exchange(wait_, nullptr)) Post([d, ec] { d(ec); });
    if (Done d = std::exchange(read_, nullptr)) Post([d, ec] { d(ec); });
  }
  // Completes the waiting operations that the client's bytes now allow.
  void Satisfy() {
    if (pending_input_.empty() && !eof_) return;
    if (Done d = std::exchange(wait_, nullptr)) Post([d] { d(ErrorCode()); });
    if (!read_) return;
    Done d = std::exchange(read_, nullptr);
    // A read that had to wait goes on only while the budget allows it.
    if (!may_read) return Post([d] { d(boost::asio::error::would_block); });
    if (pending_input_.empty()) return Post([d] { d(boost::asio::error::eof); });
    std::string bytes = std::exchange(pending_input_, std::string());
    Post([this, d, bytes] {
      auto room = input_.prepare(bytes.size());
      std::memcpy(room.data(), bytes.data(), bytes.size());
      input_.commit(bytes.size());
      d(ErrorCode());
    });
  }

  httpserver::ServerLimits limits_;
  httpserver::ProtocolDriverIf* driver_ = nullptr;
  boost::beast::flat_buffer input_;
  std::string output_;
  std::string written_;
  std::string pending_input_;
  std::deque<Task> posted_;
  Done wait_;
  Done read_;
  bool eof_ = false;
  bool deadline_armed_ = false;
  bool timed_out_ = false;
};

}  // namespace zorvik::testing
