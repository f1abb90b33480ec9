/*
 * Finds a cookie by name by scanning each Cookie header line pair by pair, checking the pair's
 * name and value bytes, and returning the value of the first valid pair whose name matches
 * exactly.
 */
#include "http/cookie.h"

#include "http/token.h"

namespace vantrel::http {
namespace {

// Strips the given bytes from both ends; a view made only of those bytes becomes empty.
std::string_view Trim(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::optional<std::string> CookieValue(std::span<const std::string_view> cookieLines,
                                       std::string_view name) {
  for (std::string_view line : cookieLines) {
    while (true) {
      const std::size_t semicolon = line.find(';');
      std::string_view pair = Trim(line.substr(0, semicolon), " \t");
      // Consumes the pair and its ";"; after the last pair the inner loop ends through the check
      // at its bottom.
      line = semicolon == std::string_view::npos ? std::string_view()
                                                 : line.substr(semicolon + 1);

      const std::size_t equals = pair.find('=');
      const std::string_view pairName = Trim(pair.substr(0, equals), " ");
      std::string_view value = equals == std::string_view::npos
                                   ? std::string_view()
                                   : pair.substr(equals + 1);
      if (IsToken(pairName)) {
        // Only one enclosing pair of quotes is removed, and only when both are present: "abc" in
        // quotes gives abc, while a lone quote stays and then fails the byte check.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        bool valid = true;
        for (char c : value) {
          if (!IsCookieValueByte(static_cast<unsigned char>(c))) {
            valid = false;
            break;
          }
        }
        // An invalid pair with the wanted name is passed over, so a later valid pair with the same
        // name can still match.
        if (valid && pairName == name) return std::string(value);
      }
      if (semicolon == std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::http
