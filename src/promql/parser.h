// The PromQL parser: turns query text into an expression tree, checking the
// syntax and the types of every operand as it goes (a function, operator or
// aggregation given the wrong kind of value is an error like a syntax error).
//
// Thread-safety: Parse keeps no state between calls and consults only
// constant tables, so any number of threads may parse at once.
#pragma once

#include <string>
#include <string_view>

#include "promql/arena.h"
#include "promql/ast.h"

namespace vantrel::promql {

// How deeply parentheses, function calls and aggregations may nest. Deeper
// text is refused rather than risking the thread's stack; real queries stay
// far below this. Chains of operators and of signs are not limited by it
// (the parser and every walk of the tree handle them without recursion).
inline constexpr int kMaxNestingDepth = 200;

// Parses `input`. On success returns the root of a tree allocated in `arena`
// (strings in it view `input` or the arena, so both must outlive the tree);
// on failure returns null and sets *error to a message naming the byte
// offset of the problem.
Node* Parse(std::string_view input, Arena& arena, std::string* error);

}  // namespace vantrel::promql
