/*
 * Cleans paths lexically and converts them to and from percent-escaped form. CleanPath,
 * CleanRelativePath and JoinPath all run the same element scan in CleanImpl and differ only in
 * whether the result is rooted. UnescapePath uses the shared PercentDecode without the
 * plus-as-blank rule.
 */
#include "http/path.h"

#include "http/percent.h"

namespace vantrel::http {
namespace {

// One pass over the elements of `path`, writing the cleaned form to `out`.
// `rooted` paths start with "/" and never climb above it.
std::string CleanImpl(std::string_view path, bool rooted) {
  std::string out;
  out.reserve(path.size() + 1);
  const std::size_t n = path.size();
  // `r` is the read position in `path`; `out` is built like a stack of elements, appended to and
  // cut back.
  std::size_t r = 0;
  // out[0, dotdot) may not be removed by "..": the root or leading ".."s.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    dotdot = 1;
    // The input's own leading slash is consumed, so the first element gets no extra separator.
    if (!path.empty() && path[0] == '/') r = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element and its leading slash but never cuts into out[0, dotdot).
      // Example: "/a/b/.." backs up from "/a/b" to "/a", and "/a/.." backs up to "/".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first; in a rooted path the root slash
      // serves for the first.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  // Only a relative path can end up empty, as with "a/..".
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) { return CleanImpl(path, true); }

std::string CleanRelativePath(std::string_view path) {
  if (path.empty()) return ".";
  // Whether the result is rooted follows the input's first byte.
  return CleanImpl(path, path[0] == '/');
}

std::string JoinPath(std::string_view base, std::string_view path) {
  // Both parts empty give the empty text, not ".".
  if (base.empty() && path.empty()) return "";
  if (base.empty()) return CleanRelativePath(path);
  if (path.empty()) return CleanRelativePath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + path.size());
  joined.append(base).push_back('/');
  joined.append(path);
  return CleanRelativePath(joined);
}

std::optional<std::string> UnescapePath(std::string_view escaped) {
  return PercentDecode(escaped, /*plus_is_blank=*/false);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/':
      case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vantrel::http
