// String literals: reading the escapes of a quoted literal and writing a value
// back in double quotes. Pure functions, safe from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "promql/arena.h"

namespace vantrel::promql {

// Checks the escape sequence that starts at s[pos] == '\\' inside a literal
// opened with `quote` ('"' or '\''). On success returns the index just after
// the sequence; otherwise returns std::string_view::npos and sets *error.
// Accepted: \a \b \f \n \r \t \v \\ and the opening quote; \ooo (three octal
// digits, at most \377); \xhh; \uhhhh and \Uhhhhhhhh naming a Unicode scalar
// value (surrogates and values above U+10FFFF are refused).
std::size_t ScanEscape(std::string_view s, std::size_t pos, char quote, std::string* error);

// The value of a literal (`literal` includes its quotes) whose escapes were
// checked with ScanEscape. Backquoted literals have no escapes. The result
// views `literal` when nothing needed decoding, else a copy in `arena`.
// \x and octal escapes yield the raw byte; \u and \U yield UTF-8.
std::string_view UnquoteLiteral(std::string_view literal, Arena& arena);

// Appends `value` in double quotes: '"' and '\\' get a backslash; \a \b \f \n
// \r \t \v for those controls; other bytes below 0x20, DEL and every byte
// that is not part of valid UTF-8 as \xhh; characters that are not printable
// (printable: Unicode letters, marks, numbers, punctuation, symbols and the
// ASCII blank) as \uhhhh, or \Uhhhhhhhh above U+FFFF; the rest as is.
void AppendQuoted(std::string& out, std::string_view value);

// Decodes one UTF-8 sequence at s[pos] by the strict rules (no overlong
// forms, no surrogates, nothing above U+10FFFF). Returns the code point and
// sets *width; returns -1 with *width = 1 when the byte starts no valid
// sequence.
int DecodeUtf8(std::string_view s, std::size_t pos, int* width);

}  // namespace vantrel::promql
