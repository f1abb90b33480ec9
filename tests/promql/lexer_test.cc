/*
 * Drives Lexer directly over short inputs. LexAll pulls tokens with Next until kEnd or kError,
 * recording kinds and texts, plus the lexer's message on failure. The error token is never
 * recorded, so a failing input is checked only through that message, and an empty error means the
 * input lexed to its end.
 */
#include "promql/lexer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::promql {
namespace {

// Kinds and texts of all tokens up to the end (or the error).
struct Lexed {
  std::vector<TokenKind> kinds;
  std::vector<std::string> texts;
  std::string error;
};

Lexed LexAll(std::string_view input) {
  Lexer lexer(input);
  Lexed out;
  for (;;) {
    Token t = lexer.Next();
    if (t.kind == TokenKind::kEnd) break;
    if (t.kind == TokenKind::kError) {
      out.error = lexer.error();
      break;
    }
    out.kinds.push_back(t.kind);
    // Each token's text is turned into an owned std::string, so it can be compared after the loop.
    out.texts.emplace_back(t.text);
  }
  return out;
}

using K = TokenKind;

TEST(LexerTest, SplitsOperatorsAndPunctuation) {
  // The operators are space-separated, so each two-character operator such as <=, == or =~ must
  // come out as one token rather than a one-character token followed by another.
  Lexed l = LexAll("( ) { } [ ] , + - * / % ^ == != < <= > >= = =~ !~");
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.kinds, (std::vector<K>{K::kLeftParen, K::kRightParen, K::kLeftBrace, K::kRightBrace,
                                     K::kLeftBracket, K::kRightBracket, K::kComma, K::kAdd, K::kSub,
                                     K::kMul, K::kDiv, K::kMod, K::kPow, K::kEqlEql, K::kNeq, K::kLss,
                                     K::kLte, K::kGtr, K::kGte, K::kAssign, K::kEqlRegex,
                                     K::kNeqRegex}));
}

TEST(LexerTest, SkipsWhitespaceAndComments) {
  // A # comment runs to the end of its line even when it holds an open bracket or quote. The final
  // # with no newline after it is still a comment, so only up and x remain.
  Lexed l = LexAll(" \t\r\nup # a comment ( [ \"\n# another\nx #");
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.texts, (std::vector<std::string>{"up", "x"}));
}

// Only space, tab, CR and LF separate tokens. Vertical tab, form feed and the UTF-8 no-break space
// are errors.
TEST(LexerTest, RefusesOtherWhitespace) {
  EXPECT_NE(LexAll("up\vx").error, "");
  EXPECT_NE(LexAll("up\fx").error, "");
  EXPECT_NE(LexAll("up\xc2\xa0x").error, "");  // no-break space
}

// Keywords are tagged in any letter case but remain kIdentifier tokens. infinity, summary and o
// show that a keyword must be the whole word, and rate shows that function names get no keyword.
TEST(LexerTest, ClassifiesKeywordsInAnyCase) {
  struct Case {
    const char* word;
    Keyword keyword;
  } cases[] = {
      {"sum", Keyword::kSum},           {"SUM", Keyword::kSum},
      {"Count_Values", Keyword::kCountValues}, {"bOoL", Keyword::kBool},
      {"OFFSET", Keyword::kOffset},     {"group_LEFT", Keyword::kGroupLeft},
      {"iNf", Keyword::kInf},           {"NaN", Keyword::kNan},
      {"and", Keyword::kAnd},           {"Unless", Keyword::kUnless},
      {"infinity", Keyword::kNone},     {"rate", Keyword::kNone},
      {"summary", Keyword::kNone},      {"o", Keyword::kNone},
  };
  for (const Case& c : cases) {
    Lexer lexer(c.word);
    Token t = lexer.Next();
    EXPECT_EQ(t.kind, K::kIdentifier) << c.word;
    EXPECT_EQ(t.keyword, c.keyword) << c.word;
  }
}

// Outside brackets a colon is part of a metric name, even as its first character in :foo. Inside [
// ] it is a kColon token between durations.
TEST(LexerTest, ColonMakesMetricIdentifierOutsideBrackets) {
  Lexed l = LexAll("job:rate5m:sum :foo x[5m:1m] y[1h:]");
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.kinds, (std::vector<K>{K::kMetricIdentifier, K::kMetricIdentifier, K::kIdentifier,
                                     K::kLeftBracket, K::kDuration, K::kColon, K::kDuration,
                                     K::kRightBracket, K::kIdentifier, K::kLeftBracket,
                                     K::kDuration, K::kColon, K::kRightBracket}));
}

// Digits followed by a unit form a duration, leading zeros included (007d); other digit forms are
// numbers. Fractional durations, repeated or unknown units, underscores, hex floats and digits
// after a unit are all errors.
TEST(LexerTest, TellsNumbersFromDurations) {
  struct Case {
    const char* input;
    K kind;  // kError when the text must be refused
  } cases[] = {
      {"5m", K::kDuration},   {"100ms", K::kDuration}, {"007d", K::kDuration},
      {"1y", K::kDuration},   {"5", K::kNumber},       {"1.5", K::kNumber},
      {".5", K::kNumber},     {"5.", K::kNumber},      {"1e6", K::kNumber},
      {"1E-3", K::kNumber},   {"0x1F", K::kNumber},    {"0XfF", K::kNumber},
      {"017", K::kNumber},    {"1.5m", K::kError},     {"5mss", K::kError},
      {"5a", K::kError},      {"1_000", K::kError},    {"0x1p3", K::kError},
      {"5m1", K::kError},
  };
  for (const Case& c : cases) {
    Lexer lexer(c.input);
    Token t = lexer.Next();
    EXPECT_EQ(t.kind, c.kind) << c.input;
    // An accepted token must span the whole input, so the next token has to be kEnd.
    if (c.kind != K::kError) {
      EXPECT_EQ(t.text, c.input);
      EXPECT_EQ(lexer.Next().kind, K::kEnd) << c.input;
    }
  }
}

TEST(LexerTest, ChecksStringEscapes) {
  struct Case {
    const char* input;
    bool ok;
  } cases[] = {
      {R"("plain")", true},
      {R"('single')", true},
      {"`raw \\d \" '\nline`", true},
      {R"("\a\b\f\n\r\t\v\\\"")", true},
      {R"('\'')", true},
      {R"("\'")", false},  // the other quote needs no escape and may not have one
      {R"('\"')", false},
      {R"("\x41\101\u00e9\U0001F600")", true},
      {R"("\x41")", true},  // escape right before the closing quote
      {R"("\101")", true},
      {R"("\u00e9")", true},
      {R"("\U0001F600")", true},
      {R"("\x4")", false},
      {R"("\x4g")", false},
      {R"("\400")", false},  // above 255
      {R"("\18")", false},
      {R"("\ud800")", false},  // surrogate
      {R"("\U00110000")", false},
      {R"("\q")", false},
      {R"("\)", false},
      {R"("open)", false},
      {"\"new\nline\"", false},
      {"`open", false},
  };
  for (const Case& c : cases) {
    Lexed l = LexAll(c.input);
    if (c.ok) {
      EXPECT_EQ(l.error, "") << c.input;
      EXPECT_EQ(l.kinds, std::vector<K>{K::kString}) << c.input;
    } else {
      EXPECT_NE(l.error, "") << c.input;
    }
  }
}

TEST(LexerTest, RefusesStrayCharacters) {
  // @, a lone !, ;, $, a control byte and the byte 0xff each produce an error.
  for (const char* input : {"up @ 5", "!x", "a ; b", "$x", "up\x01", "\xff"}) {
    EXPECT_NE(LexAll(input).error, "") << input;
  }
}

// Once it has failed, the lexer keeps returning kError instead of resuming after the bad
// character.
TEST(LexerTest, KeepsReportingErrorAfterFailure) {
  Lexer lexer("@ up");
  EXPECT_EQ(lexer.Next().kind, K::kError);
  EXPECT_EQ(lexer.Next().kind, K::kError);
}

}  // namespace
}  // namespace vantrel::promql
