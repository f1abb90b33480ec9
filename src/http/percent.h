// Percent-decoding shared by the path and the query/form helpers. Pure
// functions, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http {

// The value of hexadecimal digit `c` (either case), or -1 when it is none.
int HexDigitValue(char c);

// Replaces every "%XX" in `escaped` by the byte XX; with `plus_is_blank`
// (query components and form values) "+" becomes " " too. Returns nullopt
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view escaped, bool plus_is_blank);

}  // namespace vantrel::http
