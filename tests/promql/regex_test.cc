#include "promql/regex.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::promql {
namespace {

// When the shortcut decides, RE2 must find the pattern valid and agree on
// whether it matches the empty string. Returns whether the shortcut decided.
bool ExpectShortcutAgrees(const std::string& p) {
  bool fast_empty = false, re2_empty = false;
  std::string re2_error;
  if (!CheckSimplePattern(p, &fast_empty)) return false;
  EXPECT_TRUE(CheckMatcherPatternWithRe2(p, &re2_empty, &re2_error)) << p << ": " << re2_error;
  EXPECT_EQ(fast_empty, re2_empty) << p;
  return true;
}

// The shortcut for simple patterns must agree with RE2 on validity and on
// whether the anchored pattern matches the empty string.
TEST(RegexTest, ShortcutAgreesWithRe2) {
  const char* patterns[] = {
      "", ".*", ".+", ".?", "a", "a*", "a+", "a?", "a|b", "a|", "|a", "|", "||", "5..", "node_.+",
      "prod|stag.*", "a*b*", "a*b", "a-b c", "*", "+a", "a**", "a*?", "a+?", "a??", "a|*", "(a)",
      "a{2}", "[a-z]", "\\d", "(?i)abc", "x{2,3}", "[z-a]", "(", ")", "a)|(b", "(?z)", "\xff",
      "\xc3\xa9", ".*x", "abc|def|", "a.b", "?", "[0-9]+", "[^a]+", "\\w+", "\\d*", "(foo|bar)",
      "(a|)", "(a|)+", "()", "()*", "(?:a|b)?", "(?i)", "(?i)*", "(?P<n>a)", "(?s).", "[a-]", "[-a]",
      "[--a]", "[a--]", "[!--]", "[]a]", "[^]", "[]", "[a", "[[:alpha:]]", "[\\d-z]", "x{0}", "x{,3}",
      "x{2", "x{3,2}", "x{1000}", "x{1001}", "(a{2}){3}", "(a{2})*", "a{2}{3}", "a*??", "a{500}b{500}",
      "a{500}b{501}", "\\.", "\\-", "\\/", "\\n", "\\x41", "\\pL", "^a$", "a$", "\\Qa\\E",
  };
  for (const char* p : patterns) ExpectShortcutAgrees(p);
}

// Random short patterns over an alphabet rich in syntax: the shortcut may
// only ever agree with RE2.
TEST(RegexTest, ShortcutAgreesWithRe2OnRandomPatterns) {
  static const char* const kPieces[] = {
      "a", "b", "0", "9", "-", ".", "*", "+", "?", "|", "(", ")", "(?:", "(?i)", "[", "]", "^",
      "\\", "d", "w", "{", "}", "2", ",", ":", " ", "\xc3\xa9", "$", "_", "\\d", "[a-z]", "{1,2}",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> piece(0, sizeof(kPieces) / sizeof(kPieces[0]) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  int decided = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string p;
    for (int n = length(rng); n > 0; --n) p += kPieces[piece(rng)];
    decided += ExpectShortcutAgrees(p);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(decided, 0);
}

TEST(RegexTest, AnchorsThePattern) {
  bool empty = true;
  std::string error;
  ASSERT_TRUE(CheckMatcherPattern("a|", &empty, &error));
  EXPECT_TRUE(empty);
  // Every alternative needs at least one character.
  ASSERT_TRUE(CheckMatcherPattern("x|.+y", &empty, &error));
  EXPECT_FALSE(empty);
  ASSERT_TRUE(CheckMatcherPattern("(?:)|b", &empty, &error));
  EXPECT_TRUE(empty);
  EXPECT_FALSE(CheckMatcherPattern("(a", &empty, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vantrel::promql
