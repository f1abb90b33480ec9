/*
 * Maps a request's method and decoded path to a registered handler and, when none matches, writes
 * the router's own reply: a redirect to a near-miss route, an OPTIONS or 405 answer with an Allow
 * list, or a 404. Route tries the exact method and path first, then RedirectTarget for a
 * trailing-slash or cleaned, case-folded match, then Allowed for the path's other methods.
 * Case-insensitive comparison walks both strings rune by rune through NextRune and the small case
 * tables. Serve awaits the handler only when Route returned one, so the response holds either the
 * handler's reply or the router's.
 */
#include "http/router.h"

#include <boost/asio/awaitable.hpp>

#include "http/path.h"
#include "http/status.h"

namespace vantrel::http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Decodes the UTF-8 sequence at text[*i] and advances *i. A byte that does not
// start a valid sequence decodes to a value no valid rune has, so it matches
// only the same byte.
long NextRune(std::string_view text, std::size_t* i) {
  auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  unsigned char b0 = byte(*i);
  auto invalid = [&] {
    ++*i;
    // -1 - b0 lies in -1..-256, so each invalid byte decodes to its own negative value, equal to
    // no valid rune and no other invalid byte; only that one byte is consumed.
    return -1L - b0;
  };
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  // The lead byte starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80; cont
  // also checks bounds, so a sequence cut off at the end decodes as invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(*i + 1)) {
    long r = ((b0 & 0x1FL) << 6) | (byte(*i + 1) & 0x3F);
    *i += 2;
    return r;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(*i + 1) && cont(*i + 2)) {
    long r = ((b0 & 0x0FL) << 12) | ((byte(*i + 1) & 0x3FL) << 6) |
             (byte(*i + 2) & 0x3F);
    // Rejects overlong forms and UTF-16 surrogates: E0 80 80 gives 0, below 0x800, so only the E0
    // byte is consumed, as an invalid rune.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return invalid();
    *i += 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(*i + 1) && cont(*i + 2) &&
      cont(*i + 3)) {
    long r = ((b0 & 0x07L) << 18) | ((byte(*i + 1) & 0x3FL) << 12) |
             ((byte(*i + 2) & 0x3FL) << 6) | (byte(*i + 3) & 0x3F);
    // F4 90 80 80 gives 0x110000, above the Unicode range, and is rejected the same way.
    if (r < 0x10000 || r > 0x10FFFF) return invalid();
    *i += 4;
    return r;
  }
  return invalid();
}

// Only ASCII capitals and the two non-ASCII letters whose lower case is ASCII are mapped, so no
// full Unicode table is needed.
long ToLowerRune(long r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x130) return 'i';     // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (r == 0x212A) return 'k';    // KELVIN SIGN
  return r;
}

long ToUpperRune(long r) {
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  if (r == 0x131) return 'I';     // LATIN SMALL LETTER DOTLESS I
  if (r == 0x17F) return 'S';     // LATIN SMALL LETTER LONG S
  return r;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Header values must stay ASCII; bytes above 0x7F are sent as %xx.
std::string HexEscapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void TextReply(Response& response, int status, std::string_view body) {
  response.status = status;
  response.SetHeader("Content-Type", kTextPlain);
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body.assign(body);
}

}  // namespace

bool EqualsIgnoringCase(std::string_view text, std::string_view route) {
  std::size_t i = 0, j = 0;
  while (i < text.size() && j < route.size()) {
    long a = NextRune(text, &i);
    long b = NextRune(route, &j);
    // Only the text's rune is case-mapped; the route's rune is compared as stored. Text "aBc"
    // matches route "AbC" through ToUpperRune('a') and ToLowerRune('B'), and a Kelvin sign in the
    // text matches a route's 'k', but not the reverse.
    if (a != b && ToLowerRune(a) != b && ToUpperRune(a) != b) return false;
  }
  // Both strings must be used up, so "/ab" never matches "/abc".
  return i == text.size() && j == route.size();
}

void Router::Add(std::string_view method, std::string_view path,
                 Handler handler) {
  auto it = routes_.find(method);
  // Creates the method's table on first use; insert_or_assign lets a repeated path replace the
  // earlier handler.
  if (it == routes_.end()) it = routes_.emplace(method, PathTable()).first;
  it->second.insert_or_assign(std::string(path), std::move(handler));
}

std::string Router::Allowed(std::string_view path,
                            std::string_view method) const {
  std::string allow;
  auto add = [&](const std::string& name, const PathTable& table) {
    // The request's own method and OPTIONS are skipped here; OPTIONS is appended once at the end.
    if (name == method || name == "OPTIONS") return;
    if (table.find(path) == table.end()) return;
    if (!allow.empty()) allow += ", ";
    allow += name;
  };
  // GET and POST lead in a fixed order; the rest follow in byte order.
  for (std::string_view first : {"GET", "POST"}) {
    if (auto it = routes_.find(first); it != routes_.end()) {
      add(it->first, it->second);
    }
  }
  // routes_ is ordered by bytes, so with GET, DELETE and PUT routes for /a, a POST to /a gets
  // "GET, DELETE, PUT, OPTIONS".
  for (const auto& [name, table] : routes_) {
    if (name != "GET" && name != "POST") add(name, table);
  }
  if (!allow.empty()) allow += ", OPTIONS";
  return allow;
}

const std::string* Router::RedirectTarget(const PathTable& table,
                                          std::string_view path) const {
  // Trailing slash: the same path with one "/" removed or added.
  if (path.size() > 1 && path.back() == '/') {
    if (auto it = table.find(path.substr(0, path.size() - 1));
        it != table.end()) {
      // Returns the map's own key, which stays valid while the table is not modified.
      return &it->first;
    }
  } else {
    std::string with_slash(path);
    with_slash.push_back('/');
    if (auto it = table.find(with_slash); it != table.end()) return &it->first;
  }
  // Fixed path: the cleaned path, letter case ignored, with or without a
  // trailing slash. An exact-case route wins over other spellings.
  std::string cleaned = CleanPath(path);
  // Left empty for the root so that "//" is never tried; the loop skips an empty candidate.
  std::string toggled = cleaned == "/" ? std::string() : cleaned + "/";
  for (const std::string* candidate : {&cleaned, &toggled}) {
    if (candidate->empty()) continue;
    if (auto it = table.find(*candidate); it != table.end()) {
      return &it->first;
    }
    // A linear scan in byte order of the route paths, so among several case variants the first in
    // map order wins.
    for (const auto& [route, handler] : table) {
      if (EqualsIgnoringCase(*candidate, route)) return &route;
    }
  }
  return nullptr;
}

const Handler* Router::Route(const Request& request,
                             Response& response) const {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  auto by_method = routes_.find(method);
  if (by_method != routes_.end()) {
    const PathTable& table = by_method->second;
    if (auto it = table.find(path); it != table.end()) return &it->second;

    // CONNECT requests and the root path are never redirected.
    if (method != "CONNECT" && path != "/") {
      if (const std::string* target = RedirectTarget(table, path)) {
        // GET gets 301; other methods get 307, which keeps the method and body on the retry.
        const int status = method == "GET" ? 301 : 307;
        std::string location = EscapePath(*target);
        // A bare "?" is kept, so a request for "/a/?" gets a Location that still ends in "?".
        if (request.query_marked || !request.raw_query.empty()) {
          location.push_back('?');
          location += request.raw_query;
        }
        response.status = status;
        // Non-ASCII bytes in the Location header become %xx; the HTML body instead escapes the
        // location for markup.
        response.SetHeader("Location", HexEscapeNonAscii(location));
        if (method == "GET") {
          response.SetHeader("Content-Type", "text/html; charset=utf-8");
          response.body = "<a href=\"" + HtmlEscape(location) + "\">";
          response.body += StatusText(status);
          response.body += "</a>.\n\n";
        }
        return nullptr;
      }
    }
  }

  // Reached when the method has no routes at all, or when neither an exact route nor a redirect
  // target exists.
  std::string allow = Allowed(path, method);
  if (method == "OPTIONS") {
    // OPTIONS on a path that no other method routes falls through to the 404 below.
    if (!allow.empty()) {
      response.status = 200;
      response.SetHeader("Allow", allow);
      response.body.clear();
      return nullptr;
    }
  } else if (!allow.empty()) {
    response.SetHeader("Allow", allow);
    TextReply(response, 405, "Method Not Allowed\n");
    return nullptr;
  }
  TextReply(response, 404, "404 page not found\n");
  return nullptr;
}

HandlerResult Router::Serve(Request& request, Response& response) const {
  if (const Handler* handler = Route(request, response)) {
    // With no handler, the router's reply already fills response and nothing is awaited.
    co_await (*handler)(request, response);
  }
}

}  // namespace vantrel::http
