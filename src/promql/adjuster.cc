#include "promql/adjuster.h"

#include <utility>

#include "promql/parser.h"
#include "promql/printer.h"

namespace vantrel::promql {

ExpressionAdjuster::ExpressionAdjuster(std::string project_id) : project_id_(std::move(project_id)) {}

ExpressionAdjuster::Result ExpressionAdjuster::Adjust(std::string_view query) const {
  Result result;
  Arena arena;
  Node* root = Parse(query, arena, &result.error);
  if (root == nullptr) return result;
  if (!radjust(root, arena)) {
    // Only the empty project id removes matchers: a selector such as
    // {project_id="x"} is then left with no matcher at all, which no query
    // text can express. Failing here makes the caller answer 500 rather than
    // forward a broken query.
    result.error = "a selector is left without any matcher once its project_id matcher is removed";
    return result;
  }
  result.text.reserve(query.size() + 2 * (project_id_.size() + kProjectLabel.size() + 8) + 16);
  Print(*root, &result.text);
  result.ok = true;
  return result;
}

bool ExpressionAdjuster::radjust(Node* node, Arena& arena) const {
  bool every_selector_kept_a_matcher = true;
  // An explicit stack: chains of binary operators can make trees far deeper
  // than any thread stack would allow for recursion.
  ArenaStack<Node*> pending(arena);
  pending.push_back(node);
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    switch (n->kind) {
      case NodeKind::kNumberLiteral:
      case NodeKind::kStringLiteral:
        break;
      case NodeKind::kVectorSelector:
      case NodeKind::kMatrixSelector: {
        auto* sel = static_cast<VectorSelector*>(n);
        sel->matchers = adjustPayload(sel->matchers, arena);
        if (sel->matchers.empty() && sel->name.empty()) every_selector_kept_a_matcher = false;
        break;
      }
      case NodeKind::kParenExpr:
        pending.push_back(static_cast<ParenExpr*>(n)->expr);
        break;
      case NodeKind::kUnaryExpr:
        pending.push_back(static_cast<UnaryExpr*>(n)->expr);
        break;
      case NodeKind::kBinaryExpr: {
        auto* b = static_cast<BinaryExpr*>(n);
        pending.push_back(b->rhs);  // pushed first, visited last
        pending.push_back(b->lhs);
        break;
      }
      case NodeKind::kAggregateExpr: {
        auto* a = static_cast<AggregateExpr*>(n);
        pending.push_back(a->expr);
        if (a->param != nullptr) pending.push_back(a->param);
        break;
      }
      case NodeKind::kCall: {
        auto* c = static_cast<Call*>(n);
        for (std::uint32_t i = c->args.size; i > 0; --i) pending.push_back(c->args[i - 1]);
        break;
      }
      case NodeKind::kSubqueryExpr:
        pending.push_back(static_cast<SubqueryExpr*>(n)->expr);
        break;
    }
  }
  return every_selector_kept_a_matcher;
}

MatcherList ExpressionAdjuster::adjustPayload(MatcherList matchers, Arena& arena) const {
  for (std::uint32_t i = 0; i < matchers.size(); ++i) {
    Matcher& m = matchers[i];
    if (m.name != kProjectLabel) continue;
    if (project_id_.empty()) {
      matchers.Erase(i);
    } else if (m.op != MatchOp::kEqual || m.value != project_id_) {
      m = MakeEqualMatcher(kProjectLabel, project_id_);
    }
    return matchers;
  }
  if (!project_id_.empty()) matchers.Append(arena, MakeEqualMatcher(kProjectLabel, project_id_));
  return matchers;
}

}  // namespace vantrel::promql
