// ExpressionAdjuster confines a PromQL expression to one project: every
// series selector of the expression, at any depth, is made to carry the
// equality matcher project_id="<project>", and the expression is printed back
// as the text to send to Prometheus in place of the client's.
//
// The empty project id means "all projects": nothing is added, and the first
// project_id matcher of each selector is removed instead.
//
// Thread-safety: an adjuster is immutable after construction; Adjust may be
// called from many threads at once. Each call parses into its own tree.
#pragma once

#include <string>
#include <string_view>

#include "promql/arena.h"
#include "promql/ast.h"

namespace vantrel::promql {

class ExpressionAdjuster {
 public:
  // The label that carries the project of a series, compared byte for byte.
  static constexpr std::string_view kProjectLabel = "project_id";

  // `project_id` is used as given (compared byte for byte, not validated);
  // empty means no restriction.
  explicit ExpressionAdjuster(std::string project_id);

  // The outcome of Adjust: on success `ok` is true and `text` holds the
  // confined expression; otherwise `ok` is false, `text` is empty and
  // `error` says why (a parse or type error, or a selector left with no
  // matcher at all). Error wording is for logs; callers answer every error
  // the same way.
  struct Result {
    bool ok = false;
    std::string text;
    std::string error;
  };

  // Parses `query`, rewrites every selector with adjustPayload and prints the
  // tree.
  Result Adjust(std::string_view query) const;

  // Rewrites, in place, every selector at or below `node` (depth first:
  // left before right, an aggregation's parameter before its expression,
  // arguments in order). Matchers it appends are allocated in `arena`, which
  // must be the arena of the tree; they view this adjuster's project id, so
  // the adjuster must outlive the tree. Returns false when a selector was left
  // with neither a metric name nor a matcher (possible only for the empty
  // project id); the walk still visits every selector.
  bool radjust(Node* node, Arena& arena) const;

  // The project rule for the matcher list of one selector; returns the list
  // the selector must hold afterwards. The first project_id matcher is the
  // one that counts: with a project id it becomes project_id="<project>"
  // (unless it already is exactly that), or such a matcher is appended when
  // there is none; with the empty project id it is removed. Later project_id
  // matchers are kept as they are. A matcher it makes views this adjuster's
  // project id, so the adjuster must outlive the list.
  MatcherList adjustPayload(MatcherList matchers, Arena& arena) const;

  const std::string& project_id() const { return project_id_; }

 private:
  std::string project_id_;
};

}  // namespace vantrel::promql
