#include "platform/httpserver/router.h"

#include <mutex>

#include "base/format.h"

namespace zorvik::httpserver {

Status Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty()) return Error{"http: invalid pattern"};
  if (pattern[0] != '/') return Errorf("http: invalid pattern %q: a pattern must begin with \"/\"", pattern);
  if (!handler) return Errorf("http: nil handler for pattern %q", pattern);
  std::unique_lock lock(mu_);
  if (!handlers_.emplace(std::string(pattern), std::move(handler)).second) {
    return Errorf("http: multiple registrations for %s", pattern);
  }
  return OkStatus();
}

std::shared_ptr<Handler> Router::Lookup(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (auto it = handlers_.find(path); it != handlers_.end()) return it->second;
  // The longest subtree pattern ("/a/b/") that is a prefix of the path.
  // Such prefixes of `path` end at one of its slashes; try them from the
  // longest down.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    if (auto it = handlers_.find(path.substr(0, slash + 1)); it != handlers_.end()) return it->second;
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (std::shared_ptr<Handler> h = Lookup(r.Path())) {
    h->ServeHTTP(w, r);
    return;
  }
  NotFound(w);
}

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace zorvik::httpserver
