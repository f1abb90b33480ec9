/*
 * Turns %XX escapes back into bytes, reading "+" as a blank on request.
 */
#include "http/percent.h"

namespace vantrel::http {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view escaped, bool plus_is_blank) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A "%" needs two more bytes, so "%4" at the end fails. Decoded bytes can take any value:
      // "a%2Fb" gives "a/b".
      if (i + 2 >= escaped.size()) return std::nullopt;
      const int hi = HexDigitValue(escaped[i + 1]);
      const int lo = HexDigitValue(escaped[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just consumed.
      i += 2;
    }
  }
  return out;
}

}  // namespace vantrel::http
