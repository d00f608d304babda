/*
 * Runs addValidatorConfigurationFromFile on real files in a temporary directory and checks the
 * registry's size with the log lines or error text. The fixture makes a directory tree for each
 * test and removes it afterwards. One test loads two files that share a base name and expects a
 * single entry; the other gives unreadable and unparsable input and expects none.
 */
#include "cmd/file_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/support/log_capture.h"

namespace zorvik {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class FileValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("zorvik_file_validator_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "alt");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& rel, const std::string& content) {
    std::string path = (dir_ / rel).string();
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the caller uses the path.
    std::ofstream(path) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FileValidatorTest, RegistersUnderTheBaseName) {
  const std::string path = Write("primary.json",
                                 R"({"issuer_url":"https://issuer.test","client_id":"c1",
                                     "keyset":{"keys":[{"kty":"oct","k":"c2VjcmV0"}]}})");
  validation::MultiValidator registry;
  testing::ScopedCapture capture;
  ASSERT_TRUE(addValidatorConfigurationFromFile(path, registry).ok());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_THAT(capture.Messages(), ElementsAre("Config loaded for issuer='https://issuer.test', clientID='c1'",
                                              "Config loaded from file: primary.json"));
  // A file of the same base name elsewhere replaces it.
  const std::string alt = Write("alt/primary.json", "{}");
  capture.Clear();
  // An empty object still loads, but produces no issuer line, so one message is expected instead
  // of two.
  ASSERT_TRUE(addValidatorConfigurationFromFile(alt, registry).ok());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_THAT(capture.Messages(), ElementsAre("Config loaded from file: primary.json"));
}

TEST_F(FileValidatorTest, Failures) {
  validation::MultiValidator registry;
  const std::string missing = (dir_ / "missing.json").string();
  const std::string folder = (dir_ / "alt").string();
  // Write runs while the table is built, so these files exist before the loop. A folder can be
  // opened but not read, hence its different message.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "Unable to read " + missing + " : open " + missing + ": no such file or directory"},
      {folder, "Unable to read " + folder + " : read " + folder + ": is a directory"},
      {Write("empty.json", ""), "Error while parsing data from config file '" + (dir_ / "empty.json").string() + "': "},
      {Write("bad.json", R"({"keyset":{"keys":[{"kty":"nope"}]}})"),
       "Error while parsing data from config file '" + (dir_ / "bad.json").string() + "': "},
  };
  for (const Case& c : cases) {
    Status st = addValidatorConfigurationFromFile(c.path, registry);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_THAT(st.error().message, StartsWith(c.error));
    EXPECT_GT(st.error().message.size(), c.error.size() - 1);
  }
  // The cases share one registry, so this single check covers them all.
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace zorvik
