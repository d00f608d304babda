/*
 * Tests which handler a Router picks for a path, which registrations it refuses, and the headers a
 * ResponseBuffer adds by itself. The routing tests register handlers that answer with their own
 * name, send fake requests through ServeHTTP and read the chosen handler from the buffered body.
 * The header tests need no router and call the buffer directly.
 */
#include "platform/httpserver/router.h"

#include <gtest/gtest.h>

#include "platform/httpserver/response.h"
#include "test/support/fake_http.h"

namespace zorvik::httpserver {
namespace {

class Named final : public Handler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  // Never sets a status, so the 200 the tests see comes from the buffer's first Write.
  void ServeHTTP(ResponseWriter& w, Request&) override { (void)w.Write(name_); }

 private:
  std::string name_;
};

// A GET of `path`.
testing::FakeRequest Get(std::string path) { return testing::FakeRequest("GET", std::move(path)); }

TEST(RouterTest, RoutesExactPathsAndSubtrees) {
  Router router;
  for (const char* pattern : {"/healthz", "/authenticate", "/api/", "/api/v1/", "/api/v1/exact"}) {
    ASSERT_TRUE(router.Handle(pattern, std::make_shared<Named>(pattern)).ok()) << pattern;
  }
  // "/api" is not found because the subtree pattern "/api/" is longer than the path, and the only
  // prefix left to try, "/", is not registered here. "/api/v1/exact/" falls back to "/api/v1/",
  // since a pattern without a final slash matches nothing beneath it.
  struct Case {
    const char* path;
    const char* handler;  // empty: not found
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", ""},
      {"/healthzz", ""},
      {"/Healthz", ""},
      {"/authenticate", "/authenticate"},
      {"/authenticate/x", ""},
      {"/", ""},
      {"/api", ""},
      {"/api/", "/api/"},
      {"/api/x/y", "/api/"},
      {"/api/v1", "/api/"},
      {"/api/v1/", "/api/v1/"},
      {"/api/v1/deep/er", "/api/v1/"},
      {"/api/v1/exact", "/api/v1/exact"},
      {"/api/v1/exact/", "/api/v1/"},
  };
  for (const Case& c : cases) {
    testing::FakeRequest r = Get(c.path);
    // A new buffer for each case: a used one would keep its first status and body.
    ResponseBuffer w;
    router.ServeHTTP(w, r);
    if (*c.handler) {
      EXPECT_EQ(w.status(), 200) << c.path;
      EXPECT_EQ(w.body(), c.handler) << c.path;
    } else {
      EXPECT_EQ(w.status(), 404) << c.path;
      EXPECT_EQ(w.body(), "404 page not found\n") << c.path;
    }
  }
}

TEST(RouterTest, RootPatternCatchesEverythingElse) {
  // Lookup shortens the path slash by slash, so "/anything/at/all" tries "/anything/at/", then
  // "/anything/", and reaches "/" last.
  Router router;
  ASSERT_TRUE(router.Handle("/", std::make_shared<Named>("root")).ok());
  ASSERT_TRUE(router.Handle("/healthz", std::make_shared<Named>("health")).ok());
  EXPECT_EQ(router.Lookup("/healthz"), router.Lookup("/healthz"));
  testing::FakeRequest a = Get("/healthz/"), b = Get("/anything/at/all"), c = Get("/healthz");
  ResponseBuffer wa, wb, wc;
  router.ServeHTTP(wa, a);
  router.ServeHTTP(wb, b);
  router.ServeHTTP(wc, c);
  EXPECT_EQ(wa.body(), "root");
  EXPECT_EQ(wb.body(), "root");
  EXPECT_EQ(wc.body(), "health");
}

TEST(RouterTest, RefusesBadRegistrations) {
  Router router;
  auto h = std::make_shared<Named>("h");
  // Has to succeed first, so that the last case meets a taken pattern. It is refused even with the
  // same handler.
  ASSERT_TRUE(router.Handle("/healthz", h).ok());
  struct Case {
    std::string pattern;
    std::shared_ptr<Handler> handler;
    std::string error;
  } cases[] = {
      {"", h, "http: invalid pattern"},
      {"healthz", h, "http: invalid pattern \"healthz\": a pattern must begin with \"/\""},
      {"/x", nullptr, "http: nil handler for pattern \"/x\""},
      {"/healthz", h, "http: multiple registrations for /healthz"},
  };
  for (const Case& c : cases) {
    Status s = router.Handle(c.pattern, c.handler);
    ASSERT_FALSE(s.ok()) << c.pattern;
    // The texts are compared whole, quotes included: the duplicate message prints its pattern
    // without them, the others that name one print it quoted.
    EXPECT_EQ(s.error().message, c.error);
  }
}

TEST(ResponseBufferTest, DefaultHeaders) {
  // Returns the first value whose name matches exactly, case included, so HTTP/2 lists must be
  // searched in lower case. The marker tells a missing header from an empty one.
  auto header = [](const std::vector<std::pair<std::string, std::string>>& hs, const std::string& name) {
    for (const auto& [n, v] : hs) {
      if (n == name) return v;
    }
    return std::string("<absent>");
  };
  {
    ResponseBuffer w;  // nothing written: 200, empty, no type
    auto hs = w.FinalHeaders(false, true);
    EXPECT_EQ(header(hs, "Content-Length"), "0");
    EXPECT_EQ(header(hs, "Content-Type"), "<absent>");
    EXPECT_NE(header(hs, "Date"), "<absent>");
  }
  {
    ResponseBuffer w;
    w.WriteHeader(405);
    w.WriteHeader(200);                   // ignored
    w.SetHeader("content-type", "late");  // ignored after the status
    // 33 is the length of the whole status line with its line break.
    EXPECT_EQ(w.Http1(false, false).substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
    // The late value was dropped, and with an empty body there is nothing to sniff a type from.
    EXPECT_EQ(header(w.FinalHeaders(false, true), "Content-Type"), "<absent>");
  }
  {
    ResponseBuffer w;
    (void)w.Write("{\"a\":1}");
    // The sniffer has no rule for JSON, so a handler that wants application/json must set it
    // before writing.
    EXPECT_EQ(header(w.FinalHeaders(false, true), "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w.FinalHeaders(false, true), "Content-Length"), "7");
  }
  {
    ResponseBuffer w;
    w.SetHeader("content-type", "application/json");
    w.SetHeader("Connection", "keep-alive");
    (void)w.Write("{}");
    auto h2 = w.FinalHeaders(false, false);
    EXPECT_EQ(h2.front().first, ":status");
    EXPECT_EQ(header(h2, "content-type"), "application/json");
    EXPECT_EQ(header(h2, "connection"), "<absent>");
  }
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // make an empty string.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01", 2)), "application/octet-stream");
  // The two spaces are skipped, and the ">" after "<html" completes the tag.
  EXPECT_EQ(DetectContentType("  <html><body>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace zorvik::httpserver
