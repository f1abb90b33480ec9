// The round-trip and scoping property shared by the property test and the
// parser fuzzer: for any text the parser accepts, the printed text parses
// again to the same printed text, and after adjustment to a project every
// selector carries that project's equality matcher first among its
// project_id matchers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "promql/adjuster.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace vantrel::promql::testing {

// Calls `visit` for every selector of the tree, without recursion.
template <typename Visit>
void ForEachSelector(Node* root, Visit visit) {
  std::vector<Node*> pending{root};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    switch (n->kind) {
      case NodeKind::kNumberLiteral:
      case NodeKind::kStringLiteral: break;
      case NodeKind::kVectorSelector:
      case NodeKind::kMatrixSelector: visit(*static_cast<VectorSelector*>(n)); break;
      case NodeKind::kParenExpr: pending.push_back(static_cast<ParenExpr*>(n)->expr); break;
      case NodeKind::kUnaryExpr: pending.push_back(static_cast<UnaryExpr*>(n)->expr); break;
      case NodeKind::kBinaryExpr:
        pending.push_back(static_cast<BinaryExpr*>(n)->lhs);
        pending.push_back(static_cast<BinaryExpr*>(n)->rhs);
        break;
      case NodeKind::kAggregateExpr:
        if (static_cast<AggregateExpr*>(n)->param) pending.push_back(static_cast<AggregateExpr*>(n)->param);
        pending.push_back(static_cast<AggregateExpr*>(n)->expr);
        break;
      case NodeKind::kCall:
        for (Node* a : static_cast<Call*>(n)->args) pending.push_back(a);
        break;
      case NodeKind::kSubqueryExpr: pending.push_back(static_cast<SubqueryExpr*>(n)->expr); break;
    }
  }
}

// Checks the property for `query` and a non-empty `project`. Returns an
// empty string when it holds (or the parser refuses the query; *accepted
// tells which), else what went wrong.
inline std::string CheckProperty(std::string_view query, const std::string& project, bool* accepted) {
  *accepted = false;
  std::string first;
  {
    Arena arena;
    std::string error;
    Node* root = Parse(query, arena, &error);
    if (root == nullptr) {
      if (error.empty()) return "refused without a message";
      return "";
    }
    first = Print(*root);
  }
  *accepted = true;
  {
    Arena arena;
    std::string error;
    Node* again = Parse(first, arena, &error);
    if (again == nullptr) return "printed text does not parse: " + error + " in " + first;
    std::string second = Print(*again);
    if (second != first) return "printing is not stable: " + first + " then " + second;
  }
  // In the adjusted tree, every selector's first project_id matcher is the
  // project's equality matcher.
  ExpressionAdjuster adjuster(project);
  std::string problem;
  {
    Arena arena;
    std::string error;
    Node* root = Parse(query, arena, &error);
    if (!adjuster.radjust(root, arena)) return "a selector lost its last matcher";
    ForEachSelector(root, [&](const VectorSelector& sel) {
      for (const Matcher& m : sel.matchers) {
        if (m.name != ExpressionAdjuster::kProjectLabel) continue;
        if (m.op != MatchOp::kEqual || m.value != project) {
          problem = "a selector's first project_id matcher is not project_id=\"" + project + "\"";
        }
        return;
      }
      problem = "a selector lacks the project matcher";
    });
  }
  if (!problem.empty()) return problem + " for " + std::string(query);
  // The text sent on parses again, unchanged, and still scopes every
  // selector (printing sorts the matchers, so the project's matcher need no
  // longer come first).
  ExpressionAdjuster::Result adjusted = adjuster.Adjust(query);
  if (!adjusted.ok) return "adjusting an accepted query failed: " + adjusted.error;
  Arena arena;
  std::string error;
  Node* scoped = Parse(adjusted.text, arena, &error);
  if (scoped == nullptr) return "adjusted text does not parse: " + error + " in " + adjusted.text;
  if (Print(*scoped) != adjusted.text) return "adjusted text is not stable: " + adjusted.text;
  ForEachSelector(scoped, [&](const VectorSelector& sel) {
    bool scoped_to_project = false;
    for (const Matcher& m : sel.matchers) {
      scoped_to_project |= m.name == ExpressionAdjuster::kProjectLabel && m.op == MatchOp::kEqual &&
                           m.value == project;
    }
    if (!scoped_to_project) problem = "a selector of the text sent on is not scoped: " + adjusted.text;
  });
  if (!problem.empty()) return problem;
  return "";
}

}  // namespace vantrel::promql::testing
