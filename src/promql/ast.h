// The expression tree of a PromQL query: ten node kinds, label matchers and
// the lists that hold them. Every node, list and unescaped string lives in the
// Arena of the parse that made it; nodes are plain structs, trivially
// destructible, linked by pointers. A tree belongs to the call that parsed it
// and may be changed in place by that call (the adjuster rewrites matcher
// lists); it is not safe to share a tree between threads while it is changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "promql/arena.h"

namespace vantrel::promql {

// The kind of value an expression evaluates to.
enum class ValueType : std::uint8_t { kScalar, kVector, kMatrix, kString };

// "scalar", "instant vector", "range vector" or "string".
std::string_view ValueTypeName(ValueType type);

// ---------------------------------------------------------------------------
// Label matchers.

enum class MatchOp : std::uint8_t { kEqual, kNotEqual, kRegexMatch, kRegexNoMatch };

// "=", "!=", "=~" or "!~".
std::string_view MatchOpText(MatchOp op);

// One label matcher. `name` and `value` view the query text, the tree's arena
// or (for the project matcher) the adjuster's project id; the value is the
// unescaped text. A regular-expression matcher has already been checked to
// compile (anchored as ^(?:value)$) when the parser made it; the tree does not
// keep the compiled pattern because nothing after the parse matches with it.
struct Matcher {
  std::string_view name;
  std::string_view value;
  MatchOp op = MatchOp::kEqual;
};

// An equality matcher; never fails.
inline Matcher MakeEqualMatcher(std::string_view name, std::string_view value) {
  return Matcher{name, value, MatchOp::kEqual};
}

// The ordered matcher list of a selector, stored in the arena.
class MatcherList {
 public:
  MatcherList() = default;

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Matcher& operator[](std::uint32_t i) { return data_[i]; }
  const Matcher& operator[](std::uint32_t i) const { return data_[i]; }
  Matcher* begin() { return data_; }
  Matcher* end() { return data_ + size_; }
  const Matcher* begin() const { return data_; }
  const Matcher* end() const { return data_ + size_; }

  // Appends `m`, growing the storage inside `arena` when full.
  void Append(Arena& arena, const Matcher& m);
  // Removes the matcher at `index` (< size()), keeping the others in order.
  void Erase(std::uint32_t index);

 private:
  Matcher* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// A fixed list stored in the arena (labels of a grouping clause, arguments).
template <typename T>
struct ArenaSpan {
  T* data = nullptr;
  std::uint32_t size = 0;

  T* begin() const { return data; }
  T* end() const { return data + size; }
  T& operator[](std::uint32_t i) const { return data[i]; }
  bool empty() const { return size == 0; }
};

using LabelList = ArenaSpan<std::string_view>;

// ---------------------------------------------------------------------------
// Operators and functions.

enum class BinaryOp : std::uint8_t {
  kAdd, kSub, kMul, kDiv, kMod, kPow,
  kEql, kNeq, kLss, kLte, kGtr, kGte,
  kAnd, kOr, kUnless,
};

// The operator as printed: "+", "==", "and", ...
std::string_view BinaryOpText(BinaryOp op);
bool IsComparison(BinaryOp op);
bool IsSetOperator(BinaryOp op);
// Binding strength, 1 (loosest, "or") to 6 ("^").
int Precedence(BinaryOp op);
bool IsRightAssociative(BinaryOp op);

enum class AggregateOp : std::uint8_t {
  kSum, kAvg, kCount, kMin, kMax, kStddev, kStdvar,
  kTopk, kBottomk, kCountValues, kQuantile,
};

// The operator name in lower case: "sum", "count_values", ...
std::string_view AggregateOpText(AggregateOp op);
// True for topk, bottomk, count_values and quantile, which take a parameter.
bool TakesParameter(AggregateOp op);

enum class VectorMatchCard : std::uint8_t { kOneToOne, kManyToOne, kOneToMany, kManyToMany };

// The on/ignoring clause of a binary operation between two instant vectors.
struct VectorMatching {
  VectorMatchCard card = VectorMatchCard::kOneToOne;
  bool on = false;       // written with "on" (else "ignoring")
  LabelList labels;      // the on/ignoring labels
  LabelList include;     // the group_left/group_right labels
};

struct Function;  // functions.h

// ---------------------------------------------------------------------------
// Nodes.

enum class NodeKind : std::uint8_t {
  kNumberLiteral,
  kStringLiteral,
  kVectorSelector,
  kMatrixSelector,
  kParenExpr,
  kUnaryExpr,
  kBinaryExpr,
  kAggregateExpr,
  kCall,
  kSubqueryExpr,
};

// Common head of every node: its kind and the type it evaluates to.
struct Node {
  NodeKind kind;
  ValueType type;
};

struct NumberLiteral : Node {
  double value = 0;
};

struct StringLiteral : Node {
  std::string_view value;  // unescaped
};

// An instant vector selector. Durations here and below are whole
// milliseconds; zero means "not written".
struct VectorSelector : Node {
  std::string_view name;   // metric name written in front of the braces, or empty
  MatcherList matchers;    // written matchers, then __name__="name" when named
  std::int64_t offset_ms = 0;
};

// A range vector selector: an instant vector selector with a range.
struct MatrixSelector : VectorSelector {
  std::int64_t range_ms = 0;
};

struct ParenExpr : Node {
  Node* expr = nullptr;
};

struct UnaryExpr : Node {
  char op = '-';  // '-' or '+'
  Node* expr = nullptr;
};

struct BinaryExpr : Node {
  BinaryOp op = BinaryOp::kAdd;
  bool return_bool = false;
  Node* lhs = nullptr;
  Node* rhs = nullptr;
  VectorMatching* matching = nullptr;  // null when not written or dropped
};

struct AggregateExpr : Node {
  AggregateOp op = AggregateOp::kSum;
  bool without = false;
  Node* param = nullptr;  // only for operators that take one
  Node* expr = nullptr;
  LabelList grouping;
};

struct Call : Node {
  const Function* func = nullptr;
  ArenaSpan<Node*> args;
};

struct SubqueryExpr : Node {
  Node* expr = nullptr;
  std::int64_t range_ms = 0;
  std::int64_t step_ms = 0;    // zero when not written
  std::int64_t offset_ms = 0;
};

}  // namespace vantrel::promql
