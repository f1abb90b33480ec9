// Reason phrases of HTTP status codes.
//
// Free function over constant data; safe to call from any thread.
#pragma once

#include <string_view>

namespace vantrel::http {

// The standard reason phrase of `code` ("Moved Permanently" for 301, "Not
// Found" for 404), or the empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace vantrel::http
