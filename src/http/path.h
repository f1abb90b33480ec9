// URL path helpers: lexical cleaning, joining, percent-decoding and encoding.
//
// Free functions without state; safe to call from any thread. No Boost
// dependency, so the clients can use them without the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http {

// Returns the shortest path equivalent to `path` by lexical processing alone:
// runs of "/" collapse to one, "." elements vanish, ".." removes the element
// before it (and is dropped at the root), and the result begins with "/".
// A trailing "/" is removed, except for the root "/" itself. An empty input
// gives "/". Example: "api//v1/./x/../query/" -> "/api/v1/query".
std::string CleanPath(std::string_view path);

// Lexical cleaning that keeps a relative path relative: like CleanPath, but no
// leading "/" is added, ".." elements that cannot be resolved stay at the front
// of a relative path, and an empty result is ".".
std::string CleanRelativePath(std::string_view path);

// Joins `base` and `path` with one "/" and cleans the result as
// CleanRelativePath does (so no trailing "/"). An empty part is left out; when
// both are empty the result is empty. Example: ("/prom/", "/api/v1/query") ->
// "/prom/api/v1/query"; ("", "/api/v1/query") -> "/api/v1/query".
std::string JoinPath(std::string_view base, std::string_view path);

// Decodes the %XX escapes of a URL path; "+" stays "+". Returns nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> UnescapePath(std::string_view escaped);

// Encodes a decoded path for use in a URL: letters, digits, "-", "_", ".",
// "~", and "$&+,/:;=@" stay; every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

}  // namespace vantrel::http
