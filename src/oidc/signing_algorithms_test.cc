/*
 * Runs ParseProviderSigningAlgorithms over a table of variable values and compares either the
 * resulting list or the complete error text, which has one wording for symmetric algorithms and
 * another for all other refusals.
 */
#include <gtest/gtest.h>

#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {
namespace {

TEST(ProviderSigningAlgorithmsTest, AsymmetricNamesAreKeptInOrderAndEverythingElseRefused) {
  using List = std::vector<std::string>;
  const std::string wanted =
      "want algorithms from RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 and EdDSA, separated by "
      "commas, each once";
  // An empty error marks a value that must be accepted; otherwise want is not looked at.
  struct Case {
    const char* value;
    List want;          // when accepted
    std::string error;  // the text after the quoted value, when refused
  } cases[] = {
      {nullptr, {}, ""},
      {"", {}, ""},
      {"ES256", {"ES256"}, ""},
      {" EdDSA ,\tPS256\n, RS256", {"EdDSA", "PS256", "RS256"}, ""},
      {"RS256,RS384,RS512,PS256,PS384,PS512,ES256,ES384,ES512,EdDSA",
       {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"},
       ""},
      {"HS256", {}, "HS256 is a symmetric algorithm, which a published key set must never verify"},
      {"RS256, HS512", {}, "HS512 is a symmetric algorithm, which a published key set must never verify"},
      {"es256", {}, wanted},
      {"ES256K", {}, wanted},
      {"none", {}, wanted},
      {"ES256,ES256", {}, wanted},
      {"ES256, ES256 ", {}, wanted},
      {" ", {}, wanted},
      {",", {}, wanted},
      {"ES256,", {}, wanted},
      {"ES256,,RS256", {}, wanted},
  };
  for (const Case& c : cases) {
    // The unset case has a null value, which must not be streamed as a C string.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = ParseProviderSigningAlgorithms(kPrimaryProviderSigningAlgorithmsEnvVar, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // Ends the whole test on an unexpected success, since error() below needs a failed result. The
    // value is not null here, because the null case expects success and has left through the
    // continue above.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message,
              std::string("invalid PRIMARY_PROVIDER_SIGNING_ALGORITHMS \"") + c.value + "\": " + c.error);
  }
}

}  // namespace
}  // namespace zorvik::oidc
