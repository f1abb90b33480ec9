#include "promql/regex.h"

#include <re2/re2.h>

namespace vantrel::promql {
namespace {

// Plain patterns: alternatives of ASCII letters, digits, '_', '-', ' ' and
// '.', each optionally followed by one of '*', '+', '?'. Every such text is
// a valid expression, and whether it matches the empty string can be read
// off it, so the costly RE2 compile is skipped for the patterns dashboards
// use most (".*", ".+", "a|b", "5..", "node_.+"). Returns false when the
// pattern is not plain; RE2 then decides.
bool CheckPlainPattern(std::string_view pattern, bool* matches_empty) {
  bool any_alternative_empty = false;
  bool alternative_empty = true;  // every atom so far may occur zero times
  bool pending_atom = false;      // an atom whose quantifier is still to come
  for (char c : pattern) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '_' || c == '-' || c == ' ' || c == '.') {
      if (pending_atom) alternative_empty = false;
      pending_atom = true;
    } else if (c == '*' || c == '?' || c == '+') {
      if (!pending_atom) return false;  // no atom to repeat, or a second quantifier
      if (c == '+') alternative_empty = false;
      pending_atom = false;
    } else if (c == '|') {
      if (pending_atom) alternative_empty = false;
      any_alternative_empty |= alternative_empty;
      alternative_empty = true;
      pending_atom = false;
    } else {
      return false;
    }
  }
  if (pending_atom) alternative_empty = false;
  *matches_empty = any_alternative_empty || alternative_empty;
  return true;
}

}  // namespace

bool CheckMatcherPatternWithRe2(std::string_view pattern, bool* matches_empty, std::string* error) {
  std::string anchored;
  anchored.reserve(pattern.size() + 6);
  anchored.append("^(?:").append(pattern).append(")$");
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  RE2 re(anchored, options);
  if (!re.ok()) {
    *error = "invalid regular expression: " + re.error();
    return false;
  }
  *matches_empty = RE2::FullMatch("", re);
  return true;
}

bool CheckMatcherPattern(std::string_view pattern, bool* matches_empty, std::string* error) {
  if (CheckPlainPattern(pattern, matches_empty)) return true;
  return CheckMatcherPatternWithRe2(pattern, matches_empty, error);
}

}  // namespace vantrel::promql
