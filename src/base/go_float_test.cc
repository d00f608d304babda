/*
 * Pins the exact text AppendGoFloat and AppendMetricFloat produce, using tables that pair a double
 * with its expected spelling.
 */
#include "base/go_float.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvik {
namespace {

// The rows sit on both sides of each switch to exponent form: 1e20 has exponent 20, below 21, and
// is written out, while 1e21 is not; 123456 has exponent 5, below 6, while 1e6 reaches it.
TEST(GoFloatTest, ShortestDigitsAndTheExponentThreshold) {
  struct Case {
    double d;
    int exponent_from;
    const char* want;
  } cases[] = {
      {5, kFormatExponentFrom, "5"},
      {0.25, kFormatExponentFrom, "0.25"},
      {1e6, kFormatExponentFrom, "1000000"},
      {123456789.5, kFormatExponentFrom, "123456789.5"},
      {1e20, kFormatExponentFrom, "100000000000000000000"},
      {1e21, kFormatExponentFrom, "1e+21"},
      {1e6, kPlainTextExponentFrom, "1e+06"},
      {123456, kPlainTextExponentFrom, "123456"},
      {1234567, kPlainTextExponentFrom, "1.234567e+06"},
      {0.0001, kPlainTextExponentFrom, "0.0001"},
      {0.00001, kPlainTextExponentFrom, "1e-05"},
      {-1.5, kPlainTextExponentFrom, "-1.5"},
      {0, kPlainTextExponentFrom, "0"},
      {-0.0, kPlainTextExponentFrom, "-0"},
      {1e300, kFormatExponentFrom, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), kFormatExponentFrom, "NaN"},
      {std::numeric_limits<double>::infinity(), kFormatExponentFrom, "+Inf"},
      {-std::numeric_limits<double>::infinity(), kPlainTextExponentFrom, "-Inf"},
  };
  for (const Case& c : cases) {
    // The existing "x" must survive, which shows that the formatter appends and does not
    // overwrite.
    std::string out = "x";
    AppendGoFloat(out, c.d, c.exponent_from);
    EXPECT_EQ(out, std::string("x") + c.want) << c.d << " from " << c.exponent_from;
  }
}

// The threshold here grows with the digit count: 1234567890123456 has 16 digits and exponent 15,
// so max(15, 16) keeps it whole, whereas 1.5e15 has two digits and switches at 15.
TEST(GoFloatTest, MetricLayout) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {1e6, "1000000"},
      {100000000000000, "100000000000000"},
      {1e15, "1e+15"},
      {1.5e15, "1.5e+15"},
      {1234567890123456, "1234567890123456"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.005, "0.005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.75, "123456.75"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendMetricFloat(out, c.d);
    EXPECT_EQ(out, c.want) << c.d;
  }
}

}  // namespace
}  // namespace zorvik
