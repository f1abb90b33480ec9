// HTTP token characters (the "tchar" set): what a method or a header field
// name may be made of. Shared by the server and both clients so that what
// one side accepts the other sends.
#pragma once

#include <string_view>

namespace vantrel::http {

// Whether `c` may appear in an HTTP token: a visible ASCII character other
// than the separators ( ) < > @ , ; : \ " / [ ] ? = { }.
constexpr bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// Whether `s` is a non-empty HTTP token.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace vantrel::http
