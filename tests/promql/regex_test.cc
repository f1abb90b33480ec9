#include "promql/regex.h"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::promql {
namespace {

// The shortcut for plain patterns must agree with RE2 on validity and on
// whether the anchored pattern matches the empty string.
TEST(RegexTest, ShortcutAgreesWithRe2) {
  const char* patterns[] = {
      "", ".*", ".+", ".?", "a", "a*", "a+", "a?", "a|b", "a|", "|a", "|", "||", "5..", "node_.+",
      "prod|stag.*", "a*b*", "a*b", "a-b c", "*", "+a", "a**", "a*?", "a+?", "a??", "a|*", "(a)",
      "a{2}", "[a-z]", "\\d", "(?i)abc", "x{2,3}", "[z-a]", "(", ")", "a)|(b", "(?z)", "\xff",
      "\xc3\xa9", ".*x", "abc|def|", "a.b", "?",
  };
  for (const char* p : patterns) {
    bool fast_empty = false, re2_empty = false;
    std::string fast_error, re2_error;
    bool fast_ok = CheckMatcherPattern(p, &fast_empty, &fast_error);
    bool re2_ok = CheckMatcherPatternWithRe2(p, &re2_empty, &re2_error);
    EXPECT_EQ(fast_ok, re2_ok) << p;
    if (fast_ok && re2_ok) {
      EXPECT_EQ(fast_empty, re2_empty) << p;
    }
  }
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
