// Quoting of arbitrary bytes for messages, so that a hostile or broken value
// can neither end the quoted text early nor hide or reorder what surrounds
// it. Pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::text {

// Returns text in double quotes with backslash escapes: \" \\ \a \b \f \n \r
// \t \v, \xNN for other control bytes and bytes that are not valid UTF-8,
// \uNNNN for invisible or format code points (C1 controls, odd blanks, bidi
// controls, byte-order mark); every other valid UTF-8 sequence is kept as is.
std::string QuoteText(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[i] (2 to 4 bytes) with
// its code point in *cp, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included). Requires
// i < text.size().
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, char32_t* cp);

}  // namespace vantrel::text
