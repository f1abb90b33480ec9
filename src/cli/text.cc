/*
 * Implements the command line's text helpers: the word wrapper used by the help output, the strict
 * number reader behind the integer flags, the COLUMNS parser, the terminal width query and message
 * helpers. The number reader works in two passes. IsDecimalNumber first checks the exact accepted
 * grammar, and only then does strtod_l convert the text under a cached C locale, so the conversion
 * never sees forms that the grammar refuses.
 */
#include "cli/text.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cctype>
#include <climits>
#include <cmath>

#include "text/quote.h"

namespace vantrel::cli {
namespace {

// A fixed ASCII set, so that splitting does not depend on the process locale the way isspace
// would.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether text is a decimal floating-point literal as the integer flags
// accept it.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // mantissa counts the digits on both sides of the point, so "." and "-" fail while ".5" and "5."
  // pass.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be consumed, which rejects anything trailing: "0x10" stops after the 0,
  // and "1\n" stops at the line end.
  return i == text.size();
}

// The "C" locale, so that the decimal point is "." whatever the process
// locale is.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string FirstCharacter(std::string_view text) {
  if (text.empty()) return "";
  if (static_cast<unsigned char>(text[0]) < 0x80) return std::string(1, text[0]);
  char32_t cp = 0;
  const size_t len = text::Utf8SequenceAt(text, 0, &cp);
  if (len == 0) return "\xef\xbf\xbd";
  return std::string(text.substr(0, len));
}

std::vector<std::string> WrapWords(std::string_view text, int width) {
  const size_t limit = width < 1 ? 1 : static_cast<size_t>(width);
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Reached only when the rest of the text was blanks, so trailing blanks never add an empty
    // word.
    if (i == start) break;
    const std::string_view word = text.substr(start, i - start);
    // The first word of a line is taken whatever its length, which is why an overlong word stands
    // alone and the loop always moves forward.
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= limit) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  // Text without words still gives one empty line; UsageText reads lines[0] of every wrapped help
  // text and relies on this.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::optional<std::string> ParseTruncatedInteger(std::string_view text, int64_t* out) {
  const auto failure = [&](std::string_view reason) {
    return "parse-float: parsing " + QuoteText(text) + ": " + std::string(reason);
  };
  if (!IsDecimalNumber(text)) return failure("invalid syntax");
  // strtod_l needs a terminated string, which a string_view does not guarantee.
  const std::string copy(text);
  const double value = strtod_l(copy.c_str(), nullptr, CLocale());
  // Since the grammar already excludes a literal infinity, an infinite result can only mean
  // overflow, as with "1e400".
  if (std::isinf(value)) return failure("value out of range");
  const double truncated = std::trunc(value);
  // -2^63 and 2^63 are exact doubles; int64 holds [-2^63, 2^63).
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
    return failure("value out of range");
  }
  *out = static_cast<int64_t>(truncated);
  return std::nullopt;
}

std::optional<std::string> LastPathElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::optional<int> ParseColumns(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // Clamping after each digit keeps value at most INT32_MAX*10+9 before the next check, so the
    // int64 never overflows however long the input is.
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int>(value);
}

std::optional<int> TerminalColumns(int fd) {
  struct winsize size {};
  // The call fails for a descriptor that is no terminal, and a reported column count of zero is
  // also treated as no answer.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

std::string SystemReason(int err) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not be buffer.
  std::string reason = strerror_r(err, buffer, sizeof buffer);
  // The first letter is lower-cased only when the second letter is not also a capital, so a
  // message that opens with an abbreviation keeps it.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace vantrel::cli
