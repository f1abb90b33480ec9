/*
 * Turns URL query text and request bodies into name-to-values maps, and turns such maps back into
 * query text. Query pieces go through AppendQuery and PercentDecode. MediaType and MediaTypeParams
 * split Content-Type style values, and their parameters also serve FieldName when a multipart
 * part's Content-Disposition is read. AppendMultipartFields walks the body with a LineCursor: it
 * finds a delimiter line, reads the part's headers, searches for the next line end plus delimiter
 * to bound the content, and seeks there before looking for the next delimiter. ParseRequestForm
 * chooses which of these run, and the order of appending decides which value comes first for a
 * name.
 */
#include "http/form.h"

#include <algorithm>

#include "http/percent.h"

namespace vantrel::http {
namespace {

// Folds only ASCII A-Z; every other byte, including those above 0x7F, is returned unchanged, so
// the comparisons here ignore letter case for ASCII only.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The separators that may not appear in a token; they are also the only bytes a backslash escapes
// inside a quoted parameter value.
bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) !=
         std::string_view::npos;
}

// A token byte is printable ASCII other than blank and a separator, so control bytes and bytes of
// 0x80 and above end a token.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Blanks here include CR and LF as well as blank and tab; an all-blank text gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Removes the same four blank bytes, but from the front only.
std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' ||
                        s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

// Consumes a token or a quoted string from the front of `s`; nullopt when
// there is neither.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  // An unquoted value runs while the bytes are token bytes. The first other byte is left in `s`
  // for the caller to judge, so a b yields a with " b" remaining.
  if (s.front() != '"') {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string token(s.substr(0, n));
    s.remove_prefix(n);
    return token;
  }
  // The scan starts after the opening quote. `s` is advanced only on success, so on nullopt the
  // caller's view is unchanged.
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    // A backslash escapes only the special characters; elsewhere it stays,
    // as browsers send Windows file names with unescaped backslashes.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      // Example: the quoted text a\"b yields a"b, while the quoted C:\dir keeps its backslash
      // because d is not a separator.
      value.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      // A raw line end inside the quotes makes the whole value malformed.
      return std::nullopt;
    } else {
      value.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

// Decodes an extended parameter value charset'language'%XX... (only the
// charsets that need no conversion).
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  // The value must hold two apostrophes; the text between them is ignored and the rest is
  // percent-decoded. Example: utf-8'en'a%20b gives "a b".
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  // The charset is compared without regard to letter case, so UTF-8 passes too; any other charset
  // yields nullopt, and FieldName then falls back to the plain name.
  if (!EqualsIgnoreCase(charset, "utf-8") &&
      !EqualsIgnoreCase(charset, "us-ascii")) {
    return std::nullopt;
  }
  // In an extended parameter value "+" is an ordinary byte.
  return PercentDecode(v.substr(q2 + 1), /*plus_is_blank=*/false);
}

// Splits `text` into lines that end with "\n" (the last may lack it).
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  // Takes a position in the whole text; AppendMultipartFields uses it to jump past a part's
  // content.
  void Seek(std::size_t pos) { pos_ = pos; }
  std::string_view rest() const { return text_.substr(pos_); }
  // The next line including its "\n"; `complete` is false when it has none.
  std::string_view Next(bool* complete) {
    // Callers check AtEnd first; at the end this would return an empty view marked incomplete.
    std::size_t nl = text_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    *complete = nl != std::string_view::npos;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Skips only blank and tab, the white space allowed after a boundary on its line.
std::string_view SkipLinearWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

// Removes one "\n" and then one "\r", so lines ending in CRLF and lines ending in a bare LF both
// reduce to the bare header text.
std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The field name of a part whose headers are `headers`, or nullopt when the
// part is not a named form-data field (no or malformed disposition, another
// disposition type, a file).
std::optional<std::string> FieldName(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Only the first Content-Disposition header decides; a later one is never looked at.
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Content-Disposition")) continue;
    // MediaType lower-cases its result, so FORM-DATA matches; another type or a malformed value
    // gives nullopt.
    if (MediaType(value) != "form-data") return std::nullopt;
    auto params = MediaTypeParams(value);
    if (!params) return std::nullopt;
    // MediaTypeParams lower-cases parameter names, so FILENAME is caught as well, and a file part
    // is never turned into a field.
    if (params->count("filename") || params->count("filename*")) {
      return std::nullopt;
    }
    std::optional<std::string> field;
    // The extended name* is preferred. When it does not decode (another charset, missing
    // apostrophes, a bad escape), the plain name is used instead.
    if (auto it = params->find("name*"); it != params->end()) {
      field = DecodeExtendedValue(it->second);
    }
    if (!field) {
      if (auto it = params->find("name"); it != params->end()) {
        field = it->second;
      }
    }
    // An empty name, such as name="", is skipped just like a missing one.
    if (!field || field->empty()) return std::nullopt;
    return field;
  }
  return std::nullopt;
}

}  // namespace

// Uses the same decoder as UnescapePath; only the treatment of "+" differs.
std::optional<std::string> UnescapeQueryComponent(std::string_view text) {
  return PercentDecode(text, /*plus_is_blank=*/true);
}

std::string EscapeQueryComponent(std::string_view text) {
  // Indexed by the high and the low four bits of the unsigned byte, so each index lies within
  // 0..15.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves half again the input size for escapes, and the string grows if more is needed.
  // Example: "a b&c" becomes a+b%26c.
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool AppendQuery(std::string_view query, Values& values) {
  // Becomes false when a piece is dropped; parsing continues after it, so one bad piece does not
  // lose the rest.
  bool all_taken = true;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    // Empty pieces, as in a=1&&b=2 or after a trailing "&", are skipped without marking the query
    // as partly dropped.
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      all_taken = false;
      continue;
    }
    std::size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto name = UnescapeQueryComponent(raw_name);
    // The value is decoded only when the name decoded; a failure in either drops the piece.
    auto value = name ? UnescapeQueryComponent(raw_value) : std::nullopt;
    if (!name || !value) {
      all_taken = false;
      continue;
    }
    // A repeated name appends to its existing list, so a=1&b&a=2 gives a: ["1", "2"] and b: [""].
    auto it = values.find(*name);
    if (it == values.end()) {
      it = values.emplace(std::move(*name), std::vector<std::string>()).first;
    }
    it->second.push_back(std::move(*value));
  }
  return all_taken;
}

Values ParseQuery(std::string_view query) {
  Values values;
  // The dropped-piece result is discarded here.
  AppendQuery(query, values);
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    // The separator is written only before a later pair, so names with empty lists leave no stray
    // "&": {a: [1, 2], b: []} gives a=1&a=2.
    if (list.empty()) continue;
    // The name is escaped once and reused for each of its values.
    std::string key = EscapeQueryComponent(name);
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += EscapeQueryComponent(value);
    }
  }
  return out;
}

std::string MediaType(std::string_view header_value) {
  // Everything from the first ";" on is ignored, and the rest is trimmed of blanks, CR and LF.
  std::string_view base =
      TrimBlanks(header_value.substr(0, header_value.find(';')));
  std::size_t slash = base.find('/');
  // A bare token such as "text" is accepted without a slash. With a slash, both sides must be
  // tokens, so "text/" or "/html" gives the empty text. Example: " Text/HTML ; q=1" gives
  // text/html.
  if (slash == std::string_view::npos) {
    if (!IsToken(base)) return {};
  } else if (!IsToken(base.substr(0, slash)) ||
             !IsToken(base.substr(slash + 1))) {
    return {};
  }
  std::string out(base);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::optional<std::map<std::string, std::string>> MediaTypeParams(
    std::string_view header_value) {
  std::map<std::string, std::string> params;
  std::size_t semi = header_value.find(';');
  // No ";" means no parameters, which is an empty map and not nullopt.
  if (semi == std::string_view::npos) return params;
  // The view keeps the ";" itself, so each round of the loop starts by expecting a separator.
  std::string_view rest = header_value.substr(semi);
  while (!rest.empty()) {
    rest = SkipBlanks(rest);
    if (rest.empty()) break;
    // Tested before the separator check so that "text/plain;" and "text/plain; " still succeed
    // with what was read.
    if (TrimBlanks(rest) == ";") break;  // a lone trailing ";" is harmless
    if (rest.front() != ';') return std::nullopt;
    rest = SkipBlanks(rest.substr(1));
    std::size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    // An empty parameter name, as in "a; ;b=1", makes the whole value malformed.
    if (n == 0) return std::nullopt;
    std::string name(rest.substr(0, n));
    for (char& c : name) c = AsciiLower(c);
    rest = SkipBlanks(rest.substr(n));
    // Blanks are allowed around "="; a parameter without "=" is malformed.
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = SkipBlanks(rest.substr(1));
    // After the value, only blanks and a further ";" may follow. Anything else fails the separator
    // check on the next round, so charset=utf-8 x yields nullopt, while charset="utf-8" gives
    // charset -> utf-8.
    auto value = ConsumeValue(rest);
    if (!value) return std::nullopt;
    if (!params.emplace(std::move(name), std::move(*value)).second) {
      return std::nullopt;  // a repeated parameter is ambiguous
    }
  }
  return params;
}

void AppendMultipartFields(std::string_view body, std::string_view boundary,
                           Values& values) {
  // Without a boundary no delimiter can be recognized, so nothing is read.
  if (boundary.empty()) return;
  const std::string dash_boundary = "--" + std::string(boundary);
  // The line ending in use. It starts as CRLF and may switch to a bare LF only while the first
  // delimiter is sought, and it is part of every later delimiter and content-end match.
  std::string nl = "\r\n";
  LineCursor cursor(body);
  // Counts the delimiters found; while it is zero, lines are preamble and are skipped.
  int parts_read = 0;

  // The lambda captures `nl` and `parts_read` by reference, so it reads the current line ending
  // and can change it. With boundary B, the line "--B\r\n" matches.
  auto is_delimiter_line = [&](std::string_view line) {
    if (line.substr(0, dash_boundary.size()) != dash_boundary) return false;
    std::string_view rest = SkipLinearWhite(line.substr(dash_boundary.size()));
    // Some clients end lines with a bare "\n"; the first delimiter decides.
    if (parts_read == 0 && rest == "\n") nl = "\n";
    return rest == nl;
  };
  auto is_final_line = [&](std::string_view line) {
    if (line.substr(0, dash_boundary.size() + 2) != dash_boundary + "--") {
      return false;
    }
    std::string_view rest =
        SkipLinearWhite(line.substr(dash_boundary.size() + 2));
    return rest.empty() || rest == nl;
  };

  while (true) {
    // Find the next delimiter line.
    bool expect_new_part = false;
    bool found = false;
    while (!cursor.AtEnd()) {
      bool complete = false;
      std::string_view line = cursor.Next(&complete);
      if (!complete) {
        return;  // a final delimiter without line end, or a truncated body
      }
      if (is_delimiter_line(line)) {
        found = true;
        break;
      }
      // After the first part, the only line allowed between a content's end and the next delimiter
      // is the line end that the content search matched; any other line stops reading.
      if (is_final_line(line) || expect_new_part) return;
      if (parts_read == 0) continue;  // preamble
      if (line == nl) {
        expect_new_part = true;
        continue;
      }
      return;
    }
    if (!found) return;
    // Counted before the headers are read, so from here on no delimiter line can switch the line
    // ending.
    ++parts_read;

    // Part headers up to the blank line; folded lines continue a field.
    std::vector<std::pair<std::string, std::string>> headers;
    while (true) {
      bool complete = false;
      // A body that ends inside the headers yields nothing more; the fields already appended stay.
      if (cursor.AtEnd()) return;
      std::string_view line = StripLineEnd(cursor.Next(&complete));
      if (!complete) return;
      if (line.empty()) break;
      // A line starting with a blank or tab continues the previous field, joined by one blank;
      // such a line cannot open the header block.
      if (line.front() == ' ' || line.front() == '\t') {
        if (headers.empty()) return;
        headers.back().second.push_back(' ');
        headers.back().second += TrimBlanks(line);
        continue;
      }
      std::size_t colon = line.find(':');
      // A header line without a colon, or with an empty name, stops reading.
      if (colon == std::string_view::npos || colon == 0) return;
      headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                           std::string(TrimBlanks(line.substr(colon + 1))));
    }

    // The content runs to the next line end + delimiter that is followed by
    // "--", linear white space, a line end or the end of the body.
    const std::string nl_dash_boundary = nl + dash_boundary;
    // The content starts right after the blank line that ended the headers.
    std::string_view rest = cursor.rest();
    std::size_t search = 0;
    std::size_t end = std::string_view::npos;
    while (true) {
      std::size_t at = rest.find(nl_dash_boundary, search);
      if (at == std::string_view::npos) break;
      std::size_t after = at + nl_dash_boundary.size();
      // A delimiter at the very end of the body also ends the content.
      if (after == rest.size()) {
        end = at;
        break;
      }
      char c = rest[after];
      // A match followed by any other byte is a longer line that merely starts with the boundary,
      // so the search resumes one byte later. Example with boundary B: in x\r\n--Bz\r\n--B\r\n the
      // first match is passed over because of z, and the content is x\r\n--Bz.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
          (c == '-' && after + 1 < rest.size() && rest[after + 1] == '-')) {
        end = at;
        break;
      }
      search = at + 1;
    }
    if (end == std::string_view::npos) return;  // truncated: drop this part
    std::optional<std::string> name = FieldName(headers);
    if (name) {
      // The content is taken as it is, without the line end before the delimiter; a repeated field
      // name appends another value.
      values[std::move(*name)].emplace_back(rest.substr(0, end));
    }
    // Moves the cursor onto that line end, which the delimiter search then reads as the line
    // before the next delimiter.
    cursor.Seek(cursor.pos() + end);
  }
}

Values ParseRequestForm(std::string_view method,
                        std::optional<std::string_view> content_type,
                        std::string_view raw_query, std::string_view body,
                        bool body_too_large) {
  Values values;
  std::string media;
  // A missing or invalid Content-Type leaves `media` empty, which matches neither branch.
  if (content_type) media = MediaType(*content_type);
  // The method is compared in upper case only; a GET with a form-encoded type falls through and
  // reads only the query.
  if (media == "application/x-www-form-urlencoded" &&
      (method == "POST" || method == "PUT" || method == "PATCH")) {
    // Both the flag and the body's own size are checked; in either case the query is still read.
    if (!body_too_large && body.size() <= kMaxFormBody) {
      AppendQuery(body, values);
    }
    // Appending the query after the body puts body values first in each list, so FormValue, which
    // takes the first value, prefers the body.
    AppendQuery(raw_query, values);
    return values;
  }
  AppendQuery(raw_query, values);
  // Here the query is appended first, so for a name present in both, the query's value comes
  // first.
  if (media == "multipart/form-data") {
    // `content_type` holds a value here, because a non-empty media type requires one. Malformed
    // parameters or a missing boundary leave only the query.
    auto params = MediaTypeParams(*content_type);
    if (params) {
      if (auto it = params->find("boundary"); it != params->end()) {
        AppendMultipartFields(body, it->second, values);
      }
    }
  }
  return values;
}

}  // namespace vantrel::http
