/*
 * Table tests for the two parsers: a row pairs an input with the result it must give, and the loop
 * streams the input so that a failing row names itself.
 */
#include "platform/httpserver/target.h"

#include <gtest/gtest.h>

namespace zorvik::httpserver {
namespace {

// The "/%00" row gives its length because a plain literal would end at the NUL and expect "/"
// alone.
TEST(PathOfTargetTest, Table) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"/healthz?probe=1", "/healthz"},
      {"/a#frag", "/a"},
      {"/a?x#y", "/a"},
      {"/a%20b", "/a b"},
      {"/%2Fslash%2f", "//slash/"},
      {"/%41%42%43", "/ABC"},
      {"/100%25", "/100%"},
      {"/%00", std::string("/\0", 2)},
      {"/query?%zz", "/query"},  // the query is not decoded
      {"https://host/a%20b?q=1", "/a b"},
      {"http://host:8443/x", "/x"},
      {"https://host", "/"},
      {"https://host?q", std::nullopt},
      {"https://host#f", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"healthz", std::nullopt},
      {"ftp://host/a", std::nullopt},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/a%4", std::nullopt},
      {"/%g1", std::nullopt},
      {"/%1g", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathOfTarget(c.target), c.path) << c.target;
  }
}

TEST(ParsePortTest, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    int port;
  } cases[] = {
      {"0", true, 0},         {"8443", true, 8443},     {"65535", true, 65535},
      {"70000", true, 70000}, {"08443", true, 8443},    {"999999999", true, 999999999},
      {"", false, 0},         {"1234567890", false, 0}, {"-1", false, 0},
      {"+80", false, 0},      {"80a", false, 0},        {" 80", false, 0},
      {"https", false, 0},
  };
  for (const Case& c : cases) {
    // No accepted text parses to -1, so a success that stored nothing would show.
    int port = -1;
    EXPECT_EQ(ParsePort(c.text, &port), c.ok) << c.text;
    // The parser writes the port only when it succeeds; the 0 in refused rows is never compared.
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorvik::httpserver
