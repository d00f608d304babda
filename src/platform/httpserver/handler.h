// The transport-free face of the HTTPS server that request handlers see.
//
//   class Hello final : public httpserver::Handler {
//     void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override {
//       w.SetHeader("Content-Type", "text/plain");
//       w.WriteHeader(200);
//       (void)w.Write("hi");
//     }
//   };
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zorvik::httpserver {

// Finishes a request whose handler deferred its answer.
class Completion {
 public:
  virtual ~Completion() = default;
  // Sends what the handler has written to the request's ResponseWriter.
  // Call exactly once, from any thread; harmless if the client has gone.
  virtual void Done() = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  virtual std::string_view Path() const = 0;  // without the query string
  // The whole body, read up to the server's 1 MiB cap; a larger or broken
  // body is an error.
  virtual Result<std::string_view> Body() = 0;
  virtual const Context& context() const = 0;
  // Called within ServeHTTP: the answer is then not sent when ServeHTTP
  // returns, but when the returned Completion's Done() is called. Until then
  // the request and its ResponseWriter stay valid (use them from one thread
  // at a time). Lets a handler wait for something without holding a server
  // thread.
  virtual std::shared_ptr<Completion> Defer() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // The first call fixes the status; later calls are ignored. Without a call,
  // the first Write sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called from many threads at once.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace zorvik::httpserver
