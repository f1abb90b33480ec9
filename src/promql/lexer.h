// Lexer: splits PromQL text into tokens, one at a time, over a string_view
// that must outlive it. Whitespace (blank, tab, newline, carriage return) and
// comments ("#" to the end of the line) are skipped. Words are classified as
// keywords in any letter case; whether a keyword acts as one is the parser's
// decision (inside braces every word is a label name).
//
// Thread-safety: a Lexer is used by one thread; distinct lexers share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::promql {

enum class TokenKind : std::uint8_t {
  kEnd,
  kError,             // see Lexer::error()
  kIdentifier,        // [a-zA-Z_][a-zA-Z0-9_]*
  kMetricIdentifier,  // like an identifier, with at least one ':'
  kNumber,
  kDuration,          // digits and a unit: 5m, 100ms
  kString,            // text includes the quotes; escapes checked
  kLeftParen, kRightParen, kLeftBrace, kRightBrace, kLeftBracket, kRightBracket,
  kComma, kColon,
  kAdd, kSub, kMul, kDiv, kMod, kPow,
  kEqlEql, kNeq, kLss, kLte, kGtr, kGte,
  kAssign,    // =
  kEqlRegex,  // =~
  kNeqRegex,  // !~
};

// Words with a meaning of their own, recognised in any letter case.
enum class Keyword : std::uint8_t {
  kNone,
  kAnd, kOr, kUnless,
  kBy, kWithout, kOn, kIgnoring, kGroupLeft, kGroupRight, kBool, kOffset,
  kInf, kNan,
  kSum, kAvg, kCount, kMin, kMax, kStddev, kStdvar, kTopk, kBottomk, kCountValues, kQuantile,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  Keyword keyword = Keyword::kNone;  // for kIdentifier only
  std::uint32_t pos = 0;             // byte offset in the input
  std::string_view text;
};

class Lexer {
 public:
  // `input` must stay alive while the lexer and its tokens are used.
  explicit Lexer(std::string_view input) : input_(input) {}

  // The next token. After kEnd or kError every further call returns the same
  // kind again.
  Token Next();

  // The reason of the last kError token.
  const std::string& error() const { return error_; }

 private:
  Token Error(std::uint32_t pos, std::string message);
  Token LexNumberOrDuration(std::uint32_t start);
  Token LexString(std::uint32_t start, char quote);
  Token LexWord(std::uint32_t start);

  std::string_view input_;
  std::size_t pos_ = 0;
  bool in_brackets_ = false;  // between '[' and ']' a ':' separates range and step
  bool failed_ = false;
  std::string error_;
};

}  // namespace vantrel::promql
