// HTTP/1.1 on an established connection: one request at a time, read whole
// (head under the header timeout, then the body), handled on the
// connection's strand, answered, then the next one. What it buffers counts
// against the memory budget, which may hold its reading back or shed it.
// Internal to the server.
#pragma once

#include <optional>
#include <string>

#include "platform/httpserver/call.h"
#include "platform/httpserver/http1_parser.h"
#include "platform/httpserver/transport.h"

namespace zorvik::httpserver {

class Http1Driver final : public ProtocolDriverIf {
 public:
  explicit Http1Driver(TransportIf& transport) : t_(transport) {}
  // The first request's head is due one header timeout after the handshake.
  void Start() override;
  void Answer(std::shared_ptr<Call> call, bool ok) override;
  void Resume() override;
  // A partial request is answered 503, an answer under way is finished;
  // then the connection closes.
  void Shed() override;
  // From now on every answer carries "Connection: close" and its connection
  // closes after it. A kept-alive connection waiting for its next request
  // stays open for it (its client may be sending it already).
  void Drain() override {}
  // A kept-alive connection still waiting for a request closes.
  void EndDrain() override;
  // Nothing is kept between requests.
  void Trim() override {}

 private:
  void ReadRequest();
  void ReadFirstBytes();
  void StartHeaderTimer();
  void ParseHead();
  void Feed();
  template <typename Then>
  void ReadMore(Then then);
  void OnHead();
  void ParseBody();
  void Dispatch();
  void WriteErrorAndClose(int status, std::string_view text);
  void ShedNow();
  // Tells the budget what the connection buffers now.
  void Account();

  TransportIf& t_;
  // The request being read.
  std::optional<Http1RequestParser> parser_;
  std::string path_;
  size_t call_bytes_ = 0;  // the body of the request in its handler
  bool keep_alive_ = true;
  bool reading_ = false;
  bool writing_ = false;
  bool shed_ = false;
  bool busy_ = false;  // the request is in its handler
  // Kept alive after an answer, and no byte of the next request has arrived.
  bool waiting_ = false;
};

}  // namespace zorvik::httpserver
