#include "promql/number.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vantrel::promql {
namespace {

// Parses digits of `base` (all of `digits`, at least one) into a value no
// larger than INT64_MAX.
std::optional<std::int64_t> ParseInteger(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / base) {
      return std::nullopt;
    }
    v = v * base + d;
  }
  return static_cast<std::int64_t>(v);
}

// A locale-independent strtod for the rare values from_chars reports out of
// range, to tell an overflow from an underflow and to round subnormals.
double StrtodC(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::int64_t> n;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    n = ParseInteger(text.substr(2), 16);
    if (!n) return std::nullopt;  // hexadecimal has no fraction or exponent form here
    return static_cast<double>(*n);
  }
  if (text.size() > 1 && text[0] == '0') {
    n = ParseInteger(text.substr(1), 8);
  } else {
    n = ParseInteger(text, 10);
  }
  if (n) return static_cast<double>(*n);

  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = StrtodC(std::string(text));
    if (std::isinf(value)) return std::nullopt;
    return value;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Whole numbers below one million, the usual thresholds and factors, are
  // written as integers directly.
  if (value > -1e6 && value < 1e6 && value == static_cast<double>(static_cast<std::int64_t>(value)) &&
      !(value == 0 && std::signbit(value))) {
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out.append(buf, res.ptr - buf);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, res.ptr - buf);
}

}  // namespace vantrel::promql
