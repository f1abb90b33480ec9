// Url: a parsed URL reference (RFC 3986 with the lenient rules that HTTP
// clients commonly apply), and the parser that makes it.
//
// A Url is a plain value: copy it freely; distinct objects may be used from
// different threads, one object is not synchronised. The parser and the free
// functions keep no state and are safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/quote.h"

namespace vantrel::upstream {

// The user information of an authority ("user:password@"), decoded.
struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;  // a ":" was present, even with an empty password
};

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the rest of "scheme:opaque" when no "/" follows ":"
  std::optional<UserInfo> user;  // present when the authority had an "@"
  // Host and optional port exactly as written between "//" (or "@") and the
  // path, percent-decoded: "127.0.0.1:9090", "[::1]:80", "example.org".
  // Hostname() and Port() split it.
  std::string host;
  std::string path;      // decoded, e.g. "/a b"
  std::string raw_path;  // the written form when it differs from the default
                         // encoding of `path` (e.g. "/a%2Fb"); else empty
  bool omit_host = false;    // "scheme:/path": no "//" was written
  bool force_query = false;  // a "?" with nothing after it was written
  std::string raw_query;     // still encoded, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // as raw_path, for the fragment

  // The host without port and without IPv6 brackets: "127.0.0.1", "::1".
  std::string_view Hostname() const;
  // The digits after the host's last ":", or empty when there are none.
  std::string_view Port() const;

  // The path in its encoded form: raw_path when it is a valid encoding of
  // path, otherwise path with the bytes that need it percent-encoded.
  std::string EscapedPath() const;
  // The fragment in its encoded form, chosen like EscapedPath.
  std::string EscapedFragment() const;
  // The origin-form request target: escaped path ("/" when empty), then "?"
  // and raw_query when there is a query.
  std::string RequestUri() const;
  // Appends RequestUri() to *out (no temporary when raw_path is empty).
  void AppendRequestUri(std::string* out) const;
  // The standard text form, e.g. "http://127.0.0.1:9090/api/v1/query?x=1".
  std::string String() const;
  // String() with any password replaced by "xxxxx"; for messages and logs.
  std::string Redacted() const;

  // Resolves `ref` against this URL as a base (RFC 3986 section 5.2), e.g.
  // a redirect's Location against the URL that was requested.
  Url ResolveReference(const Url& ref) const;

  // Replaces path by `decoded_path` and clears raw_path.
  void SetPath(std::string path_decoded);
};

// Parses `text` as a URL reference. Absolute URLs ("http://host:port/path")
// and relative references ("/path?q", "../x") are accepted; the caller checks
// scheme and host for what it needs. On failure returns nullopt and, when
// `error` is not null, sets it to: parse "<text>": <reason>, the text in
// double quotes with backslash escapes (QuoteString). Reasons:
//   invalid control character in URL   (bytes below 0x20, and 0x7F)
//   missing protocol scheme                      (the text starts with ":")
//   first path segment in URL cannot contain colon
//   invalid URL escape "%zz"
//   invalid character " " in host name
//   invalid port ":abc" after host
//   missing ']' in host
//   invalid userinfo
std::optional<Url> ParseUrl(std::string_view text, std::string* error);

// Quotes `s` for a message, as text::QuoteText does: backslash escapes for
// quotes, backslashes, control bytes, invalid UTF-8 and invisible code points.
inline std::string QuoteString(std::string_view s) { return text::QuoteText(s); }

// Percent-encodes `s` as a URL path: letters, digits, "-_.~" and
// "$&+,/:;=@" stay; every other byte becomes %XX (upper-case hex).
std::string EscapeUrlPath(std::string_view s);

}  // namespace vantrel::upstream
