// Small text helpers of the command line: quoting for messages, word
// wrapping for help output, the number reader of the integer flags, the
// application name and the output width. All functions are pure (apart from
// TerminalColumns, which asks the kernel) and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/quote.h"

namespace vantrel::cli {

// Quoting for messages (see text/quote.h).
using text::QuoteText;

// The first character of text: its first UTF-8 sequence, or U+FFFD when text
// starts with a byte that begins no valid sequence; empty for empty text.
std::string FirstCharacter(std::string_view text);

// Splits text at runs of blanks (space, tab, line ends) and fills lines
// greedily so that no line is longer than width bytes. A word longer than
// width stands alone on its own line. A width below 1 is treated as 1, which
// puts every word on a line of its own. Always returns at least one line (an
// empty one for a text without words).
std::vector<std::string> WrapWords(std::string_view text, int width);

// Reads text as a decimal floating-point number (optional sign, digits,
// optional fraction, optional exponent; at least one digit before the
// exponent) and stores it truncated toward zero in *out. Hexadecimal
// notation, infinity, not-a-number and blanks are refused. Returns nullopt on
// success, otherwise the message
//   parse-float: parsing "<text>": invalid syntax      (no number)
//   parse-float: parsing "<text>": value out of range  (beyond a 64-bit float,
//                                                      or truncation beyond int64)
// and leaves *out unchanged.
std::optional<std::string> ParseTruncatedInteger(std::string_view text, int64_t* out);

// The last element of a path: trailing slashes are ignored and the text after
// the last remaining slash is taken. Returns nullopt when nothing is left (an
// empty path or one made only of slashes).
std::optional<std::string> LastPathElement(std::string_view path);

// Reads the value of COLUMNS: a non-empty run of decimal digits, saturating
// at INT32_MAX. Anything else (sign, blanks, letters) is not a width.
std::optional<int> ParseColumns(std::string_view text);

// The column count of the terminal open on fd, or nullopt when fd is no
// terminal or reports zero columns.
std::optional<int> TerminalColumns(int fd);

// The system's reason for errno value err, with a lower-case first letter so
// that it reads well after a colon ("no such file or directory").
std::string SystemReason(int err);

}  // namespace vantrel::cli
