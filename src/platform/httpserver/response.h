// The server's ResponseWriter: collects status, headers and body while the
// handler runs, then renders them for HTTP/1.1 or HTTP/2 with the default
// headers (Date, Content-Length, a sniffed Content-Type).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpserver/handler.h"

namespace zorvik::httpserver {

class ResponseBuffer final : public ResponseWriter {
 public:
  // Replaces every value of the header; ignored once the status is written.
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

  // The headers to send: the handler's, then the defaults. For HTTP/2 the
  // names are lower case, ":status" comes first and connection-specific
  // headers are left out. `head`: the answer to a HEAD request.
  std::vector<std::pair<std::string, std::string>> FinalHeaders(bool head, bool http1) const;
  // Status line, headers and (unless `head`) the body.
  std::string Http1(bool head, bool close) const;

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// "Content-Type" from "content-type", as header names are usually written.
std::string CanonicalHeaderName(std::string_view name);
// "text/plain; charset=utf-8", "text/html; charset=utf-8",
// "text/xml; charset=utf-8" or "application/octet-stream".
std::string_view DetectContentType(std::string_view data);
// An HTTP date of now, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDateNow();

}  // namespace zorvik::httpserver
