// Reading a named cookie from the "Cookie" header lines of a request.
//
// Free functions without state; safe to call from any thread. No Boost
// dependency, so that it sits in the helper library beside the form parser.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::http {

// The value of the cookie `name` in `cookieLines` (the values of every
// "Cookie" header, in arrival order), or nullopt when there is none.
//
// Each line is split at ";" into pairs; blanks and tabs are trimmed from both
// ends of a pair; the pair is split at its first "=" into a name, trimmed of
// blanks, and a value (no "=" means an empty value). A pair is passed over
// when its name is not an HTTP token, or when its value, after one enclosing
// pair of double quotes is removed, holds a byte below 0x20 or above 0x7E, a
// double quote, a semicolon or a backslash. Blanks and commas inside a value
// are kept. The first remaining pair whose name equals `name` exactly (letter
// case included) gives the value.
std::optional<std::string> CookieValue(std::span<const std::string_view> cookieLines,
                                       std::string_view name);

// The same for a request-like object: any type with
// HeaderValues(std::string_view) returning the values in arrival order
// (http::Request), looked up under "Cookie".
template <class R>
  requires requires(const R& r) {
    { r.HeaderValues(std::string_view()) };
  }
std::optional<std::string> CookieValue(const R& request, std::string_view name) {
  const auto lines = request.HeaderValues("Cookie");
  return CookieValue(std::span<const std::string_view>(lines), name);
}

}  // namespace vantrel::http
