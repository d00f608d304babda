#include <gtest/gtest.h>

#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {
namespace {

TEST(ProviderAudiencesTest, ListsAreTrimmedAndEmptyEntriesRefused) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;
    List want;  // ignored when refused
    bool refused = false;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"zorvik", {"zorvik"}},
      {" zorvik ,\tdash board\n", {"zorvik", "dash board"}},
      {"a,a,\"b\"", {"a", "a", "\"b\""}},
      {" ", {}, true},
      {",", {}, true},
      {" , ,", {}, true},
      {"a,", {}, true},
      {",a", {}, true},
      {"a,,b", {}, true},
      {"a, ,b", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = ParseProviderAudiences(kAlternateProviderAudiencesEnvVar, c.value);
    if (!c.refused) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, std::string("invalid ALTERNATE_PROVIDER_AUDIENCES \"") + c.value +
                                       "\": want client IDs separated by commas, none of them empty");
  }
}

}  // namespace
}  // namespace zorvik::oidc
