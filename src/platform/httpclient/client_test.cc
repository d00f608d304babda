/*
 * Drives the client against a stub HTTPS server and compares statuses, bodies and error texts. A
 * default client refuses the stub's certificate, so most tests build theirs with TrustingClient,
 * which adds the suite's CA to the system's roots. kRoutes scripts some of the answers; /nowhere,
 * /loop/0 and /__requests are not among them and come from the stub itself. The last two tests
 * need no server: they check URL and certificate parsing directly.
 */
#include "platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/httpclient/cert_pool.h"
#include "platform/tls/pem.h"
#include "test/support/peer_process.h"
#include "test/support/peer_suites.h"

namespace zorvik::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tls::Certificate;
using tls::DecodeFirstPemBlock;
using zorvik::testing::TestPKI;

// Other tests lean on these values: the answer of /slow must come later than the 300 ms of the
// timeout test, and the cap test counts on the 8 bytes of the /doc body.
constexpr char kRoutes[] = R"({
  "/doc": {"body": "{\"a\": 1}", "headers": {"Content-Type": "application/json"}},
  "/custom": {"status": 299, "reason": "Fine Enough", "body": "x"},
  "/redirect": {"status": 302, "headers": {"Location": "/doc"}},
  "/to-http": {"status": 302, "headers": {"Location": "http://127.0.0.1:1/doc"}},
  "/slow": {"delay": 5, "body": "late"},
  "/echo": {"body": "ok"}
})";

class ClientTest : public zorvik::testing::HttpsStubSuite<ClientTest> {
 public:
  // Public, because the base template is no friend of this class and could not reach a protected
  // member.
  static std::string Routes() { return kRoutes; }

 protected:
  // Overwrites `trust` and `extra_ca_pem` whatever the caller passed; the other options go through
  // as given, so a test names just the bound it is about.
  static std::unique_ptr<Client> TrustingClient(Options o = {}) {
    o.trust = Trust::kSystemPlusExtra;
    o.extra_ca_pem = pki_->ca_pem();
    auto c = Client::Create(o);
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
};

// Each case makes one GET of /doc with its own trust settings. The stub's certificate is the same
// throughout, so a different outcome comes from the options alone.
TEST_F(ClientTest, TrustDecidesWhetherTheServerIsAccepted) {
  auto ca = Certificate::ParsePEMBundle(pki_->ca_pem());
  ASSERT_TRUE(ca);
  auto system_plus = CertPool::System();
  ASSERT_TRUE(system_plus) << system_plus.error().message;
  (*system_plus)->AddCert((*ca)[0]);
  // This pool starts without the system's roots, so acceptance through it rests on the one
  // certificate added next.
  auto only = CertPool::New();
  only->AddCert((*ca)[0]);

  // The last case takes a second system pool and expects a refusal: the CA added to `system_plus`
  // must not leak into pools made later.
  struct Case {
    const char* name;
    Options options;
    bool accepted;
  } cases[] = {
      {"default options: system roots only", {}, false},
      {"system roots only", {.trust = Trust::kSystem}, false},
      {"system plus test CA", {.trust = Trust::kSystemPlusExtra, .extra_ca_pem = pki_->ca_pem()}, true},
      {"only test CA", {.trust = Trust::kOnly, .extra_ca_pem = pki_->ca_pem()}, true},
      {"only another CA", {.trust = Trust::kOnly, .extra_ca_pem = OtherPKI().ca_pem()}, false},
      {"system plus another CA", {.trust = Trust::kSystemPlusExtra, .extra_ca_pem = OtherPKI().ca_pem()}, false},
      {"pool of system roots plus test CA", {.root_cas = *system_plus}, true},
      {"pool of the test CA alone", {.root_cas = only}, true},
      {"pool of system roots alone", {.root_cas = *CertPool::System()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Create(c.options);
    ASSERT_TRUE(client) << client.error().message;
    Result<Response> r = (*client)->Do({.url = Url("/doc")});
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status_code, 200);
      EXPECT_EQ(r->body, "{\"a\": 1}");
    } else {
      ASSERT_FALSE(r);
      // Compares the prefix alone; the cause after the colon is left open.
      EXPECT_THAT(r.error().message, StartsWith("Get \"" + Url("/doc") + "\": "));
    }
  }
}

TEST_F(ClientTest, CreateRefusesExtraTrustWithoutCertificates) {
  // These are the two modes that read `extra_ca_pem`. A text without a certificate must fail in
  // Create, before a call is made.
  for (Trust t : {Trust::kOnly, Trust::kSystemPlusExtra}) {
    EXPECT_FALSE(Client::Create({.trust = t, .extra_ca_pem = "not a pem"}));
  }
}

// /custom pairs an unregistered code with its own phrase, so the reason has to come from the wire
// and not from a table. /redirect must report the 200 of /doc, not the 302 that led there.
TEST_F(ClientTest, StatusLineOfTheFinalResponse) {
  auto client = TrustingClient();
  struct Case {
    const char* path;
    long code;
    const char* status;
    const char* body;
  } cases[] = {
      {"/doc", 200, "200 OK", "{\"a\": 1}"},
      {"/nowhere", 404, "404 Not Found", "404 page not found\n"},
      {"/custom", 299, "299 Fine Enough", "x"},
      {"/redirect", 200, "200 OK", "{\"a\": 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Response> r = client->Do({.url = Url(c.path)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status_code, c.code);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(ClientTest, RedirectsAreBounded) {
  auto client = TrustingClient();
  Result<Response> r = client->Do({.url = Url("/loop/0")});
  ASSERT_FALSE(r);
  // The error names the URL that was asked for, not the hop at which the client gave up.
  EXPECT_EQ(r.error().message, "Get \"" + Url("/loop/0") + "\": stopped after 10 redirects");

  // Ten redirects in a row are still followed: /loop/0 .. /loop/10 would be the
  // eleventh; a client allowing 20 stops later for the same reason.
  auto generous = TrustingClient({.max_redirects = 20});
  r = generous->Do({.url = Url("/loop/0")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("stopped after 20 redirects"));
}

TEST_F(ClientTest, PlainHttpIsRefusedAlsoAfterARedirect) {
  auto client = TrustingClient();
  // The first URL is plain from the start; the second begins as https and turns plain by its
  // Location header. Both errors must quote the URL as requested.
  for (const std::string& url : {std::string("http://127.0.0.1:1/doc"), Url("/to-http")}) {
    Result<Response> r = client->Do({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().message, StartsWith("Get \"" + url + "\": "));
  }
}

TEST_F(ClientTest, SendsMethodHeadersAndBody) {
  auto client = TrustingClient();
  ASSERT_TRUE(client->Do({.url = Url("/echo"), .headers = {{"Accept", "application/json"}}}));
  ASSERT_TRUE(client->Do(
      {.method = "POST", .url = Url("/echo"), .headers = {{"Authorization", "Bearer t"}}, .body = "{\"x\":1}"}));
  ASSERT_TRUE(client->Do({.method = "PUT", .url = Url("/echo"), .body = "{}"}));
  // The stub lists the requests it has received, so the three calls above must come first.
  Result<Response> seen = client->Do({.url = Url("/__requests")});
  ASSERT_TRUE(seen);
  const std::string& log = seen->body;
  EXPECT_THAT(log, HasSubstr(R"(["GET", "/echo", {)"));
  EXPECT_THAT(log, HasSubstr(R"("Accept": "application/json")"));
  EXPECT_THAT(log, HasSubstr(R"(["POST", "/echo", {)"));
  EXPECT_THAT(log, HasSubstr(R"("Authorization": "Bearer t")"));
  // The POST body {"x":1} is 7 bytes long; the PUT body has 2, so this length can't come from it.
  EXPECT_THAT(log, HasSubstr(R"("Content-Length": "7")"));
  EXPECT_THAT(log, HasSubstr(R"(["PUT", "/echo", {)"));
}

TEST_F(ClientTest, ASilentServerRunsIntoTheTimeout) {
  // Shortens the whole-call bound and leaves the connect bound at its default, so the wait for the
  // answer is what runs out.
  auto client = TrustingClient({.total_timeout = std::chrono::milliseconds(300)});
  Result<Response> r = client->Do({.url = Url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("Get \"" + Url("/slow") + "\": "));
  EXPECT_THAT(r.error().message, HasSubstr("timed out"));
}

TEST_F(ClientTest, ResponseBodiesAreCapped) {
  // "/doc" answers 8 bytes: exactly the cap passes, one byte more fails.
  auto at_cap = TrustingClient({.max_response_bytes = 8});
  Result<Response> ok = at_cap->Do({.url = Url("/doc")});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, R"({"a": 1})");

  // Too large a body must give an error, not a Response cut off after 7 bytes.
  auto below = TrustingClient({.max_response_bytes = 7});
  Result<Response> r = below->Do({.url = Url("/doc")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"" + Url("/doc") + "\": response body exceeds the limit of 7 bytes");
}

TEST(CheckURLTest, AcceptsAbsoluteURLsOnly) {
  EXPECT_TRUE(CheckURL("https://example.test/.well-known/openid-configuration"));
  EXPECT_TRUE(CheckURL("https://127.0.0.1:8443//.well-known/x"));
  // In turn: nothing at all, a text without a scheme, and a space inside the host.
  for (const char* bad : {"", "::not a url", "https://exa mple/"}) {
    Status s = CheckURL(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_THAT(s.error().message, StartsWith("parse "));
  }
}

TEST(CertPoolTest, ParsesDerAndRejectsTrailingBytes) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki);
  auto block = DecodeFirstPemBlock(pki.value()->ca_pem());
  ASSERT_TRUE(block);
  // The unchanged bytes must parse first; that pins the next failure on the one byte appended to
  // them.
  auto cert = Certificate::ParseDER(block->bytes);
  ASSERT_TRUE(cert) << cert.error().message;
  EXPECT_THAT(cert->SubjectText(), HasSubstr("Zorvik Test CA"));
  auto trailing = Certificate::ParseDER(block->bytes + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "x509: trailing data");
  // Bytes that form no certificate get a different error from a good certificate with something
  // after it.
  auto garbage = Certificate::ParseDER("\x01\x02\x03");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message, StartsWith("x509: malformed certificate"));
}

}  // namespace
}  // namespace zorvik::httpclient
