/*
 * Runs SplitCommaList over a table of inputs: the entries number one more than the commas, so
 * empty text gives one empty entry, and blanks inside an entry stay.
 */
#include "base/split.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zorvik {
namespace {

TEST(SplitCommaListTest, EntriesTrimmedAndEmptyOnesKept) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    V entries;
  } cases[] = {
      {"a", V{"a"}},
      {" a ,\tb\n, c d ", V{"a", "b", "c d"}},
      {"a,,b", V{"a", "", "b"}},
      {"a,", V{"a", ""}},
      {" , ", V{"", ""}},
      {"", V{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaList(c.text), c.entries) << c.text;
}

}  // namespace
}  // namespace zorvik
