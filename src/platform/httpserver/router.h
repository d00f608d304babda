// Exact-path request router.
//
//   auto router = std::make_shared<httpserver::Router>();
//   if (Status s = router->Handle("/healthz", handler); !s) ...
//
// A pattern matches its path exactly; a pattern that ends in "/" also matches
// every path beneath it that no exact pattern takes (the longest such pattern
// wins). Paths exclude the query string. Everything else is answered 404 with
// "404 page not found\n". Registration usually happens before serving; a
// reader/writer lock keeps a late one safe all the same.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpserver/handler.h"

namespace zorvik::httpserver {

class Router final : public Handler {
 public:
  // Refuses an empty pattern, one that does not start with "/", a null
  // handler and a pattern that is already registered.
  Status Handle(std::string_view pattern, std::shared_ptr<Handler> handler);

  // The handler for `path`, or null when the not-found answer applies.
  std::shared_ptr<Handler> Lookup(std::string_view path) const;

  // Routes to the matching handler or answers 404.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;
};

// Answers 404 with "404 page not found\n" as plain text.
void NotFound(ResponseWriter& w);

}  // namespace zorvik::httpserver
