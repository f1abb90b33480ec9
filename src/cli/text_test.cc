/*
 * Table-driven tests of the command-line text helpers, with each input streamed into its failure
 * message. They pin down the exact quoting of messages and the wrapping edge cases the usage text
 * depends on. They also fix the grammar, truncation and error texts of the integer reader, and the
 * behaviour of the path and COLUMNS parsers.
 */
#include "cli/text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantrel::cli {
namespace {

// Covers plain and empty text, named escapes and other control bytes. It also checks the split
// between valid printable UTF-8, which is kept as is, and invalid or control sequences, which are
// escaped.
TEST(QuoteTextTest, EscapesLikeGoQuoting) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"grün €", "\"grün €\""},                          // printable UTF-8 kept
      {"\xff\xc3", R"("\xff\xc3")"},                     // invalid and truncated sequences
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},             // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                     // overlong form
      {"a\xc2\x85z", R"("a\u0085z")"},                   // C1 control
      {"x\xe2\x80\xaey", R"("x\u202ey")"},               // bidi override
  };
  // The input is streamed after the assertion so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(FirstCharacterTest, TakesOneUtf8Character) {
  EXPECT_EQ(FirstCharacter("abc"), "a");
  EXPECT_EQ(FirstCharacter(""), "");
  EXPECT_EQ(FirstCharacter("\xc3\xa9x"), "\xc3\xa9");
  // A lead byte that begins no valid sequence gives the fixed replacement sequence, not the raw
  // byte.
  EXPECT_EQ(FirstCharacter("\xffx"), "\xef\xbf\xbd");
}

// Width 11 keeps "The Vantrel" on one line because 3+1+7=11 fits exactly, while width 10 splits
// it. Widths 0 and -100 both clamp to 1, and text of only blanks still yields one empty line.
TEST(WrapWordsTest, FillsGreedilyAndNeverLoops) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string_view text;
    int width;
    Lines want;
  } cases[] = {
      {"The Vantrel", 80, {"The Vantrel"}},
      {"The Vantrel", 11, {"The Vantrel"}},
      {"The Vantrel", 10, {"The", "Vantrel"}},
      {"aa bb cc", 5, {"aa bb", "cc"}},
      {"short averyverylongword x", 6, {"short", "averyverylongword", "x"}},
      {"a b", 0, {"a", "b"}},
      {"a b", -100, {"a", "b"}},
      {"  spaced \t out\n ", 80, {"spaced out"}},
      {"", 10, {""}},
      {"   ", 10, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapWords(c.text, c.width), c.want) << c.text << " @" << c.width;
}

// -0.5 truncates to negative zero, which converts to 0, and 1e-400 underflows to zero. The most
// negative int64 is exactly -2^63, which the inclusive lower bound admits.
TEST(ParseTruncatedIntegerTest, ReadsDecimalFloatsAndTruncates) {
  const struct {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"2.9", 2},     {"-2.9", -2},   {"1e3", 1000},  {"1E+3", 1000}, {"-5", -5},
      {"+7", 7},      {"0", 0},       {".5", 0},      {"5.", 5},      {"-0.5", 0},
      {"1e-400", 0},  {"12.5e1", 125}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854774784", 9223372036854774784},  // largest double below 2^63
  };
  for (const auto& c : cases) {
    // Preset to a sentinel, so a case that reports success without writing the output fails the
    // next check.
    int64_t got = 42;
    EXPECT_EQ(ParseTruncatedInteger(c.in, &got), std::nullopt) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// 9223372036854775807 fails because it rounds to the double 2^63, which the exclusive upper bound
// refuses; -1e19 lies below -2^63.
TEST(ParseTruncatedIntegerTest, RefusesNonNumbersAndOutOfRange) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"abc", R"(parse-float: parsing "abc": invalid syntax)"},
      {"", R"(parse-float: parsing "": invalid syntax)"},
      {"0x10", R"(parse-float: parsing "0x10": invalid syntax)"},
      {"inf", R"(parse-float: parsing "inf": invalid syntax)"},
      {"-Infinity", R"(parse-float: parsing "-Infinity": invalid syntax)"},
      {"nan", R"(parse-float: parsing "nan": invalid syntax)"},
      {"1_000", R"(parse-float: parsing "1_000": invalid syntax)"},
      {" 1", R"(parse-float: parsing " 1": invalid syntax)"},
      {"1e", R"(parse-float: parsing "1e": invalid syntax)"},
      {".", R"(parse-float: parsing ".": invalid syntax)"},
      {"-", R"(parse-float: parsing "-": invalid syntax)"},
      {"1\n", R"(parse-float: parsing "1\n": invalid syntax)"},
      {"1e400", R"(parse-float: parsing "1e400": value out of range)"},
      {"9223372036854775807", R"(parse-float: parsing "9223372036854775807": value out of range)"},
      {"-1e19", R"(parse-float: parsing "-1e19": value out of range)"},
  };
  for (const auto& c : cases) {
    int64_t got = 42;
    EXPECT_EQ(ParseTruncatedInteger(c.in, &got), std::optional<std::string>(c.want)) << c.in;
    // Every failure must leave the output at its sentinel.
    EXPECT_EQ(got, 42);
  }
}

TEST(LastPathElementTest, TakesTheLastElement) {
  EXPECT_EQ(LastPathElement("vantrel"), "vantrel");
  EXPECT_EQ(LastPathElement("/usr/local/bin/vantrel"), "vantrel");
  // The trailing slash is dropped before the last element is taken.
  EXPECT_EQ(LastPathElement("./bin/vt/"), "vt");
  EXPECT_EQ(LastPathElement(""), std::nullopt);
  // A path made only of slashes is treated like an empty one.
  EXPECT_EQ(LastPathElement("///"), std::nullopt);
}

TEST(ParseColumnsTest, AcceptsOnlyWholeNumbers) {
  EXPECT_EQ(ParseColumns("40"), 40);
  // Zero parses as a valid width; UsageText itself raises its wrap width to at least 1.
  EXPECT_EQ(ParseColumns("0"), 0);
  // Twenty digits saturate at INT32_MAX instead of overflowing.
  EXPECT_EQ(ParseColumns("99999999999999999999"), INT32_MAX);
  // Signs, blanks and a decimal point are all refused here, unlike in the integer-flag reader.
  for (std::string_view bad : {"", "-5", "+40", "40 ", "4.0", "abc"}) EXPECT_EQ(ParseColumns(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vantrel::cli
