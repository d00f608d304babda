// A request on its way through a handler and back to its connection.
// Internal to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/httpserver/handler.h"
#include "platform/httpserver/response.h"

namespace zorvik::httpserver {

class Call;

// What a call needs from the connection it runs on: the handler, where its
// answer goes, and what a deferred answer keeps. The connection implements
// it; the call knows nothing else of it.
class CallHostIf {
 public:
  virtual ~CallHostIf() = default;
  // The server's handler (its router).
  virtual Handler& handler() = 0;
  // The client's address, for diagnostic lines.
  virtual const std::string& remote() const = 0;
  // Writes a diagnostic line (a handler that threw).
  virtual void Report(const std::string& line) = 0;
  // Keeps the host alive while an answer is deferred.
  virtual std::shared_ptr<CallHostIf> KeepAlive() = 0;
  // Charges (or, negative, gives back) what a deferred call keeps; from any
  // thread.
  virtual void ChargeParked(int64_t bytes) = 0;
  // Hands a handler's answer to the driver, now (on the strand) or posted.
  virtual void Answer(std::shared_ptr<Call> call, bool ok) = 0;
  virtual void PostAnswer(std::shared_ptr<Call> call, bool ok) = 0;
};

class ServerRequest final : public Request {
 public:
  ServerRequest(class Call& call, const std::atomic<bool>& cancelled, std::string method, std::string path,
                std::string body, std::optional<Error> body_error)
      : call_(call),
        method_(std::move(method)),
        path_(std::move(path)),
        body_(std::move(body)),
        body_error_(std::move(body_error)) {
    context_.cancelled = &cancelled;
  }
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  Result<std::string_view> Body() override {
    if (body_error_) return *body_error_;
    return std::string_view(body_);
  }
  const Context& context() const override { return context_; }
  std::shared_ptr<Completion> Defer() override;

 private:
  class Call& call_;
  std::string method_;
  std::string path_;
  std::string body_;
  std::optional<Error> body_error_;
  Context context_;
};

// A request on its way through a handler and back, in one allocation: the
// request, its answer, whether the client reset the stream before the
// handler started, and, once the handler defers its answer, the connection
// the answer goes back to.
class Call final : public Completion, public std::enable_shared_from_this<Call> {
 public:
  Call(int32_t stream_id, std::string method, std::string path, std::string body, std::optional<Error> body_error)
      : request_(*this, cancelled_, std::move(method), std::move(path), std::move(body), std::move(body_error)),
        stream_id_(stream_id) {}

  // Runs the handler on the calling thread. Unless it deferred its answer,
  // the host then gets it through `CallHostIf::Answer`, posted to its
  // strand unless `on_strand`.
  void Run(CallHostIf& host, bool on_strand);
  // The handler deferred and has now finished the answer.
  void Done() override;
  bool deferred() const { return deferred_.load(std::memory_order_acquire); }

  ServerRequest request_;
  ResponseBuffer response_;
  const int32_t stream_id_;  // HTTP/2; 0 over HTTP/1.1
  // The client reset the stream, went away, or its connection was shed:
  // the answer will not be read (Context::Cancelled).
  std::atomic<bool> cancelled_{false};
  size_t held_bytes_ = 0;  // counted against the memory budget until answered

 private:
  friend class ServerRequest;
  std::shared_ptr<Completion> Defer();

  std::atomic<bool> deferred_{false};
  std::atomic<bool> done_{false};
  // What the handler keeps while the answer is deferred, as charged to the
  // connection's account until Done.
  int64_t parked_bytes_ = 0;
  // Keeps the connection while the answer is deferred.
  std::shared_ptr<CallHostIf> owner_;
  CallHostIf* running_on_ = nullptr;
};

}  // namespace zorvik::httpserver
