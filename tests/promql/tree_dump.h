// Test helper: a fully parenthesised S-expression of a tree, to check its
// shape (precedence, associativity, where postfix operators attach) apart
// from the printed layout.
#pragma once

#include <string>

#include "promql/ast.h"
#include "promql/functions.h"
#include "promql/printer.h"

namespace vantrel::promql::testing {

// Literals and selectors, including range selectors, come out in printed form. Every other node
// becomes a parenthesised operator followed by its dumped children, so the nesting shows the shape
// of the tree. Binary matching clauses, aggregate grouping labels, and a subquery's range and step
// are not shown.
inline std::string Dump(const Node* n) {
  switch (n->kind) {
    case NodeKind::kNumberLiteral:
    case NodeKind::kStringLiteral:
    case NodeKind::kVectorSelector:
    case NodeKind::kMatrixSelector:
      return Print(*n);
    case NodeKind::kParenExpr:
      return "(paren " + Dump(static_cast<const ParenExpr*>(n)->expr) + ")";
    case NodeKind::kUnaryExpr: {
      auto* u = static_cast<const UnaryExpr*>(n);
      return std::string("(") + u->op + " " + Dump(u->expr) + ")";
    }
    case NodeKind::kBinaryExpr: {
      auto* b = static_cast<const BinaryExpr*>(n);
      return "(" + std::string(BinaryOpText(b->op)) + " " + Dump(b->lhs) + " " + Dump(b->rhs) + ")";
    }
    case NodeKind::kAggregateExpr: {
      auto* a = static_cast<const AggregateExpr*>(n);
      std::string s = "(" + std::string(AggregateOpText(a->op));
      if (a->param) s += " " + Dump(a->param);
      return s + " " + Dump(a->expr) + ")";
    }
    case NodeKind::kCall: {
      auto* c = static_cast<const Call*>(n);
      std::string s = "(" + std::string(c->func->name);
      for (Node* arg : c->args) s += " " + Dump(arg);
      return s + ")";
    }
    case NodeKind::kSubqueryExpr: {
      auto* s = static_cast<const SubqueryExpr*>(n);
      return "(subquery " + Dump(s->expr) + ")";
    }
  }
  // Reached only if kind holds a value outside the cases listed above.
  return "?";
}

}  // namespace vantrel::promql::testing
