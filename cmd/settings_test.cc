/*
 * Feeds in-memory environments to ReadSettings and checks what each variable turns into: a
 * default, a parsed value or an error. The tests build maps of variables and pass them through
 * Read, so the process's own environment plays no part. A variable's field holds either its value
 * or its error, and ErrorsOf gathers the errors into a map by variable name. The tests compare
 * that map with an empty one or with the kInvalid table, and read the fields themselves where
 * valid values are expected.
 */
#include "cmd/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zorvik {
namespace {

using Environment = std::map<std::string, std::string>;

// The lookup hands out pointers into env's own strings, and several tests pass a temporary map
// that is gone after the statement. What they check later in the Settings must therefore not point
// back into env.
Settings Read(const Environment& env) {
  // The cgroup root does not exist, so the default memory budget cannot vary with the memory limit
  // of the machine running the tests.
  return ReadSettings(
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        // Null for an absent variable and "" for an empty one, as getenv gives; the defaults test
        // needs both forms.
        return it == env.end() ? nullptr : it->second.c_str();
      },
      "/nonexistent-cgroup-root");
}

// The variables whose value is invalid, with why.
using Errors = std::map<std::string, std::string>;

Errors ErrorsOf(const Settings& s) {
  Errors errors;
  // Generic because the settings hold values of different types. A setting without a line below
  // would have its error go unnoticed by the tests that compare this map.
  const auto note = [&errors](const char* variable, const auto& setting) {
    // This asks whether reading succeeded, not whether an optional inside is set: an unset drain
    // is a valid result holding an empty optional, so it adds no entry.
    if (!setting) errors[variable] = setting.error().message;
  };
  note("SHUTDOWN_DRAIN_SECONDS", s.shutdown_drain);
  note("TOKEN_REVIEW_VERSIONS", s.token_review_versions);
  note("UNAVAILABLE_KEYS_AS_ERROR", s.unavailable_keys_as_error);
  note("METRICS_ADDRESS", s.metrics_address);
  note("PROVIDER_REFRESH_INTERVAL", s.provider_refresh_interval);
  note("PRIMARY_PROVIDER_AUDIENCES", s.primary_provider.audiences);
  note("ALTERNATE_PROVIDER_AUDIENCES", s.alternate_provider.audiences);
  note("PRIMARY_PROVIDER_SIGNING_ALGORITHMS", s.primary_provider.signing_algorithms);
  note("ALTERNATE_PROVIDER_SIGNING_ALGORITHMS", s.alternate_provider.signing_algorithms);
  note("CERT_RELOAD_INTERVAL", s.cert_reload_interval);
  note("SERVER_THREADS", s.server_threads);
  note("CLIENT_MEMORY_BUDGET", s.client_memory_budget);
  note("CONNECTION_ERROR_LOG_INTERVAL", s.connection_error_log_interval);
  return errors;
}

TEST(ReadSettingsTest, UnsetAndEmptyGiveTheDefaults) {
  // Two environments must give the same result: one with no variables and one with all thirteen
  // set to the empty string. The trace shows 0 or 13 to tell them apart.
  for (const Environment& env : {Environment{}, Environment{{"SHUTDOWN_DRAIN_SECONDS", ""},
                                                            {"TOKEN_REVIEW_VERSIONS", ""},
                                                            {"UNAVAILABLE_KEYS_AS_ERROR", ""},
                                                            {"METRICS_ADDRESS", ""},
                                                            {"PROVIDER_REFRESH_INTERVAL", ""},
                                                            {"PRIMARY_PROVIDER_AUDIENCES", ""},
                                                            {"ALTERNATE_PROVIDER_AUDIENCES", ""},
                                                            {"PRIMARY_PROVIDER_SIGNING_ALGORITHMS", ""},
                                                            {"ALTERNATE_PROVIDER_SIGNING_ALGORITHMS", ""},
                                                            {"CERT_RELOAD_INTERVAL", ""},
                                                            {"SERVER_THREADS", ""},
                                                            {"CLIENT_MEMORY_BUDGET", ""},
                                                            {"CONNECTION_ERROR_LOG_INTERVAL", ""}}}) {
    SCOPED_TRACE(env.size());
    Settings s = Read(env);
    EXPECT_EQ(ErrorsOf(s), Errors{});
    // The star removes only the error wrapper, so this tests the optional inside. A drain of 0
    // seconds would be a set optional and fail here. The metrics address and refresh interval
    // below work the same way.
    EXPECT_FALSE(*s.shutdown_drain);
    EXPECT_EQ(*s.token_review_versions, web::TokenReviewVersions{});
    EXPECT_FALSE(*s.unavailable_keys_as_error);
    EXPECT_FALSE(*s.metrics_address);
    EXPECT_FALSE(*s.provider_refresh_interval);
    EXPECT_TRUE(s.primary_provider.audiences->empty());
    EXPECT_TRUE(s.alternate_provider.audiences->empty());
    EXPECT_TRUE(s.primary_provider.signing_algorithms->empty());
    EXPECT_TRUE(s.alternate_provider.signing_algorithms->empty());
    EXPECT_EQ(*s.cert_reload_interval, std::chrono::seconds(60));
    // 0 can only mean unset here, as the variable itself accepts 1 to 1024. The same goes for the
    // error log interval of 0 below, whose variable accepts 1 to 3600.
    EXPECT_EQ(*s.server_threads, 0u);
    // 512 MiB, which is 536870912 bytes.
    EXPECT_EQ(s.client_memory_budget->bytes, int64_t{512} << 20);
    EXPECT_EQ(s.client_memory_budget->source, "the default without a cgroup memory limit");
    EXPECT_EQ(*s.connection_error_log_interval, std::chrono::seconds(0));
  }
}

TEST(ReadSettingsTest, ValidValuesReachTheRecord) {
  // The two providers get different lists, so a mix-up between primary and alternate shows. Some
  // values also use accepted variations: a leading "+" and a space after a comma.
  Settings s = Read({{"SHUTDOWN_DRAIN_SECONDS", "+5"},
                     {"TOKEN_REVIEW_VERSIONS", "v1, v1beta1"},
                     {"UNAVAILABLE_KEYS_AS_ERROR", "true"},
                     {"METRICS_ADDRESS", "127.0.0.1:9090"},
                     {"PROVIDER_REFRESH_INTERVAL", "300"},
                     {"PRIMARY_PROVIDER_AUDIENCES", "a, b"},
                     {"ALTERNATE_PROVIDER_AUDIENCES", "c"},
                     {"PRIMARY_PROVIDER_SIGNING_ALGORITHMS", "ES256,RS256"},
                     {"ALTERNATE_PROVIDER_SIGNING_ALGORITHMS", "EdDSA"},
                     {"CERT_RELOAD_INTERVAL", "7"},
                     {"SERVER_THREADS", "3"},
                     {"CLIENT_MEMORY_BUDGET", "64"},
                     {"CONNECTION_ERROR_LOG_INTERVAL", "60"}});
  EXPECT_EQ(ErrorsOf(s), Errors{});
  EXPECT_EQ(*s.shutdown_drain, std::chrono::seconds(5));
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The versions become flags, so their order in the variable is lost.
  EXPECT_EQ(*s.token_review_versions, (web::TokenReviewVersions{.v1beta1 = true, .v1 = true}));
  EXPECT_TRUE(*s.unavailable_keys_as_error);
  // Stops the test before the next line would read the port of an empty optional.
  ASSERT_TRUE(*s.metrics_address);
  EXPECT_EQ((*s.metrics_address)->port, 9090);
  EXPECT_EQ(*s.provider_refresh_interval, std::chrono::seconds(300));
  EXPECT_EQ(*s.primary_provider.audiences, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*s.alternate_provider.audiences, (std::vector<std::string>{"c"}));
  EXPECT_EQ(*s.primary_provider.signing_algorithms, (std::vector<std::string>{"ES256", "RS256"}));
  EXPECT_EQ(*s.alternate_provider.signing_algorithms, (std::vector<std::string>{"EdDSA"}));
  EXPECT_EQ(*s.cert_reload_interval, std::chrono::seconds(7));
  EXPECT_EQ(*s.server_threads, 3u);
  // The variable counts MiB and the field bytes: 64 becomes 67108864.
  EXPECT_EQ(s.client_memory_budget->bytes, int64_t{64} << 20);
  EXPECT_EQ(s.client_memory_budget->source, "from CLIENT_MEMORY_BUDGET");
  EXPECT_EQ(*s.connection_error_log_interval, std::chrono::seconds(60));
}

// Each variable with an invalid value and its module's error, which start-up
// ends with where the variable acts.
struct Invalid {
  const char* variable;
  const char* value;
  // The whole expected message, or null when ExpectError is to compare only its start.
  const char* error;
};
// Several values sit just past a limit, such as 301 for a maximum of 300 and 1025 for 1024. Each
// variable may have only one row: a second would overwrite the first in EveryInvalidValueIsKept
// and leave fewer errors than rows.
constexpr Invalid kInvalid[] = {
    {"SHUTDOWN_DRAIN_SECONDS", "301",
     "invalid SHUTDOWN_DRAIN_SECONDS \"301\": want a whole number of seconds from 0 to 300"},
    {"TOKEN_REVIEW_VERSIONS", "v2",
     "invalid TOKEN_REVIEW_VERSIONS \"v2\": want v1beta1, v1 or both, separated by a comma"},
    {"UNAVAILABLE_KEYS_AS_ERROR", "yes", "invalid UNAVAILABLE_KEYS_AS_ERROR \"yes\": want true or false"},
    {"METRICS_ADDRESS", "nope", nullptr},  // the listener's own reason follows the variable
    {"PROVIDER_REFRESH_INTERVAL", "0",
     "invalid PROVIDER_REFRESH_INTERVAL \"0\": want a positive whole number of seconds"},
    {"PRIMARY_PROVIDER_AUDIENCES", "a,,b",
     "invalid PRIMARY_PROVIDER_AUDIENCES \"a,,b\": want client IDs separated by commas, none of them empty"},
    {"ALTERNATE_PROVIDER_AUDIENCES", ",",
     "invalid ALTERNATE_PROVIDER_AUDIENCES \",\": want client IDs separated by commas, none of them empty"},
    {"PRIMARY_PROVIDER_SIGNING_ALGORITHMS", "HS256",
     "invalid PRIMARY_PROVIDER_SIGNING_ALGORITHMS \"HS256\": HS256 is a symmetric algorithm, which a published key "
     "set must never verify"},
    {"ALTERNATE_PROVIDER_SIGNING_ALGORITHMS", "RS256,RS256",
     "invalid ALTERNATE_PROVIDER_SIGNING_ALGORITHMS \"RS256,RS256\": want algorithms from RS256, RS384, RS512, PS256, "
     "PS384, PS512, ES256, ES384, ES512 and EdDSA, separated by commas, each once"},
    {"CERT_RELOAD_INTERVAL", "30s", "invalid CERT_RELOAD_INTERVAL \"30s\": want a positive whole number of seconds"},
    {"SERVER_THREADS", "1025", "invalid SERVER_THREADS \"1025\": want a whole number from 1 to 1024"},
    {"CLIENT_MEMORY_BUDGET", "64M", "invalid CLIENT_MEMORY_BUDGET \"64M\": want a positive whole number of MiB"},
    {"CONNECTION_ERROR_LOG_INTERVAL", "3601",
     "invalid CONNECTION_ERROR_LOG_INTERVAL \"3601\": want a whole number of seconds from 1 to 3600"},
};

void ExpectError(const Errors& errors, const Invalid& c) {
  auto it = errors.find(c.variable);
  // Must stop here when the entry is missing, since the iterator is dereferenced below. It leaves
  // only this helper, so the calling loop goes on to its next row.
  ASSERT_NE(it, errors.end()) << c.variable;
  if (c.error != nullptr) {
    EXPECT_EQ(it->second, c.error);
  } else {
    // Searching backwards from position 0 can match only at the start, so 0 means the message has
    // this prefix. The text is fixed to METRICS_ADDRESS, so another row with a null error would
    // fail here.
    EXPECT_EQ(it->second.rfind("invalid METRICS_ADDRESS \"nope\": ", 0), 0u) << it->second;
  }
}

// An invalid value is kept as its error in its own field; the others read
// as they would alone.
TEST(ReadSettingsTest, AnInvalidValueIsKeptAsItsError) {
  for (const Invalid& c : kInvalid) {
    SCOPED_TRACE(c.variable);
    Errors errors = ErrorsOf(Read({{c.variable, c.value}}));
    // Exactly one error also shows that the twelve unset variables still read as valid.
    EXPECT_EQ(errors.size(), 1u);
    ExpectError(errors, c);
  }
}

// With all of them invalid at once, every field holds its own error and
// none hides another's.
TEST(ReadSettingsTest, EveryInvalidValueIsKept) {
  Environment env;
  for (const Invalid& c : kInvalid) env[c.variable] = c.value;
  Settings s = Read(env);
  Errors errors = ErrorsOf(s);
  EXPECT_EQ(errors.size(), std::size(kInvalid));
  for (const Invalid& c : kInvalid) ExpectError(errors, c);
}

// The outbound clients' proxy exceptions: the lower-case variable when it
// has a value, else the upper-case one; the API client gets the same list.
TEST(ReadSettingsTest, NoProxyPrefersTheLowerCaseVariable) {
  struct Case {
    Environment env;
    const char* no_proxy;
  } cases[] = {
      {{}, ""},
      {{{"no_proxy", "a.test"}}, "a.test"},
      {{{"NO_PROXY", "b.test"}}, "b.test"},
      {{{"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}}, "a.test"},
      {{{"no_proxy", ""}, {"NO_PROXY", "b.test"}}, "b.test"},
      {{{"no_proxy", "*"}}, "*"},
  };
  // In the fifth case the lower-case variable is present but empty, so the list falls through to
  // "b.test"; in the fourth it has a value and wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    Settings s = Read(c.env);
    EXPECT_EQ(s.no_proxy, c.no_proxy);
    EXPECT_EQ(s.in_cluster.no_proxy, c.no_proxy);
  }
}

TEST(ReadSettingsTest, InClusterVariablesReachTheKubeOptions) {
  Settings s = Read({{"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                     {"KUBERNETES_SERVICE_PORT", "443"},
                     {"SELVANE_SERVICEACCOUNT_DIR", "/tmp/sa"}});
  EXPECT_EQ(s.in_cluster.service_host, "10.96.0.1");
  EXPECT_EQ(s.in_cluster.service_port, "443");
  EXPECT_EQ(s.in_cluster.service_account_dir, "/tmp/sa");

  // Unset reads as empty, which the in-cluster configuration refuses (or, for
  // the folder, replaces with the pod's).
  s = Read({});
  // These fields are not among those ErrorsOf covers: a missing host or port shows only as an
  // empty string here.
  EXPECT_EQ(s.in_cluster.service_host, "");
  EXPECT_EQ(s.in_cluster.service_port, "");
  EXPECT_EQ(s.in_cluster.service_account_dir, "");
}

}  // namespace
}  // namespace zorvik
