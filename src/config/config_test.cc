/*
 * Feeds YAML texts to InitConfig() and checks the resulting record, the error text or the logged
 * echo. The tests are mostly tables in which a row pairs a document with its expected outcome.
 * Sections are held by shared pointers, so records are compared by value through Same() and
 * SameHost(), which also tell an absent section from an empty one. Each load runs under a log
 * capture, because a successful load logs the configuration and a failed one must log nothing. One
 * full document serves both the load table and the golden text of the echo.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test/support/log_capture.h"

namespace zorvik::config {
namespace {

using oidc::ClaimMappings;
using oidc::OIDCHostConfig;
using oidc::TLSConfig;

// Compares by value and treats absence as a value of its own: two null hosts are equal, and a null
// TLS differs from a present but empty one. A field added to the host record has to be added here
// too, or the tables will not notice a difference in it.
bool SameHost(const std::shared_ptr<OIDCHostConfig>& a, const std::shared_ptr<OIDCHostConfig>& b) {
  if (!a || !b) return !a && !b;
  auto same_tls = (!a->TLS || !b->TLS) ? (!a->TLS && !b->TLS) : *a->TLS == *b->TLS;
  auto same_claims = (!a->Claims || !b->Claims) ? (!a->Claims && !b->Claims) : *a->Claims == *b->Claims;
  return a->Issuer == b->Issuer && a->OIDCDiscoveryEndpoint == b->OIDCDiscoveryEndpoint && same_tls && same_claims;
}

// Written out field by field, because comparing the section pointers would compare addresses, and
// the loaded and the expected record never share objects. New configuration fields need a term
// here.
bool Same(const ZorvikServiceConfig& a, const ZorvikServiceConfig& b) {
  bool same_tuskeno = (!a.TuskenoConfig || !b.TuskenoConfig)
                          ? (!a.TuskenoConfig && !b.TuskenoConfig)
                          : a.TuskenoConfig->WebhookName == b.TuskenoConfig->WebhookName &&
                                a.TuskenoConfig->WebhookUrl == b.TuskenoConfig->WebhookUrl;
  return a.Endpoint == b.Endpoint && a.Port == b.Port && a.CertPath == b.CertPath && a.KeyPath == b.KeyPath &&
         a.ConfigFolderPath == b.ConfigFolderPath && a.AltConfigFolderPath == b.AltConfigFolderPath &&
         SameHost(a.OIDCHostConfig, b.OIDCHostConfig) && SameHost(a.AltOIDCHostConfig, b.AltOIDCHostConfig) &&
         same_tuskeno;
}

// Fills the record by position, so the argument order has to follow the order of its members. Null
// for tls or claims stands for a section missing from the document.
std::shared_ptr<OIDCHostConfig> Host(std::string issuer, std::string discovery, std::shared_ptr<TLSConfig> tls,
                                     std::shared_ptr<ClaimMappings> claims) {
  return std::make_shared<OIDCHostConfig>(OIDCHostConfig{issuer, discovery, tls, claims});
}

// Starts from a default record, so a table row names only the fields that its document sets. The
// parameter is a plain function pointer, so a lambda passed here cannot capture anything.
ZorvikServiceConfig With(void (*fill)(ZorvikServiceConfig&)) {
  ZorvikServiceConfig c;
  fill(c);
  return c;
}

// Shared by the load table and the echo test. A changed value has to be changed in FillFull() and
// in the golden text as well. The second host has an issuer only, so that missing members are
// covered next to filled ones.
constexpr char kFullDocument[] = R"(# service settings
endpoint: /authenticate
port: 8443
certpath: /etc/zorvik/tls.crt
keypath: /etc/zorvik/tls.key
configfolderpath: /etc/zorvik/validator.json
altconfigfolderpath: /etc/zorvik/alt-validator.json
oidchostconfig:
  issuer: https://sso.example.test
  oidcdiscoveryendpoint: https://sso.example.test/discovery
  tls:
    certificateauthoritydata: TFMwdExTMUNSVWRKVGc9PQ==
  claims:
    username: sub
    domain: realm
    groupnames: roles
altoidchostconfig:
  issuer: https://alt.example.test
tuskenoconfig:
  webhookname: zorvik-selvane
  webhookurl: https://zorvik.example.test:8443/authenticate
)";

void FillFull(ZorvikServiceConfig& c) {
  c.Endpoint = "/authenticate";
  c.Port = 8443;
  c.CertPath = "/etc/zorvik/tls.crt";
  c.KeyPath = "/etc/zorvik/tls.key";
  c.ConfigFolderPath = "/etc/zorvik/validator.json";
  c.AltConfigFolderPath = "/etc/zorvik/alt-validator.json";
  c.OIDCHostConfig = Host("https://sso.example.test", "https://sso.example.test/discovery",
                          std::make_shared<TLSConfig>(TLSConfig{"TFMwdExTMUNSVWRKVGc9PQ=="}),
                          std::make_shared<ClaimMappings>(ClaimMappings{"sub", "realm", "roles"}));
  // Keys missing from a present section give an empty text or a null pointer; the section itself
  // still exists.
  c.AltOIDCHostConfig = Host("https://alt.example.test", "", nullptr, nullptr);
  c.TuskenoConfig =
      std::make_shared<TuskenoConfig>(TuskenoConfig{"zorvik-selvane", "https://zorvik.example.test:8443/authenticate"});
}

// A row of the load table. The name appears in failure messages, and a want of {} means that the
// load succeeds and leaves the defaults in place.
struct LoadCase {
  const char* name;
  std::string document;
  ZorvikServiceConfig want;
};

// The rows go from documents without content, through key matching and scalar forms, to nulls,
// repeated keys and aliases. Keys match only in their exact lower-case spelling; others are
// skipped without an error, so a misspelled key shows up only as a default value in the echo.
TEST(InitConfigTest, DocumentsLoadIntoTheRecord) {
  const LoadCase cases[] = {
      {"full", kFullDocument, With(FillFull)},
      {"empty file", "", {}},
      {"comments only", "# nothing\n  # here\n", {}},
      {"document marker only", "---\n", {}},
      {"marker and comment", "--- # empty\n...\n", {}},
      {"top-level null", "null\n", {}},
      {"top-level tilde", "~", {}},
      {"capitalised key sets nothing", "Port: 8443\nCertPath: /x\n", {}},
      {"misspelled key ignored", "certpth: /x\n", {}},
      {"quoted key matches", "\"certpath\": /x\n", With([](ZorvikServiceConfig& c) { c.CertPath = "/x"; })},
      {"port beyond TCP range loads", "port: 70000\n", With([](ZorvikServiceConfig& c) { c.Port = 70000; })},
      {"bare number as text", "endpoint: 123\n", With([](ZorvikServiceConfig& c) { c.Endpoint = "123"; })},
      {"word yes as text", "endpoint: yes\n", With([](ZorvikServiceConfig& c) { c.Endpoint = "yes"; })},
      {"float as written", "endpoint: 1.50\n", With([](ZorvikServiceConfig& c) { c.Endpoint = "1.50"; })},
      {"hex as written", "endpoint: 0x1F\n", With([](ZorvikServiceConfig& c) { c.Endpoint = "0x1F"; })},
      {"quoted text unescaped", "endpoint: \"a\\tb\"\nkeypath: 'it''s'\n", With([](ZorvikServiceConfig& c) {
         // Double quotes process the backslash escape into a real tab, while single quotes know
         // only the doubled quote, which becomes one.
         c.Endpoint = "a\tb";
         c.KeyPath = "it's";
       })},
      {"literal block", "endpoint: |\n  one\n  two\n", With([](ZorvikServiceConfig& c) { c.Endpoint = "one\ntwo\n"; })},
      {"null text clears", "endpoint: /a\nendpoint: ~\n", {}},
      {"null port is zero", "port: 5\nport:\n", {}},
      {"section without value absent", "oidchostconfig:\n", {}},
      {"section tilde absent", "oidchostconfig: ~\naltoidchostconfig: null\ntuskenoconfig: Null\n", {}},
      {"empty flow mapping is a present section", "tuskenoconfig: {}\n",
       With([](ZorvikServiceConfig& c) { c.TuskenoConfig = std::make_shared<TuskenoConfig>(); })},
      {"repeated key: later wins", "port: 1\nendpoint: /a\nport: 2\nendpoint: /b\n", With([](ZorvikServiceConfig& c) {
         c.Port = 2;
         c.Endpoint = "/b";
       })},
      {"repeated section merges",
       "oidchostconfig:\n  issuer: a\n  oidcdiscoveryendpoint: d\n  claims: {username: u, domain: x}\n"
       "oidchostconfig:\n  issuer: b\n  claims: {domain: y}\n",
       With([](ZorvikServiceConfig& c) {
         // The second section is laid over the first and does not replace it. The issuer becomes
         // b, the endpoint d survives, and inside claims u survives while x becomes y.
         c.OIDCHostConfig = Host("b", "d", nullptr, std::make_shared<ClaimMappings>(ClaimMappings{"u", "y", ""}));
       })},
      {"later null section drops earlier", "tuskenoconfig: {webhookname: w}\ntuskenoconfig:\n", {}},
      {"unknown keys ignored at every level",
       "unknown: {a: [1, {b: 2}]}\n? [complex, key]\n: 1\noidchostconfig:\n  extra: [x]\n  Issuer: I\n  tls:\n"
       "    extra: 2\n  claims:\n    Username: X\n    group_names: g\ntuskenoconfig:\n  webhookName: n\n",
       With([](ZorvikServiceConfig& c) {
         // The sections hold only unknown or wrongly spelled keys. They still count as present, so
         // the expected pointers are set but lead to empty records.
         c.OIDCHostConfig = Host("", "", std::make_shared<TLSConfig>(), std::make_shared<ClaimMappings>());
         c.TuskenoConfig = std::make_shared<TuskenoConfig>();
       })},
      {"alias copies a section", "oidchostconfig: &h {issuer: i}\naltoidchostconfig: *h\n",
       With([](ZorvikServiceConfig& c) {
         // The alias stands for the whole anchored mapping, so both hosts get the issuer i.
         c.OIDCHostConfig = Host("i", "", nullptr, nullptr);
         c.AltOIDCHostConfig = Host("i", "", nullptr, nullptr);
       })},
      {"only the first document is read", "port: 1\n---\nport: 2\n", With([](ZorvikServiceConfig& c) { c.Port = 1; })},
  };
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::ScopedCapture capture;
    auto got = InitConfig(tc.document);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // On a mismatch both records are printed through the echo function, since gtest could not show
    // them in readable form.
    EXPECT_TRUE(Same(**got, tc.want)) << "got:\n" << ConfigAsJSON(**got) << "\nwant:\n" << ConfigAsJSON(tc.want);
  }
}

// Both sections are written alike on purpose: the pointers could then be equal only if the loader
// shared one object between the hosts.
TEST(InitConfigTest, SectionsAreSeparateObjects) {
  testing::ScopedCapture capture;
  auto got = InitConfig(
      "oidchostconfig: {issuer: a, tls: {}, claims: {}}\naltoidchostconfig: {issuer: a, tls: {}, claims: {}}\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  const ZorvikServiceConfig& c = **got;
  // Needed before the members are read below. It also shows that a section written as a mapping is
  // present.
  ASSERT_TRUE(c.OIDCHostConfig && c.AltOIDCHostConfig);
  EXPECT_NE(c.OIDCHostConfig, c.AltOIDCHostConfig);
  EXPECT_NE(c.OIDCHostConfig->Claims, c.AltOIDCHostConfig->Claims);
  EXPECT_NE(c.OIDCHostConfig->TLS, c.AltOIDCHostConfig->TLS);
}

// What the port accepts. Integers are read only in the forms that YAML 1.1
// and 1.2 read alike; forms the two versions disagree on fail the load.
TEST(InitConfigTest, PortTakesUnsigned32BitIntegers) {
  // value is pasted as raw YAML after "port: ", so quotes, tags and comments in it take effect as
  // they would in a file.
  struct Case {
    const char* value;
    std::optional<uint32_t> want;  // nullopt: the load fails
  };
  // The limit is 4294967295, which is 0xFFFFFFFF; one more fails and does not wrap round to 0.
  // Null and a missing value give 0, quoted digits are text and fail, but an explicit !!int tag
  // turns quoted digits back into a number.
  const Case cases[] = {
      {"0", 0},
      {"8443", 8443},
      {"+5", 5},
      {"-0", 0},
      {"0x1F", 31},
      {"0x1f", 31},
      {"4294967295", 4294967295u},
      {"0xFFFFFFFF", 4294967295u},
      {"!!int \"7\"", 7},
      {"~", 0},
      {"", 0},
      {"\"8443\"", std::nullopt},
      {"'8443'", std::nullopt},
      {"!!str 8443", std::nullopt},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"017", std::nullopt},  // octal in 1.1, decimal in 1.2
      {"00", std::nullopt},
      {"0o17", std::nullopt},
      {"0b11", std::nullopt},
      {"1_000", std::nullopt},
      {"1:30", std::nullopt},
      {"+0x1F", std::nullopt},
      {"8443.0", std::nullopt},
      {"1e3", std::nullopt},
      {".inf", std::nullopt},
      {"true", std::nullopt},
      {"8443 # trailing", 8443},
      {"{a: 1}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    testing::ScopedCapture capture;
    auto got = InitConfig(std::string("port: ") + tc.value + "\n");
    if (tc.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ((*got)->Port, *tc.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Only the start and the end are compared, because the middle names the type and text of the
      // value and differs from row to row.
      EXPECT_TRUE(got.error().message.starts_with("yaml: unmarshal errors:\n  line 1: cannot unmarshal "))
          << got.error().message;
      EXPECT_TRUE(got.error().message.ends_with(" into uint32")) << got.error().message;
    }
  }
}

// Compares whole messages, so the order, the line numbers and the shortening of values are all
// fixed. Values of the wrong type are collected into one error, one line each in document order,
// while malformed YAML gives a single message with line and column.
TEST(InitConfigTest, FailuresReportEveryBadValueWithItsLine) {
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  const Case cases[] = {
      {"every bad value in one error",
       "endpoint: /x\nport: \"8443\"\ncertpath: [a]\noidchostconfig: 5\naltoidchostconfig:\n  - a\n"
       "tuskenoconfig: hi\nport: -1\nkeypath: {a: b}\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `8443` into uint32\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!int `5` into oidc.OIDCHostConfig\n"
       "  line 6: cannot unmarshal !!seq into oidc.OIDCHostConfig\n"
       "  line 7: cannot unmarshal !!str `hi` into config.TuskenoConfig\n"
       "  line 8: cannot unmarshal !!int `-1` into uint32\n"
       "  line 9: cannot unmarshal !!map into string"},
      {"nested sections",
       "oidchostconfig:\n  issuer: i\n  tls: [x]\n  claims: abc\naltoidchostconfig:\n  claims:\n    username: [u]\n",
       "yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!seq into oidc.TLSConfig\n"
       "  line 4: cannot unmarshal !!str `abc` into oidc.ClaimMappings\n"
       "  line 7: cannot unmarshal !!seq into string"},
      {"quoted empty text is no null", "tuskenoconfig: \"\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into config.TuskenoConfig"},
      {"large port", "port: 4294967296\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `4294967296` into uint32"},
      {"float port", "\n\nport: 8443.5\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!float `8443.5` into uint32"},
      {"long value shortened", "port: \"123456789012\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1234567...` into uint32"},
      {"top-level list", "- endpoint: /x\n- port: 1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.ZorvikServiceConfig"},
      {"top-level scalar", "# c\nhello\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `hello` into config.ZorvikServiceConfig"},
      {"top-level number", "8443",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `8443` into config.ZorvikServiceConfig"},
      {"malformed flow", "port: [1\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"malformed mapping", "endpoint: /x\nport: a: b\n", "yaml: line 2, column 8: illegal map value"},
      {"tab indentation", "endpoint: /x\n\tport: 1\n",
       "yaml: line 2, column 1: illegal tab when looking for indentation"},
      {"unknown anchor", "endpoint: *nope\n", "yaml: line 1, column 11: the referenced anchor is not defined"},
      {"self-referencing alias", "&a [*a]",
       "yaml: document too deep: more than 100 levels of nesting after alias expansion"},
      {"self-referencing alias in a section", "oidchostconfig: &h\n  tls: *h\n",
       "yaml: document too deep: more than 100 levels of nesting after alias expansion"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::ScopedCapture capture;
    auto got = InitConfig(tc.document);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, tc.want);
    // The echo may be written only once the whole document has been accepted.
    EXPECT_EQ(capture.Text(), "") << "a failed load logs nothing";
  }
}

TEST(ConfigEchoTest, FullConfigurationGoldenText) {
  testing::ScopedCapture capture;
  auto got = InitConfig(kFullDocument);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The names are those of the C++ members, not the lower-case YAML keys. Lines after the first
  // carry a two-space prefix plus two spaces per level, so top-level members stand at four spaces
  // and the last brace at two.
  const std::string want =
      "Starting service with configuration: {\n"
      "    \"Endpoint\": \"/authenticate\",\n"
      "    \"Port\": 8443,\n"
      "    \"CertPath\": \"/etc/zorvik/tls.crt\",\n"
      "    \"KeyPath\": \"/etc/zorvik/tls.key\",\n"
      "    \"ConfigFolderPath\": \"/etc/zorvik/validator.json\",\n"
      "    \"AltConfigFolderPath\": \"/etc/zorvik/alt-validator.json\",\n"
      "    \"OIDCHostConfig\": {\n"
      "      \"Issuer\": \"https://sso.example.test\",\n"
      "      \"OIDCDiscoveryEndpoint\": \"https://sso.example.test/discovery\",\n"
      "      \"TLS\": {\n"
      "        \"CertificateAuthorityData\": \"TFMwdExTMUNSVWRKVGc9PQ==\"\n"
      "      },\n"
      "      \"Claims\": {\n"
      "        \"Username\": \"sub\",\n"
      "        \"Domain\": \"realm\",\n"
      "        \"GroupNames\": \"roles\"\n"
      "      }\n"
      "    },\n"
      "    \"AltOIDCHostConfig\": {\n"
      "      \"Issuer\": \"https://alt.example.test\",\n"
      "      \"OIDCDiscoveryEndpoint\": \"\",\n"
      "      \"TLS\": null,\n"
      "      \"Claims\": null\n"
      "    },\n"
      "    \"TuskenoConfig\": {\n"
      "      \"WebhookName\": \"zorvik-selvane\",\n"
      "      \"WebhookUrl\": \"https://zorvik.example.test:8443/authenticate\"\n"
      "    }\n"
      "  }";
  // The whole echo is one log message although it spans many lines.
  ASSERT_EQ(capture.Messages(), std::vector<std::string>{want});
  // One header, before the first line only, and the INFO severity.
  const std::string text = capture.Text();
  EXPECT_EQ(text[0], 'I');
  EXPECT_TRUE(text.ends_with("] " + want + "\n")) << text;
  // Equal first and last positions mean that "] " occurs once. The expected text has no such pair
  // of characters itself, so a second header inside the echo would show up here.
  EXPECT_EQ(text.find("] "), text.rfind("] ")) << text;
}

TEST(ConfigEchoTest, EmptyConfigurationGoldenText) {
  testing::ScopedCapture capture;
  // The capitalised key sets nothing, so this is the echo of a default record: Port is printed as
  // 0 and not as 8443. No member is left out, and absent sections appear as null.
  auto got = InitConfig("Port: 8443\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Starting service with configuration: {\n"
                                                         "    \"Endpoint\": \"\",\n"
                                                         "    \"Port\": 0,\n"
                                                         "    \"CertPath\": \"\",\n"
                                                         "    \"KeyPath\": \"\",\n"
                                                         "    \"ConfigFolderPath\": \"\",\n"
                                                         "    \"AltConfigFolderPath\": \"\",\n"
                                                         "    \"OIDCHostConfig\": null,\n"
                                                         "    \"AltOIDCHostConfig\": null,\n"
                                                         "    \"TuskenoConfig\": null\n"
                                                         "  }"});
}

TEST(ConfigEchoTest, TextsAreEscapedAsJSON) {
  // text holds raw bytes and want the complete JSON literal with its quotes.
  struct Case {
    std::string text;
    std::string want;
  };
  // Strings with a NUL byte need an explicit length, or the constructor would stop at that byte.
  // Angle brackets, the ampersand and the two Unicode line separators are escaped though JSON does
  // not require it, while 0x7f and valid multi-byte characters pass unchanged. Each invalid byte
  // is replaced on its own: ff c3 gives two replacement characters, and the three bytes of a
  // surrogate give three.
  const Case cases[] = {
      {"plain /path", R"("plain /path")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x94\x91 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x94\x91 \xef\xbf\xbd\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid UTF-8
  };
  for (const Case& tc : cases) {
    ZorvikServiceConfig c;
    // Any text member would do; this one needs just its own section. The record is built directly,
    // so the bytes reach the echo without passing through the YAML reader, which might refuse some
    // of them.
    c.TuskenoConfig = std::make_shared<TuskenoConfig>(TuskenoConfig{tc.text, ""});
    const std::string json = ConfigAsJSON(c);
    // Including the name before and the comma and line end after the value makes the search match
    // the complete literal and not just a part of it.
    const std::string member = "\"WebhookName\": " + tc.want + ",\n";
    EXPECT_NE(json.find(member), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace zorvik::config
