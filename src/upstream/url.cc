#include "upstream/url.h"

#include <cstdint>

namespace vantrel::upstream {
namespace {

// Which component a byte is escaped or unescaped for; the rules differ.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Whether byte `c` must be percent-encoded in a component of kind `mode`.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';':
    case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

void AppendEscaped(std::string_view s, Mode mode, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out->push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(s, mode, &out);
  return out;
}

// Decodes the %XX escapes of `s` under the rules of `mode`. On failure
// returns nullopt with the reason in *reason.
std::optional<std::string> Unescape(std::string_view s, Mode mode, std::string* reason) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        *reason = "invalid URL escape " + QuoteString(s.substr(i, 3));
        return std::nullopt;
      }
      const std::string_view escape = s.substr(i, 3);
      // In a host, escapes are for non-ASCII bytes only, except "%25" which
      // introduces the zone of a scoped IPv6 literal.
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && escape != "%25") {
        *reason = "invalid URL escape " + QuoteString(escape);
        return std::nullopt;
      }
      const auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      if (mode == Mode::kZone && escape != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
        *reason = "invalid URL escape " + QuoteString(escape);
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        *reason = "invalid character " + QuoteString(s.substr(i, 1)) + " in host name";
        return std::nullopt;
      }
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// Whether `s` is an acceptable written (encoded) form for a component.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@': case '[':
      case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits the scheme off `raw`. A text that does not start with a valid
// scheme followed by ":" has no scheme, and all of it is the rest.
bool GetScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest,
               std::string* reason) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *reason = "missing protocol scheme";
        return false;
      }
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  *scheme = {};
  *rest = raw;
  return true;
}

std::optional<std::string> ParseHost(std::string_view host, std::string* reason) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return std::nullopt;
    }
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      *reason = "invalid port " + QuoteString(colon_port) + " after host";
      return std::nullopt;
    }
    // A scoped literal "[fe80::1%25en0]": the zone has laxer rules.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost, reason);
      if (!h1) return std::nullopt;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone, reason);
      if (!h2) return std::nullopt;
      auto h3 = Unescape(host.substr(close), Mode::kHost, reason);
      if (!h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      *reason = "invalid port " + QuoteString(colon_port) + " after host";
      return std::nullopt;
    }
  }
  return Unescape(host, Mode::kHost, reason);
}

bool ParseAuthority(std::string_view authority, Url* url, std::string* reason) {
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1),
                        reason);
  if (!host) return false;
  url->host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    *reason = "invalid userinfo";
    return false;
  }
  UserInfo user;
  const std::size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, reason);
  if (!name) return false;
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, reason);
    if (!password) return false;
    user.password = std::move(*password);
    user.has_password = true;
  }
  url->user = std::move(user);
  return true;
}

bool SetEscapedPath(Url* url, std::string_view written, std::string* reason) {
  auto path = Unescape(written, Mode::kPath, reason);
  if (!path) return false;
  url->path = std::move(*path);
  if (Escape(url->path, Mode::kPath) == written) {
    url->raw_path.clear();
  } else {
    url->raw_path = std::string(written);
  }
  return true;
}

bool SetFragment(Url* url, std::string_view written, std::string* reason) {
  auto fragment = Unescape(written, Mode::kFragment, reason);
  if (!fragment) return false;
  url->fragment = std::move(*fragment);
  if (Escape(url->fragment, Mode::kFragment) == written) {
    url->raw_fragment.clear();
  } else {
    url->raw_fragment = std::string(written);
  }
  return true;
}

// Parses `raw` (without fragment) into `url`; false with the reason.
bool ParseWithoutFragment(std::string_view raw, Url* url, std::string* reason) {
  if (ContainsControlByte(raw)) {
    *reason = "invalid control character in URL";
    return false;
  }
  if (raw == "*") {
    url->path = "*";
    return true;
  }
  std::string_view scheme, rest;
  if (!GetScheme(raw, &scheme, &rest, reason)) return false;
  url->scheme.assign(scheme);
  for (char& c : url->scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url->force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url->raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url->scheme.empty()) {
      url->opaque.assign(rest);
      return true;
    }
    // "a:b/c" would read back as a scheme; refuse it as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      *reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  const bool double_slash = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  const bool triple_slash = double_slash && rest.size() >= 3 && rest[2] == '/';
  if ((!url->scheme.empty() || !triple_slash) && double_slash) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ParseAuthority(authority, url, reason)) return false;
  } else if (!url->scheme.empty() && !rest.empty() && rest[0] == '/') {
    url->omit_host = true;
  }
  return SetEscapedPath(url, rest, reason);
}

// Removes "." and ".." segments from the merged path of a reference
// resolution; the result starts with "/" unless it is empty, and keeps a
// trailing "/" when the last segment was "." or "..".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const std::size_t slash = base.rfind('/');
    full.assign(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full.append(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const std::size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst.append(str, 0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string EscapeUrlPath(std::string_view s) { return Escape(s, Mode::kPath); }

std::optional<Url> ParseUrl(std::string_view text, std::string* error) {
  std::string reason;
  Url url;
  const std::size_t hash = text.find('#');
  const std::string_view without_fragment = text.substr(0, hash);
  if (!ParseWithoutFragment(without_fragment, &url, &reason)) {
    if (error) *error = "parse " + QuoteString(without_fragment) + ": " + reason;
    return std::nullopt;
  }
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  const std::string_view fragment = text.substr(hash + 1);
  if (ContainsControlByte(fragment)) {
    if (error) *error = "parse " + QuoteString(text) + ": invalid control character in URL";
    return std::nullopt;
  }
  if (!SetFragment(&url, fragment, &reason)) {
    if (error) *error = "parse " + QuoteString(text) + ": " + reason;
    return std::nullopt;
  }
  return url;
}

std::string_view Url::Hostname() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string_view Url::Port() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return h.substr(colon + 1);
  }
  return {};
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    std::string reason;
    auto decoded = Unescape(raw_path, Mode::kPath, &reason);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    std::string reason;
    auto decoded = Unescape(raw_fragment, Mode::kFragment, &reason);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::RequestUri() const {
  std::string out;
  AppendRequestUri(&out);
  return out;
}

void Url::AppendRequestUri(std::string* out) const {
  if (!opaque.empty()) {
    if (opaque.size() >= 2 && opaque[0] == '/' && opaque[1] == '/') {
      out->append(scheme).push_back(':');
    }
    out->append(opaque);
  } else if (path.empty() && raw_path.empty()) {
    out->push_back('/');
  } else if (raw_path.empty() && path != "*") {
    AppendEscaped(path, Mode::kPath, out);
  } else {
    out->append(EscapedPath());
  }
  if (force_query || !raw_query.empty()) {
    out->push_back('?');
    out->append(raw_query);
  }
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme);
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out.append("//");
        if (user) {
          out.append(Escape(user->username, Mode::kUserPassword));
          if (user->has_password) {
            out.push_back(':');
            out.append(Escape(user->password, Mode::kUserPassword));
          }
          out.push_back('@');
        }
        if (!host.empty()) out.append(Escape(host, Mode::kHost));
      }
    }
    const std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // "a:b" as a relative path would read back as a scheme.
      const std::string_view segment =
          std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out.append("./");
    }
    out.append(escaped_path);
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out.append(EscapedFragment());
  }
  return out;
}

std::string Url::Redacted() const {
  if (!user || !user->has_password) return String();
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

void Url::SetPath(std::string path_decoded) {
  path = std::move(path_decoded);
  raw_path.clear();
}

Url Url::ResolveReference(const Url& ref) const {
  Url url = ref;
  std::string reason;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute reference or a network-path reference ("//host/x"): only
    // its own dot segments are resolved.
    SetEscapedPath(&url, ResolvePath(ref.EscapedPath(), ""), &reason);
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  url.host = host;
  url.user = user;
  SetEscapedPath(&url, ResolvePath(EscapedPath(), ref.EscapedPath()), &reason);
  return url;
}

}  // namespace vantrel::upstream
