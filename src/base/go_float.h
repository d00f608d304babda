// The shortest text of a float64 the way Go prints one: the fewest digits
// that read back as the same number, "NaN", "+Inf" and "-Inf", and exponent
// form ("1e+21", "1e-05") when the decimal exponent is below -4 or at least
// `exponent_from`.
//
// Two callers, two thresholds, on purpose: the log formatter's %v switches at
// 21 (kFormatExponentFrom), the plain text of a decoded JSON number at 6
// (kPlainTextExponentFrom), and log lines already print both ways. The
// metrics exposition has a third layout over the same digits
// (AppendMetricFloat). This is the only float formatter.
#pragma once

#include <string>

namespace zorvik {

inline constexpr int kFormatExponentFrom = 21;
inline constexpr int kPlainTextExponentFrom = 6;

void AppendGoFloat(std::string& out, double d, int exponent_from);

// The metrics text form of a sample value: the same shortest digits, whole
// numbers below 1e15 in full ("100000000000000"), larger ones in exponent
// form unless every digit comes before the decimal point ("1e+15",
// "1.5e+15", "1234567890123456"), fractions as AppendGoFloat lays them out
// ("0.005", "1e-05").
void AppendMetricFloat(std::string& out, double d);

}  // namespace zorvik
