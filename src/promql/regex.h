// Checking the pattern of a regular-expression label matcher. Thread-safe:
// nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::promql {

// Checks that `pattern`, anchored as ^(?:pattern)$, compiles with RE2. On
// success returns true and sets *matches_empty to whether the anchored
// pattern matches the empty string; otherwise returns false and sets *error.
bool CheckMatcherPattern(std::string_view pattern, bool* matches_empty, std::string* error);

// The shortcut alone: returns true with *matches_empty set when `pattern`
// lies in a simple subset of the syntax (".*", "a|b", "[0-9]+", "\\d+",
// "(foo|bar)", "(?i)abc", "x{2,3}", ...) in which every text is valid;
// false when only RE2 can tell. Exposed so tests can compare it with RE2.
bool CheckSimplePattern(std::string_view pattern, bool* matches_empty);

// The same check done by RE2 alone, without the shortcut for simple
// patterns that CheckMatcherPattern takes; exposed so tests can compare the
// two.
bool CheckMatcherPatternWithRe2(std::string_view pattern, bool* matches_empty, std::string* error);

}  // namespace vantrel::promql
