/*
 * Pins the exact text the printer produces: numbers in shortest form with a switch to exponent
 * notation, durations in the largest unit that divides them, strings in double quotes with escapes
 * for bad UTF-8 and invisible characters, and whole queries reprinted in a normalised layout. The
 * number, duration and quoting tables call the append helpers directly. The selector and
 * expression tables go through Reprint, so they test the parser and the printer together.
 */
#include "promql/printer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "promql/duration.h"
#include "promql/number.h"
#include "promql/parser.h"
#include "promql/quote.h"

namespace vantrel::promql {
namespace {

// Each call owns its arena, so the tree lives only until the printed string is returned. A refused
// query yields "error: " plus the parser's message, so a parse failure shows up as a readable
// mismatch in EXPECT_EQ rather than a crash.
std::string Reprint(std::string_view query) {
  Arena arena;
  std::string error;
  Node* root = Parse(query, arena, &error);
  if (root == nullptr) return "error: " + error;
  return Print(*root);
}

TEST(PrinterTest, WritesNumbersInShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-5, "-5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},
      {6.02e23, "6.02e+23"},
      {4.9e-300, "4.9e-300"},
      {1e-300, "1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendNumber(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

// ParseDuration yields milliseconds, and AppendDuration picks the largest unit that divides them
// exactly. For example, 60s is 60000 ms, a whole minute, so it prints as 1m, while 90s stays 90s.
// 365d prints as 1y but 366d does not, and 52w stays 52w because it is 364 days, not a year.
// Leading zeros are accepted, as 007d shows.
TEST(PrinterTest, WritesDurationsInLargestExactUnit) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"60s", "1m"},      {"90s", "90s"},   {"7d", "1w"},       {"150m", "150m"},
      {"1000ms", "1s"},   {"1500ms", "1500ms"}, {"365d", "1y"}, {"366d", "366d"},
      {"14d", "2w"},      {"24h", "1d"},    {"3600000ms", "1h"}, {"2ms", "2ms"},
      {"52w", "52w"},     {"2y", "2y"},     {"007d", "1w"},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> ms = ParseDuration(c.input);
    ASSERT_TRUE(ms) << c.input;
    std::string out;
    AppendDuration(out, *ms);
    EXPECT_EQ(out, c.text) << c.input;
  }
  // Zero durations, a missing number or unit, unknown units, fractions, signs and oversized values
  // are refused. 300y fails while 292y passes, so the accepted range ends between them.
  for (const char* bad : {"0s", "0ms", "00m", "5", "m", "5x", "1.5m", "-5m", "300y",
                          "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_TRUE(ParseDuration("292y"));
}

TEST(PrinterTest, QuotesStrings) {
  struct Case {
    std::string value;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},               // truncated sequence
      {"\xc3\x28", R"("\xc3(")"},            // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},       // line separator
      {"\xee\x80\x80", R"("\ue000")"},       // private use
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xcc\x81", "\"\xcc\x81\""},          // combining mark
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// Matchers come out ordered by label name, so ab follows a, and then by operator spelling: !=, !~,
// =, =~. An empty brace pair disappears, a __name__ matcher stays inside the braces, single quotes
// become double quotes, and offsets are rewritten in the largest unit. The two nineteen-matcher
// cases check the ordering on longer lists given in either order.
TEST(PrinterTest, PrintsSelectors) {
  struct Case {
    const char* query;
    const char* text;
  } cases[] = {
      {"up", "up"},
      {"up{}", "up"},
      {R"(up{zone="b",job="api"})", R"(up{job="api",zone="b"})"},
      {R"({__name__="up"})", R"({__name__="up"})"},
      {R"({__name__=~"node_.+",a="b"})", R"({__name__=~"node_.+",a="b"})"},
      {R"(up{a="x",a!="x",a=~"x",a!~"x"})", R"(up{a!="x",a!~"x",a="x",a=~"x"})"},
      {R"(up{ab="1",a="2"})", R"(up{a="2",ab="1"})"},
      {R"(x{a='s'}[5m] offset 60s)", R"(x{a="s"}[5m] offset 1m)"},
      {"x offset 7d", "x offset 1w"},
      {R"(x{a="1",b="2",c="3",d="4",e="5",f="6",g="7",h="8",i="9",j="10",k="11",l="12",m="13",n="14",o="15",p="16",q="17",r="18",s="19"})",
       R"(x{a="1",b="2",c="3",d="4",e="5",f="6",g="7",h="8",i="9",j="10",k="11",l="12",m="13",n="14",o="15",p="16",q="17",r="18",s="19"})"},
      {R"(x{s="19",r="18",q="17",p="16",o="15",n="14",m="13",l="12",k="11",j="10",i="9",h="8",g="7",f="6",e="5",d="4",c="3",b="2",a="1"})",
       R"(x{a="1",b="2",c="3",d="4",e="5",f="6",g="7",h="8",i="9",j="10",k="11",l="12",m="13",n="14",o="15",p="16",q="17",r="18",s="19"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reprint(c.query), c.text) << c.query;
}

// Grouping clauses move before the aggregate's argument, with no space before their parenthesis,
// and keywords are lower-cased. An empty by() is dropped while an empty without() is kept. A
// matching clause that changes nothing, such as ignoring() with no grouping labels or any clause
// between two scalars, is dropped; on() is kept. A bare group_left gains (). For number spellings,
// 0x10 is 16, 017 is octal 15, and 08 reads as decimal 8.
TEST(PrinterTest, PrintsExpressions) {
  struct Case {
    const char* query;
    const char* text;
  } cases[] = {
      {"sum(rate(x[60s])) by (job)", "sum by(job) (rate(x[1m]))"},
      {"SUM WITHOUT (a, b) (x)", "sum without(a, b) (x)"},
      {"sum without () (x)", "sum without() (x)"},
      {"sum by () (x)", "sum(x)"},
      {"topk(3, x)", "topk(3, x)"},
      {"count_values('v', x) by (a)", "count_values by(a) (\"v\", x)"},
      {"a/on(job)group_left(team)b", "a / on(job) group_left(team) b"},
      {"a / on(job) group_left b", "a / on(job) group_left() b"},
      {"a / ignoring() group_left b", "a / b"},
      {"a / on() b", "a / on() b"},
      {"a AND ON() b", "a and on() b"},
      {"a Unless IGNORING(x) b", "a unless ignoring(x) b"},
      {"1 + on() group_left 2", "1 + 2"},
      {"up > BOOL on(a) up", "up > bool on(a) up"},
      {"-up", "-up"},
      {"+ - up", "+-up"},
      {"(up)", "(up)"},
      {"((1))", "((1))"},
      {"x[1h:1m]", "x[1h:1m]"},
      {"x[30m:] offset 3600s", "x[30m:] offset 1h"},
      {"x offset 5m[10m:]", "x offset 5m[10m:]"},
      {"time()", "time()"},
      {"hour(#\n)", "hour()"},
      {"label_replace(up, 'dst', '$1', 'src', '(.*)')", R"q(label_replace(up, "dst", "$1", "src", "(.*)"))q"},
      {"'\\u00e9\\x41'", "\"\xc3\xa9" "A\""},
      {"`a\"b`", R"("a\"b")"},
      {"1e6 + 0x10 + 017 + 08", "1e+06 + 16 + 15 + 8"},
      {"Inf - NaN", "+Inf - NaN"},
      {"-Inf", "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reprint(c.query), c.text) << c.query;
}

}  // namespace
}  // namespace vantrel::promql
