/*
 * Gives the spelling, grouping and precedence of the tree's enums, and grows and shrinks matcher
 * lists in place. Each text function maps an enum value to a fixed string and falls back to "?"
 * for a value outside the enum. MatcherList storage lives in an arena: Append doubles it there and
 * Erase shifts within it, so a list never frees memory.
 */
#include "promql/ast.h"

#include <algorithm>

namespace vantrel::promql {

std::string_view ValueTypeName(ValueType type) {
  switch (type) {
    case ValueType::kScalar: return "scalar";
    case ValueType::kVector: return "instant vector";
    case ValueType::kMatrix: return "range vector";
    case ValueType::kString: return "string";
  }
  return "?";
}

std::string_view MatchOpText(MatchOp op) {
  switch (op) {
    case MatchOp::kEqual: return "=";
    case MatchOp::kNotEqual: return "!=";
    case MatchOp::kRegexMatch: return "=~";
    case MatchOp::kRegexNoMatch: return "!~";
  }
  return "?";
}

// Capacity starts at 4 and doubles (4, 8, 16, ...); the outgrown array stays in the arena, and the
// old matchers are copied across before the new one is written.
void MatcherList::Append(Arena& arena, const Matcher& m) {
  if (size_ == capacity_) {
    std::uint32_t cap = capacity_ == 0 ? 4 : capacity_ * 2;
    Matcher* grown = arena.AllocateArray<Matcher>(cap);
    std::copy(data_, data_ + size_, grown);
    data_ = grown;
    capacity_ = cap;
  }
  data_[size_++] = m;
}

// Shifts each later matcher one slot left; capacity is unchanged, so a later Append reuses the
// freed slot. Erasing the last index copies nothing.
void MatcherList::Erase(std::uint32_t index) {
  std::copy(data_ + index + 1, data_ + size_, data_ + index);
  --size_;
}

std::string_view BinaryOpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSub: return "-";
    case BinaryOp::kMul: return "*";
    case BinaryOp::kDiv: return "/";
    case BinaryOp::kMod: return "%";
    case BinaryOp::kPow: return "^";
    case BinaryOp::kEql: return "==";
    case BinaryOp::kNeq: return "!=";
    case BinaryOp::kLss: return "<";
    case BinaryOp::kLte: return "<=";
    case BinaryOp::kGtr: return ">";
    case BinaryOp::kGte: return ">=";
    case BinaryOp::kAnd: return "and";
    case BinaryOp::kOr: return "or";
    case BinaryOp::kUnless: return "unless";
  }
  return "?";
}

// Relies on the declared order of BinaryOp, where kEql through kGte are contiguous.
bool IsComparison(BinaryOp op) { return op >= BinaryOp::kEql && op <= BinaryOp::kGte; }

// True for kAnd, kOr and kUnless, the last enumerators; any operator declared after them would
// also count.
bool IsSetOperator(BinaryOp op) { return op >= BinaryOp::kAnd; }

// Higher binds tighter: in a + b * c, '*' at 5 beats '+' at 4, so the product groups first.
int Precedence(BinaryOp op) {
  switch (op) {
    case BinaryOp::kOr: return 1;
    case BinaryOp::kAnd:
    case BinaryOp::kUnless: return 2;
    case BinaryOp::kEql:
    case BinaryOp::kNeq:
    case BinaryOp::kLss:
    case BinaryOp::kLte:
    case BinaryOp::kGtr:
    case BinaryOp::kGte: return 3;
    case BinaryOp::kAdd:
    case BinaryOp::kSub: return 4;
    case BinaryOp::kMul:
    case BinaryOp::kDiv:
    case BinaryOp::kMod: return 5;
    case BinaryOp::kPow: return 6;
  }
  return 0;
}

// Only '^' groups right to left, so 2 ^ 3 ^ 2 means 2 ^ (3 ^ 2).
bool IsRightAssociative(BinaryOp op) { return op == BinaryOp::kPow; }

std::string_view AggregateOpText(AggregateOp op) {
  switch (op) {
    case AggregateOp::kSum: return "sum";
    case AggregateOp::kAvg: return "avg";
    case AggregateOp::kCount: return "count";
    case AggregateOp::kMin: return "min";
    case AggregateOp::kMax: return "max";
    case AggregateOp::kStddev: return "stddev";
    case AggregateOp::kStdvar: return "stdvar";
    case AggregateOp::kTopk: return "topk";
    case AggregateOp::kBottomk: return "bottomk";
    case AggregateOp::kCountValues: return "count_values";
    case AggregateOp::kQuantile: return "quantile";
  }
  return "?";
}

bool TakesParameter(AggregateOp op) {
  return op == AggregateOp::kTopk || op == AggregateOp::kBottomk ||
         op == AggregateOp::kCountValues || op == AggregateOp::kQuantile;
}

}  // namespace vantrel::promql
