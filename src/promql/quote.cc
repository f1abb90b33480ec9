/*
 * Reads and writes the escape sequences of PromQL string literals. ScanEscape validates one escape
 * while a literal is scanned. UnquoteLiteral later decodes a literal on the assumption that each
 * of its escapes passed that check, so it does no bounds or digit checks of its own. AppendQuoted
 * goes the other way: DecodeUtf8 and an ICU category test decide whether each character is copied
 * or escaped. Every escape it writes is one that ScanEscape accepts and that UnquoteLiteral turns
 * back into the same bytes.
 */
#include "promql/quote.h"

#include <unicode/uchar.h>

namespace vantrel::promql {
namespace {

// Returns -1 for a non-hex character; ScanEscape also uses it for octal by refusing results of 8
// or more.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";

// Encodes cp as 1 to 4 UTF-8 bytes at out and returns the position after them; U+00E9 gives 0xC3
// 0xA9. There is no range check, so callers pass values ScanEscape accepted.
char* WriteUtf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Writes digits hex digits of v, most significant first, in lower case; v = 0x7F with 2 digits
// gives \x7f.
void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The ASCII space is special-cased because its category, space separator, is outside the mask;
// other separators such as U+00A0 count as not printable and get escaped.
bool IsPrintable(std::uint32_t cp) {
  if (cp == ' ') return true;
  constexpr std::uint32_t kPrintableMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_MASK(u_charType(static_cast<UChar32>(cp))) & kPrintableMask) != 0;
}

}  // namespace

std::size_t ScanEscape(std::string_view s, std::size_t pos, char quote, std::string* error) {
  std::size_t i = pos + 1;
  if (i >= s.size()) {
    *error = "escape sequence not terminated";
    return std::string_view::npos;
  }
  char c = s[i++];
  int digits = 0, base = 16;
  std::uint32_t max = 0x10FFFF;
  switch (c) {
    case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
      return i;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      // Octal has no prefix letter: stepping back lets the digit loop read the first digit too,
      // three in all, as in \101.
      --i;
      digits = 3, base = 8, max = 255;
      break;
    case 'x': digits = 2, max = 255; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default:
      // Only the literal's own quote may be escaped, so \' inside a double-quoted literal is
      // refused as unknown.
      if (c == quote) return i;
      *error = "unknown escape sequence";
      return std::string_view::npos;
  }
  std::uint32_t v = 0;
  for (int k = 0; k < digits; ++k, ++i) {
    if (i >= s.size()) {
      *error = "escape sequence not terminated";
      return std::string_view::npos;
    }
    int d = HexValue(s[i]);
    // HexValue accepts a-f, so the base test is what refuses 8, 9 and letters in octal escapes.
    if (d < 0 || d >= base) {
      *error = "illegal character in escape sequence";
      return std::string_view::npos;
    }
    // Eight hex digits fit in 32 bits, so v cannot overflow.
    v = v * base + d;
  }
  if (v > max || (v >= 0xD800 && v < 0xE000)) {
    *error = "escape sequence is an invalid Unicode code point";
    return std::string_view::npos;
  }
  return i;
}

std::string_view UnquoteLiteral(std::string_view literal, Arena& arena) {
  // literal must hold at least its two quotes.
  std::string_view body = literal.substr(1, literal.size() - 2);
  // A backquoted literal, or one with no backslash, is returned as a view into literal itself with
  // no copy.
  if (literal.front() == '`' || body.find('\\') == std::string_view::npos) return body;
  // Every escape is at least as long as what it stands for, so the body's
  // length bounds the value's.
  char* const start = arena.AllocateArray<char>(body.size());
  char* out = start;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c != '\\') {
      *out++ = c;
      ++i;
      continue;
    }
    // body[i + 1] exists because ScanEscape refused escapes cut off by the end.
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a': *out++ = '\a'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'v': *out++ = '\v'; break;
      case 'x': {
        *out++ = static_cast<char>(HexValue(body[i]) * 16 + HexValue(body[i + 1]));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = v * 16 + HexValue(body[i + k]);
        i += n;
        out = WriteUtf8(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // e is the first of three octal digits, and body[i] and body[i + 1] are the others: \101
          // gives 1*64 + 0*8 + 1 = 65.
          int v = (e - '0') * 64 + (body[i] - '0') * 8 + (body[i + 1] - '0');
          *out++ = static_cast<char>(v);
          i += 2;
        } else {
          *out++ = e;  // \\ or the quote
        }
    }
  }
  // The view points into the arena; any unused tail of the allocation stays unused.
  return {start, static_cast<std::size_t>(out - start)};
}

int DecodeUtf8(std::string_view s, std::size_t pos, int* width) {
  *width = 1;
  // Reading past the end yields -1, which fails every range test, so a truncated sequence is
  // rejected like a malformed one.
  auto byte = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  int b0 = byte(pos);
  if (b0 < 0x80) return b0;
  int need;
  int lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the reject branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    // The narrowed second-byte bounds exclude overlong forms (0xE0, 0xF0), surrogates (0xED) and
    // values above U+10FFFF (0xF4). Only the second byte is narrowed, so lo and hi reset after it.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    int b = byte(pos + k);
    if (b < lo || b > hi) return -1;
    lo = 0x80, hi = 0xBF;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *width = need + 1;
  return static_cast<int>(cp);
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    // Runs of printable ASCII that need no escape are copied at once.
    std::size_t run = i;
    // A run stops at controls, DEL, bytes from 0x80 up, the double quote and the backslash, which
    // are handled one at a time below.
    while (run < value.size()) {
      unsigned char r = static_cast<unsigned char>(value[run]);
      if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(value.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // What reaches here is a control byte below 0x20 without a short escape, or DEL; 0x01
        // becomes \x01.
        default: AppendHexEscape(out, 'x', c, 2);
      }
      continue;
    }
    int width;
    int cp = DecodeUtf8(value, i, &width);
    // An invalid byte is escaped alone; width is 1, so the next byte is tried as a fresh start.
    if (cp < 0) {
      AppendHexEscape(out, 'x', c, 2);
    } else if (IsPrintable(static_cast<std::uint32_t>(cp))) {
      out.append(value.data() + i, width);
    } else if (cp < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<std::uint32_t>(cp), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<std::uint32_t>(cp), 8);
    }
    i += width;
  }
  out.push_back('"');
}

}  // namespace vantrel::promql
