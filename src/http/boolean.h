// Reading a request parameter as a boolean switch.
//
// Pure function; safe to call from any thread.
#pragma once

#include <string_view>

namespace vantrel::http {

// Whether `text` reads as true: exactly one of "1", "t", "T", "true", "TRUE"
// and "True". Every other text reads as false, among them the empty text,
// "yes", "on" and texts with blanks around them; there is no error.
bool ParseBoolTrue(std::string_view text);

}  // namespace vantrel::http
