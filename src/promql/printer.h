// The PromQL printer: writes an expression tree back as query text in the
// one canonical layout that Prometheus receives (lower-case keywords, sorted
// matchers, double-quoted strings, grouping clauses in front of the
// aggregation's parenthesis, numbers and durations re-expressed).
//
// Thread-safety: Print keeps no state between calls; any number of threads
// may print at once (each its own tree, or the same tree while nobody
// changes it). The walk uses an explicit stack, so trees of any depth print
// without recursion.
#pragma once

#include <string>

#include "promql/ast.h"

namespace vantrel::promql {

// Appends the text of the tree rooted at `root` to *out.
void Print(const Node& root, std::string* out);

// The text of the tree rooted at `root`.
std::string Print(const Node& root);

}  // namespace vantrel::promql
