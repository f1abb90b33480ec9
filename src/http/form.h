// Query strings and request forms: parsing and encoding of
// "application/x-www-form-urlencoded" text, reading the fields of a
// "multipart/form-data" body, and assembling the form of a request.
//
// Free functions without state; safe to call from any thread. No Boost
// dependency, so the clients can use them without the server.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

// Bodies are buffered up to this size; a form-encoded body larger than it
// contributes nothing to the form values.
inline constexpr std::size_t kMaxFormBody = 10 << 20;

// Parameters from a query string or form body: name -> values in order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes one query component: %XX escapes, "+" as a blank. Returns nullopt
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> UnescapeQueryComponent(std::string_view text);

// Encodes one query component: A-Z a-z 0-9 "-" "_" "." "~" stay, a blank
// becomes "+", every other byte %XX with upper-case hex digits.
std::string EscapeQueryComponent(std::string_view text);

// Parses `query` and appends its parameters to `values`, in order: the text is
// split at "&"; empty pieces are skipped; pieces containing ";" are dropped;
// name and value are split at the first "=" (no "=" means an empty value);
// both are decoded by UnescapeQueryComponent and a piece whose name or value
// does not decode is dropped. Returns false when any piece was dropped.
bool AppendQuery(std::string_view query, Values& values);

// AppendQuery into a fresh map.
Values ParseQuery(std::string_view query);

// Encodes `values` as a query string: names in ascending byte order, each
// name's values in list order, "name=value" pairs joined by "&", both parts
// encoded by EscapeQueryComponent. A name without values yields nothing.
std::string EncodeQuery(const Values& values);

// The media type of a Content-Type style value: the text before any ";",
// without surrounding blanks, lower-cased. Empty when it is not a token or a
// "token/token" pair.
std::string MediaType(std::string_view header_value);

// The parameters after the media type of a Content-Type style value (names
// lower-cased, quoted values unquoted). Returns nullopt when a parameter is
// malformed or repeated; a lone trailing ";" is tolerated.
std::optional<std::map<std::string, std::string>> MediaTypeParams(
    std::string_view header_value);

// Appends the fields of a "multipart/form-data" `body` delimited by
// `boundary` to `values`: every part whose Content-Disposition is form-data
// with a name and no filename, its content as the value. Parts with a
// filename are skipped. Never fails: on a malformed or truncated body the
// complete fields read before the fault are kept and reading stops.
void AppendMultipartFields(std::string_view body, std::string_view boundary,
                           Values& values);

// The form of a request. For POST, PUT and PATCH with media type
// "application/x-www-form-urlencoded" (letter case and parameters ignored):
// the body's parameters first (none when `body_too_large`), then the URL's
// query. For "multipart/form-data" with a boundary: the URL's query first,
// then the body's fields. Otherwise only the URL's query.
Values ParseRequestForm(std::string_view method,
                        std::optional<std::string_view> content_type,
                        std::string_view raw_query, std::string_view body,
                        bool body_too_large);

}  // namespace vantrel::http
