/*
 * Splits PromQL text into tokens, one per call to Next, which skips blanks and '#' comments and
 * then dispatches on the first character to operators, strings, numbers or durations, and words.
 * Tokens view the input and carry their start offset. After an error the lexer stays failed, and
 * each later call returns an error token at the current position. Whether ':' is its own token
 * depends on in_brackets_, set by '[' and cleared by ']', so [5m:1m] splits while a name such as
 * job:rate5m stays one word.
 */
#include "promql/lexer.h"

#include "promql/quote.h"

namespace vantrel::promql {
namespace {

inline bool IsAlpha(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlphaNumeric(char c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `word` spells `keyword` (lower case) in any letter case. Words
// hold only ASCII letters, digits and '_', so setting bit 0x20 folds letters
// without making anything else equal to a letter or '_'.
inline bool SpellsKeyword(std::string_view word, std::string_view keyword) {
  // Only LookupKeyword calls this, with words of the keyword's length, so word[i] stays in range.
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    // For example 'B' (0x42) | 0x20 is 0x62, the same as 'b' | 0x20.
    if ((word[i] | 0x20) != (keyword[i] | 0x20)) return false;
  }
  return true;
}

// Keywords by length, so a word is compared with few candidates.
Keyword LookupKeyword(std::string_view w) {
  auto is = [&](std::string_view k) { return SpellsKeyword(w, k); };
  switch (w.size()) {
    case 2:
      if (is("by")) return Keyword::kBy;
      if (is("on")) return Keyword::kOn;
      if (is("or")) return Keyword::kOr;
      break;
    case 3:
      if (is("and")) return Keyword::kAnd;
      if (is("sum")) return Keyword::kSum;
      if (is("avg")) return Keyword::kAvg;
      if (is("min")) return Keyword::kMin;
      if (is("max")) return Keyword::kMax;
      if (is("inf")) return Keyword::kInf;
      if (is("nan")) return Keyword::kNan;
      break;
    case 4:
      if (is("bool")) return Keyword::kBool;
      if (is("topk")) return Keyword::kTopk;
      break;
    case 5:
      if (is("count")) return Keyword::kCount;
      break;
    case 6:
      if (is("offset")) return Keyword::kOffset;
      if (is("unless")) return Keyword::kUnless;
      if (is("stddev")) return Keyword::kStddev;
      if (is("stdvar")) return Keyword::kStdvar;
      break;
    case 7:
      if (is("without")) return Keyword::kWithout;
      if (is("bottomk")) return Keyword::kBottomk;
      break;
    case 8:
      if (is("ignoring")) return Keyword::kIgnoring;
      if (is("quantile")) return Keyword::kQuantile;
      break;
    case 10:
      if (is("group_left")) return Keyword::kGroupLeft;
      break;
    case 11:
      if (is("group_right")) return Keyword::kGroupRight;
      break;
    case 12:
      if (is("count_values")) return Keyword::kCountValues;
      break;
  }
  // Function names, label names and other words of unlisted spellings come back as plain
  // identifiers.
  return Keyword::kNone;
}

}  // namespace

// Sets the sticky failure flag and keeps only the latest message; the returned token has no text.
Token Lexer::Error(std::uint32_t pos, std::string message) {
  failed_ = true;
  error_ = std::move(message);
  Token t;
  t.kind = TokenKind::kError;
  t.pos = pos;
  return t;
}

Token Lexer::Next() {
  // No more input is consumed after a failure, so repeated calls keep returning an error token at
  // the same offset.
  if (failed_) {
    Token t;
    t.kind = TokenKind::kError;
    t.pos = static_cast<std::uint32_t>(pos_);
    return t;
  }
  // Skip whitespace and comments.
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (c == '#') {
      // A comment runs through its newline, or to the end of input when there is none.
      std::size_t nl = input_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? input_.size() : nl + 1;
    } else {
      break;
    }
  }
  const auto start = static_cast<std::uint32_t>(pos_);
  Token t;
  t.pos = start;
  if (pos_ >= input_.size()) {
    t.kind = TokenKind::kEnd;
    return t;
  }
  char c = input_[pos_];
  // '\0' marks past-the-end, so '=', '<' or '>' as the last character lex as one-character tokens.
  char next = pos_ + 1 < input_.size() ? input_[pos_ + 1] : '\0';
  auto simple = [&](TokenKind kind, std::size_t len) {
    t.kind = kind;
    t.text = input_.substr(pos_, len);
    pos_ += len;
    return t;
  };
  switch (c) {
    case '(': return simple(TokenKind::kLeftParen, 1);
    case ')': return simple(TokenKind::kRightParen, 1);
    case '{': return simple(TokenKind::kLeftBrace, 1);
    case '}': return simple(TokenKind::kRightBrace, 1);
    case '[':
      // Inside brackets ':' is a separate token, as between a subquery's range and step.
      in_brackets_ = true;
      return simple(TokenKind::kLeftBracket, 1);
    case ']':
      in_brackets_ = false;
      return simple(TokenKind::kRightBracket, 1);
    case ',': return simple(TokenKind::kComma, 1);
    case '+': return simple(TokenKind::kAdd, 1);
    case '-': return simple(TokenKind::kSub, 1);
    case '*': return simple(TokenKind::kMul, 1);
    case '/': return simple(TokenKind::kDiv, 1);
    case '%': return simple(TokenKind::kMod, 1);
    case '^': return simple(TokenKind::kPow, 1);
    case '=':
      if (next == '=') return simple(TokenKind::kEqlEql, 2);
      if (next == '~') return simple(TokenKind::kEqlRegex, 2);
      return simple(TokenKind::kAssign, 1);
    case '!':
      if (next == '=') return simple(TokenKind::kNeq, 2);
      if (next == '~') return simple(TokenKind::kNeqRegex, 2);
      return Error(start, "unexpected character after '!'");
    case '<':
      if (next == '=') return simple(TokenKind::kLte, 2);
      return simple(TokenKind::kLss, 1);
    case '>':
      if (next == '=') return simple(TokenKind::kGte, 2);
      return simple(TokenKind::kGtr, 1);
    case '"':
    case '\'':
    case '`':
      return LexString(start, c);
    case ':':
      // Outside brackets ':' begins a word, so a:b lexes as one metric identifier.
      if (in_brackets_) return simple(TokenKind::kColon, 1);
      return LexWord(start);
    default:
      break;
  }
  // A leading '.' counts only when a digit follows, so ".5" is a number.
  if (IsDigit(c) || (c == '.' && IsDigit(next))) return LexNumberOrDuration(start);
  if (IsAlpha(c)) return LexWord(start);
  return Error(start, "unexpected character");
}

Token Lexer::LexWord(std::uint32_t start) {
  bool colon = false;
  while (pos_ < input_.size() && (IsAlphaNumeric(input_[pos_]) || input_[pos_] == ':')) {
    colon |= input_[pos_] == ':';
    ++pos_;
  }
  Token t;
  t.pos = start;
  t.text = input_.substr(start, pos_ - start);
  // A word containing a colon skips keyword lookup, so "sum:x" is a metric identifier.
  if (colon) {
    t.kind = TokenKind::kMetricIdentifier;
  } else {
    t.kind = TokenKind::kIdentifier;
    t.keyword = LookupKeyword(t.text);
  }
  return t;
}

Token Lexer::LexNumberOrDuration(std::uint32_t start) {
  auto peek = [&]() { return pos_ < input_.size() ? input_[pos_] : '\0'; };
  auto digits_run = [&](bool hex) {
    while (pos_ < input_.size() && (hex ? IsHexDigit(input_[pos_]) : IsDigit(input_[pos_]))) ++pos_;
  };
  Token t;
  t.pos = start;
  // A duration is an integer directly followed by its unit.
  digits_run(false);
  std::size_t int_end = pos_;
  if (int_end > start) {
    std::size_t unit_len = 0;
    char u = peek();
    // "ms" is checked before "m", so 5ms is not read as 5m followed by s.
    if (u == 'm' && pos_ + 1 < input_.size() && input_[pos_ + 1] == 's') {
      unit_len = 2;
    } else if (u == 's' || u == 'm' || u == 'h' || u == 'd' || u == 'w' || u == 'y') {
      unit_len = 1;
    }
    if (unit_len > 0) {
      std::size_t end = pos_ + unit_len;
      // The unit must end the word: 5m is a duration, but 5min or 1h30m fall through to number
      // lexing, which fails because a letter or digit follows the digits.
      if (end >= input_.size() || !IsAlphaNumeric(input_[end])) {
        pos_ = end;
        t.kind = TokenKind::kDuration;
        t.text = input_.substr(start, pos_ - start);
        return t;
      }
    }
  }
  // Restart from the token's start and read the text again under number rules.
  pos_ = start;
  bool hex = false;
  // A 0x prefix switches to hex digits and skips the exponent step, since 'e' is itself a hex
  // digit.
  if (peek() == '0' && pos_ + 1 < input_.size() && (input_[pos_ + 1] == 'x' || input_[pos_ + 1] == 'X')) {
    hex = true;
    pos_ += 2;
  }
  digits_run(hex);
  // A fraction part is optional on both sides: "1." and ".5" are both taken; the value is not
  // converted here.
  if (peek() == '.') {
    ++pos_;
    digits_run(hex);
  }
  if (!hex && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    digits_run(false);
  }
  // Text such as 12abc or 0x1g is an error rather than two adjacent tokens.
  if (IsAlphaNumeric(peek())) {
    return Error(start, "bad number or duration syntax");
  }
  t.kind = TokenKind::kNumber;
  t.text = input_.substr(start, pos_ - start);
  return t;
}

Token Lexer::LexString(std::uint32_t start, char quote) {
  std::size_t i = start + 1;
  if (quote == '`') {
    // Raw strings have no escapes and may span lines; they end at the next backquote.
    std::size_t close = input_.find('`', i);
    if (close == std::string_view::npos) return Error(start, "unterminated raw string");
    pos_ = close + 1;
  } else {
    for (;;) {
      // A quoted string must close before the end of its line.
      if (i >= input_.size() || input_[i] == '\n') return Error(start, "unterminated quoted string");
      char c = input_[i];
      if (c == quote) break;
      if (c == '\\') {
        std::string why;
        // ScanEscape returns the index after the escape, or npos with a reason, reported at the
        // backslash.
        std::size_t after = ScanEscape(input_, i, quote, &why);
        if (after == std::string_view::npos) return Error(static_cast<std::uint32_t>(i), why);
        i = after;
      } else {
        ++i;
      }
    }
    pos_ = i + 1;
  }
  Token t;
  t.kind = TokenKind::kString;
  t.pos = start;
  // The token text keeps both quotes and the escapes as written.
  t.text = input_.substr(start, pos_ - start);
  return t;
}

}  // namespace vantrel::promql
