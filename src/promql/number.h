// Number literals: reading the text of a number token and printing a double
// in the query language's canonical form. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::promql {

// The value of a number token. Integers are tried first: "0x"/"0X" and hex
// digits, a leading "0" followed by octal digits, or decimal digits, each
// within the signed 64-bit range. Otherwise the text must be a decimal
// floating-point number; one too large for a double is refused, one too
// small becomes zero or a subnormal. Returns nullopt when the text is no
// number.
std::optional<double> ParseNumber(std::string_view text);

// Appends the shortest decimal form of `value` that reads back as the same
// double: exponent form ("1e+06", "4.9e-300", "1.5e+20") when the decimal
// exponent is below -4 or at least 6, plain form otherwise; "+Inf", "-Inf",
// "NaN" for the special values.
void AppendNumber(std::string& out, double value);

}  // namespace vantrel::promql
