/*
 * Converts between duration tokens and milliseconds through one unit table ordered from largest to
 * smallest. Parsing looks the whole suffix up in it; printing takes the first entry that divides
 * the value.
 */
#include "promql/duration.h"

#include <charconv>

namespace vantrel::promql {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::int64_t kYear = 365 * kDay;
// The longest duration that still fits in signed 64-bit nanoseconds.
constexpr std::int64_t kMaxMillis = INT64_MAX / 1000000;

struct Unit {
  std::string_view name;
  std::int64_t ms;
};
// AppendDuration depends on this order and on "ms" sitting at index 6.
constexpr Unit kUnits[] = {{"y", kYear}, {"w", kWeek}, {"d", kDay}, {"h", kHour},
                           {"m", kMinute}, {"s", kSecond}, {"ms", 1}};

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view unit_text = text.substr(digits);
  std::int64_t unit = 0;
  for (const Unit& u : kUnits) {
    // The whole suffix must equal a unit name, so "5mm" or "1h30m" find no unit.
    if (u.name == unit_text) unit = u.ms;
  }
  if (unit == 0) return std::nullopt;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    count = count * 10 + (text[i] - '0');
    // Checking after each digit stops a long digit run from overflowing count.
    if (count > kMaxMillis) return std::nullopt;
  }
  // Dividing the limit keeps this test from overflowing: 292y is accepted, while 293y exceeds
  // kMaxMillis / kYear, which is 292.
  if (count == 0 || count > kMaxMillis / unit) return std::nullopt;
  return count * unit;
}

void AppendDuration(std::string& out, std::int64_t ms) {
  const Unit* unit = &kUnits[6];
  for (const Unit& u : kUnits) {
    // For 90000, a minute (60000) does not divide it but a second does, so it prints "90s".
    if (ms % u.ms == 0) {
      unit = &u;
      break;
    }
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, ms / unit->ms);
  out.append(buf, res.ptr - buf);
  out.append(unit->name);
}

}  // namespace vantrel::promql
