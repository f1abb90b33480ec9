/*
 * Turns PromQL text into an arena-allocated expression tree in one pass, reading one token ahead
 * from the Lexer and checking operand types as each node is built. ParseExpr combines binary
 * operators by precedence with explicit operand and operator stacks; ParseUnary, ParsePostfix and
 * ParsePrimary handle signs, ranges, subqueries, offsets, literals, selectors, calls and
 * aggregations. Parentheses, call arguments and aggregation operands re-enter ParseExpr, counted
 * by depth_ against kMaxNestingDepth. All nesting levels share the arena-backed work stacks, each
 * level using only the part above the size it found on entry. The first error stops the parse:
 * every method returns null or false up the chain, and only that first message is kept.
 */
#include "promql/parser.h"

#include <cmath>
#include <limits>
#include <optional>

#include "promql/duration.h"
#include "promql/functions.h"
#include "promql/lexer.h"
#include "promql/number.h"
#include "promql/quote.h"
#include "promql/regex.h"

namespace vantrel::promql {
namespace {

// Label under which a selector's metric name is stored as an equality matcher, so a name and a
// matcher on this label cannot both be given.
constexpr std::string_view kMetricNameLabel = "__name__";

// A binary operator read but not yet combined with its operands.
struct PendingOp {
  // Kept on ops_ until Reduce pairs it with the two operands on top of operands_.
  BinaryOp op;
  bool return_bool;
  // Null when no on/ignoring clause was given; points to an arena object otherwise.
  VectorMatching* matching;
};

// Maps the current token to a binary operator and returns false for anything else, which ends
// ParseExpr's loop. Set operators arrive as identifier tokens carrying a keyword, because the
// lexer classifies words rather than emitting operator tokens for them.
bool ToBinaryOp(const Token& t, BinaryOp* op) {
  switch (t.kind) {
    case TokenKind::kAdd: *op = BinaryOp::kAdd; return true;
    case TokenKind::kSub: *op = BinaryOp::kSub; return true;
    case TokenKind::kMul: *op = BinaryOp::kMul; return true;
    case TokenKind::kDiv: *op = BinaryOp::kDiv; return true;
    case TokenKind::kMod: *op = BinaryOp::kMod; return true;
    case TokenKind::kPow: *op = BinaryOp::kPow; return true;
    case TokenKind::kEqlEql: *op = BinaryOp::kEql; return true;
    case TokenKind::kNeq: *op = BinaryOp::kNeq; return true;
    case TokenKind::kLss: *op = BinaryOp::kLss; return true;
    case TokenKind::kLte: *op = BinaryOp::kLte; return true;
    case TokenKind::kGtr: *op = BinaryOp::kGtr; return true;
    case TokenKind::kGte: *op = BinaryOp::kGte; return true;
    case TokenKind::kIdentifier:
      switch (t.keyword) {
        case Keyword::kAnd: *op = BinaryOp::kAnd; return true;
        case Keyword::kOr: *op = BinaryOp::kOr; return true;
        case Keyword::kUnless: *op = BinaryOp::kUnless; return true;
        default: return false;
      }
    default:
      return false;
  }
}

// Returns nullopt for every keyword that is not an aggregation, so ParsePrimary can test the
// keyword and convert it in one step.
std::optional<AggregateOp> ToAggregateOp(Keyword k) {
  switch (k) {
    case Keyword::kSum: return AggregateOp::kSum;
    case Keyword::kAvg: return AggregateOp::kAvg;
    case Keyword::kCount: return AggregateOp::kCount;
    case Keyword::kMin: return AggregateOp::kMin;
    case Keyword::kMax: return AggregateOp::kMax;
    case Keyword::kStddev: return AggregateOp::kStddev;
    case Keyword::kStdvar: return AggregateOp::kStdvar;
    case Keyword::kTopk: return AggregateOp::kTopk;
    case Keyword::kBottomk: return AggregateOp::kBottomk;
    case Keyword::kCountValues: return AggregateOp::kCountValues;
    case Keyword::kQuantile: return AggregateOp::kQuantile;
    default: return std::nullopt;
  }
}

// Whether a matcher accepts a series that lacks its label (empty value).
bool MatchesEmpty(MatchOp op, std::string_view value, bool pattern_matches_empty) {
  // For example {a=""} and {a!~"x"} accept the empty value, while {a!=""} and {a="x"} do not.
  switch (op) {
    case MatchOp::kEqual: return value.empty();
    case MatchOp::kNotEqual: return !value.empty();
    case MatchOp::kRegexMatch: return pattern_matches_empty;
    case MatchOp::kRegexNoMatch: return !pattern_matches_empty;
  }
  return false;
}

class Parser {
 public:
  Parser(std::string_view input, Arena& arena)
      : lexer_(input), arena_(arena), operands_(arena), ops_(arena), signs_(arena),
        labels_(arena), args_(arena) {}

  // Reads the first token itself, so an input holding only whitespace or comments is reported as
  // an empty query. A complete expression followed by more text, as in "up )", is refused at the
  // leftover token.
  Node* ParseAll(std::string* error) {
    Advance();
    Node* root = nullptr;
    if (tok_.kind == TokenKind::kEnd) {
      Fail("empty query");
    } else {
      root = ParseExpr();
      if (root != nullptr && tok_.kind != TokenKind::kEnd) {
        Unexpected("end of input");
        root = nullptr;
      }
    }
    if (root == nullptr) *error = std::move(error_);
    return root;
  }

 private:
  // --- Token handling and errors. ---------------------------------------

  void Advance() { tok_ = lexer_.Next(); }

  // Returns null so callers can write "return Fail(...)" from methods that return Node*.
  std::nullptr_t Fail(std::string_view message) { return FailAt(tok_.pos, message); }

  std::nullptr_t FailAt(std::uint32_t pos, std::string_view message) {
    // Only the first message is kept; later calls made while failure propagates leave it
    // untouched. The position is written one-based: byte offset 0 becomes "char 1".
    if (error_.empty()) {
      error_ = "parse error at char ";
      error_ += std::to_string(pos + 1);
      error_ += ": ";
      error_ += message;
    }
    return nullptr;
  }

  // Reports the current token as unexpected where `wanted` was expected.
  std::nullptr_t Unexpected(std::string_view wanted) {
    // A lexer error token carries its own reason, which is more precise than "unexpected".
    if (tok_.kind == TokenKind::kError) return Fail(lexer_.error());
    std::string m = "unexpected ";
    if (tok_.kind == TokenKind::kEnd) {
      m += "end of input";
    } else {
      // Long tokens (a string literal can be large) are cut short: the
      // message is for logs.
      constexpr std::size_t kMaxShown = 40;
      m += '"';
      m += tok_.text.substr(0, kMaxShown);
      if (tok_.text.size() > kMaxShown) m += "...";
      m += '"';
    }
    m += ", expected ";
    m += wanted;
    return Fail(m);
  }

  // On a match the token is consumed; on a mismatch nothing is consumed and the error is recorded.
  bool Expect(TokenKind kind, std::string_view wanted) {
    if (tok_.kind != kind) {
      Unexpected(wanted);
      return false;
    }
    Advance();
    return true;
  }

  // Keywords are only ever identifier tokens, so a kind check plus the keyword is enough.
  bool IsKeyword(Keyword k) const { return tok_.kind == TokenKind::kIdentifier && tok_.keyword == k; }

  std::nullptr_t TypeError(std::uint32_t pos, std::string_view what, ValueType want, ValueType got) {
    std::string m(what);
    m += ": expected ";
    m += ValueTypeName(want);
    m += ", got ";
    m += ValueTypeName(got);
    return FailAt(pos, m);
  }

  // Sets only kind and type; each caller fills the remaining fields.
  template <typename T>
  T* NewNode(NodeKind kind, ValueType type) {
    T* n = arena_.New<T>();
    n->kind = kind;
    n->type = type;
    return n;
  }

  // --- Expressions. -------------------------------------------------------

  // expr := unary (binop modifiers unary)*, combined by precedence with an
  // explicit operator stack so that long chains need no recursion.
  Node* ParseExpr() {
    // Each parenthesis, call argument and aggregation operand passes through here, so depth_
    // bounds recursion; operator chains loop instead of recursing.
    if (++depth_ > kMaxNestingDepth) return Fail("expression nested too deeply");
    // Operators below this mark belong to an enclosing level and must not be reduced by this one.
    const std::size_t ops_base = ops_.size();
    Node* operand = ParseUnary();
    if (operand == nullptr) return nullptr;
    operands_.push_back(operand);
    BinaryOp op;
    while (ToBinaryOp(tok_, &op)) {
      Advance();
      PendingOp pending{op, false, nullptr};
      if (!ParseBinaryModifiers(&pending)) return nullptr;
      while (ops_.size() > ops_base) {
        BinaryOp top = ops_.back().op;
        // Reduce while the stacked operator binds tighter, or equally tight when the new one is
        // left-associative. For "a - b - c" the second "-" finds "-" on top with equal precedence
        // and reduces (a - b) before being pushed.
        if (Precedence(top) > Precedence(op) || (Precedence(top) == Precedence(op) && !IsRightAssociative(op))) {
          if (!Reduce()) return nullptr;
        } else {
          break;
        }
      }
      // Pushed only after the reductions, so it sits above every operator that bound tighter.
      ops_.push_back(pending);
      // Taken before ParseUnary consumes the operand, so the error points at its start.
      const auto operand_pos = tok_.pos;
      operand = ParseUnary();
      if (operand == nullptr) return nullptr;
      // A comparison without bool is refused as soon as both its left side
      // and the first operand on its right are scalars, even when operators
      // that bind tighter later make the right side a vector: `1 < 2 * up`
      // is an error, `1 < up * 2` is not.
      if (IsComparison(op) && !pending.return_bool && operands_.back()->type == ValueType::kScalar &&
          operand->type == ValueType::kScalar) {
        return FailAt(operand_pos, "comparisons between scalars must use the bool modifier");
      }
      operands_.push_back(operand);
    }
    // At the end of the chain every operator left at this level is reduced; the single remaining
    // operand above this level's base is the result.
    while (ops_.size() > ops_base) {
      if (!Reduce()) return nullptr;
    }
    Node* result = operands_.back();
    operands_.pop_back();
    --depth_;
    return result;
  }

  // modifiers := ["bool"] [("on" | "ignoring") labels [("group_left" | "group_right") [labels]]]
  bool ParseBinaryModifiers(PendingOp* p) {
    // "bool" is only accepted directly after the operator, before any on/ignoring clause.
    if (IsKeyword(Keyword::kBool)) {
      if (!IsComparison(p->op)) {
        Fail("bool modifier can only be used on comparison operators");
        return false;
      }
      p->return_bool = true;
      Advance();
    }
    if (IsKeyword(Keyword::kOn) || IsKeyword(Keyword::kIgnoring)) {
      VectorMatching* m = arena_.New<VectorMatching>();
      // Both clauses share one object; on says which labels to match on, its absence means
      // ignoring them.
      m->on = tok_.keyword == Keyword::kOn;
      Advance();
      if (!ParseLabelList(&m->labels)) return false;
      if (IsKeyword(Keyword::kGroupLeft) || IsKeyword(Keyword::kGroupRight)) {
        m->card = tok_.keyword == Keyword::kGroupLeft ? VectorMatchCard::kManyToOne
                                                      : VectorMatchCard::kOneToMany;
        Advance();
        // The include list after group_left/group_right is optional and is only parsed when a "("
        // follows.
        if (tok_.kind == TokenKind::kLeftParen && !ParseLabelList(&m->include)) return false;
      }
      p->matching = m;
    }
    return true;
  }

  // Combines the top operator with the top two operands, checking types.
  bool Reduce() {
    // Pops one operator and two operands, then writes the new node into the left operand's slot,
    // so the operand stack shrinks by one.
    PendingOp p = ops_.back();
    ops_.pop_back();
    Node* rhs = operands_.back();
    operands_.pop_back();
    Node* lhs = operands_.back();
    ValueType lt = lhs->type, rt = rhs->type;
    // Errors here are placed at the current token, which lies after the right operand, not at the
    // operator.
    const auto pos = tok_.pos;
    auto instant = [](ValueType t) { return t == ValueType::kScalar || t == ValueType::kVector; };
    if (!instant(lt) || !instant(rt)) {
      FailAt(pos, std::string("binary operator \"") + std::string(BinaryOpText(p.op)) +
                      "\" needs scalar or instant vector operands, got " +
                      std::string(ValueTypeName(instant(lt) ? rt : lt)));
      return false;
    }
    const bool both_scalar = lt == ValueType::kScalar && rt == ValueType::kScalar;
    // Repeats the scalar-comparison check on the final operand types, after tighter operators have
    // been combined.
    if (IsComparison(p.op) && !p.return_bool && both_scalar) {
      FailAt(pos, "comparisons between scalars must use the bool modifier");
      return false;
    }
    // Set operators need vectors on both sides; a scalar on either side is refused.
    if (IsSetOperator(p.op) && (lt == ValueType::kScalar || rt == ValueType::kScalar)) {
      FailAt(pos, std::string("set operator \"") + std::string(BinaryOpText(p.op)) +
                      "\" not allowed with a scalar operand");
      return false;
    }
    VectorMatching* m = p.matching;
    if (m != nullptr) {
      if (lt != ValueType::kVector || rt != ValueType::kVector) {
        if (!m->labels.empty()) {
          FailAt(pos, "vector matching only allowed between instant vectors");
          return false;
        }
        // For example "1 + on() up": an empty on() with a scalar side is accepted and simply
        // discarded.
        m = nullptr;  // names no labels: nothing to match, so it is dropped
      } else {
        if (IsSetOperator(p.op)) {
          if (m->card == VectorMatchCard::kManyToOne || m->card == VectorMatchCard::kOneToMany) {
            FailAt(pos, "no grouping allowed for set operations");
            return false;
          }
          // Set operators always match many-to-many, so explicit grouping is refused and the
          // cardinality is forced.
          m->card = VectorMatchCard::kManyToMany;
        }
        if (m->on) {
          // With "on", a label listed both as a match key and in the group_left/group_right list
          // is contradictory and refused.
          for (std::string_view a : m->labels) {
            for (std::string_view b : m->include) {
              if (a == b) {
                FailAt(pos, std::string("label \"") + std::string(a) +
                                "\" must not occur in on and group clause at once");
                return false;
              }
            }
          }
        }
      }
    }
    // The result is a scalar only when both sides are; any vector operand makes the whole
    // expression a vector.
    auto* n = NewNode<BinaryExpr>(NodeKind::kBinaryExpr, both_scalar ? ValueType::kScalar : ValueType::kVector);
    n->op = p.op;
    n->return_bool = p.return_bool;
    n->lhs = lhs;
    n->rhs = rhs;
    n->matching = m;
    operands_.back() = n;
    return true;
  }

  // unary := ("+" | "-")* postfix; a sign in front of a number literal is
  // folded into it.
  Node* ParseUnary() {
    // Signs go on a shared stack so that a long run such as "- - - x" needs no recursion.
    const std::size_t signs_base = signs_.size();
    while (tok_.kind == TokenKind::kAdd || tok_.kind == TokenKind::kSub) {
      signs_.push_back(SignAt{tok_.kind == TokenKind::kSub ? '-' : '+', tok_.pos});
      Advance();
    }
    Node* e = ParsePrimary();
    if (e == nullptr) return nullptr;
    // Postfix binds tighter than the signs: "-up[5m]" applies "-" to the range, which the type
    // check below then refuses.
    e = ParsePostfix(e);
    if (e == nullptr) return nullptr;
    // Signs are applied innermost first. For "- -3" the literal becomes -3 and then 3, with no
    // UnaryExpr node created.
    while (signs_.size() > signs_base) {
      SignAt s = signs_.back();
      signs_.pop_back();
      if (e->kind == NodeKind::kNumberLiteral) {
        if (s.sign == '-') {
          auto* num = static_cast<NumberLiteral*>(e);
          num->value = -num->value;
        }
        continue;
      }
      if (e->type != ValueType::kScalar && e->type != ValueType::kVector) {
        return FailAt(s.pos, std::string("unary expression only allowed on scalars and instant vectors, got ") +
                                 std::string(ValueTypeName(e->type)));
      }
      auto* u = NewNode<UnaryExpr>(NodeKind::kUnaryExpr, e->type);
      u->op = s.sign;
      u->expr = e;
      e = u;
    }
    return e;
  }

  // postfix := primary (range | subquery | "offset" duration)*
  //   range    := "[" duration "]"            after a selector without offset
  //   subquery := "[" duration ":" [duration] "]"   after an instant vector
  // An offset follows a selector or a subquery, at most once each.
  Node* ParsePostfix(Node* e) {
    // Loops so that forms such as "up[5m] offset 1h" or a subquery followed by an offset chain;
    // each step's own checks limit the order.
    for (;;) {
      if (tok_.kind == TokenKind::kLeftBracket) {
        e = ParseBrackets(e);
      } else if (IsKeyword(Keyword::kOffset)) {
        e = ParseOffset(e);
      } else {
        return e;
      }
      if (e == nullptr) return nullptr;
    }
  }

  // Used for both forms: a ":" after the first duration makes it a subquery, otherwise it is a
  // range. The lexer yields kColon here because it tracks being inside brackets.
  Node* ParseBrackets(Node* e) {
    const auto bracket_pos = tok_.pos;
    Advance();
    std::int64_t range;
    if (!ParseDurationToken(&range)) return nullptr;
    if (tok_.kind == TokenKind::kColon) {
      Advance();
      // The step is optional: "[1h:]" leaves it at 0.
      std::int64_t step = 0;
      if (tok_.kind == TokenKind::kDuration && !ParseDurationToken(&step)) return nullptr;
      if (!Expect(TokenKind::kRightBracket, "\"]\"")) return nullptr;
      // Subqueries are type-checked after the closing bracket, so syntax errors inside the
      // brackets are reported first.
      if (e->type != ValueType::kVector) {
        return TypeError(bracket_pos, "subquery", ValueType::kVector, e->type);
      }
      auto* sq = NewNode<SubqueryExpr>(NodeKind::kSubqueryExpr, ValueType::kMatrix);
      sq->expr = e;
      sq->range_ms = range;
      sq->step_ms = step;
      return sq;
    }
    if (!Expect(TokenKind::kRightBracket, "\"]\" or \":\"")) return nullptr;
    if (e->kind != NodeKind::kVectorSelector) {
      return FailAt(bracket_pos, "a range must follow a series selector");
    }
    // The selector was allocated as a MatrixSelector by ParseSelector, so a range turns it into a
    // matrix selector in place, without copying.
    auto* ms = static_cast<MatrixSelector*>(e);
    // A non-zero offset means "offset" came first, as in "up offset 1h [5m]", which is refused.
    if (ms->offset_ms != 0) return FailAt(bracket_pos, "a range must come before the offset");
    ms->kind = NodeKind::kMatrixSelector;
    ms->type = ValueType::kMatrix;
    ms->range_ms = range;
    return ms;
  }

  Node* ParseOffset(Node* e) {
    const auto offset_pos = tok_.pos;
    Advance();
    std::int64_t offset;
    if (!ParseDurationToken(&offset)) return nullptr;
    // Points at whichever offset field the node kind has; a non-zero value there means an offset
    // was already given.
    std::int64_t* slot = nullptr;
    switch (e->kind) {
      case NodeKind::kVectorSelector:
      case NodeKind::kMatrixSelector:
        slot = &static_cast<VectorSelector*>(e)->offset_ms;
        break;
      case NodeKind::kSubqueryExpr:
        slot = &static_cast<SubqueryExpr*>(e)->offset_ms;
        break;
      default:
        return FailAt(offset_pos, "offset must follow a series selector or a subquery");
    }
    if (*slot != 0) return FailAt(offset_pos, "offset given twice");
    *slot = offset;
    return e;
  }

  // Converts the duration token to milliseconds and consumes it; the failure message states that
  // ParseDuration refuses zero and overlong durations.
  bool ParseDurationToken(std::int64_t* ms) {
    if (tok_.kind != TokenKind::kDuration) {
      Unexpected("a duration");
      return false;
    }
    std::optional<std::int64_t> d = ParseDuration(tok_.text);
    if (!d) {
      Fail("invalid duration (zero or too long)");
      return false;
    }
    *ms = *d;
    Advance();
    return true;
  }

  // Dispatches on the first token of an operand; every branch consumes the tokens it reads.
  Node* ParsePrimary() {
    switch (tok_.kind) {
      case TokenKind::kNumber: {
        std::optional<double> v = ParseNumber(tok_.text);
        if (!v) return Fail("invalid number");
        return MakeNumber(*v);
      }
      case TokenKind::kString: {
        auto* s = NewNode<StringLiteral>(NodeKind::kStringLiteral, ValueType::kString);
        // The token text still includes its quotes; UnquoteLiteral resolves them, using the arena
        // for the result.
        s->value = UnquoteLiteral(tok_.text, arena_);
        Advance();
        return s;
      }
      case TokenKind::kLeftParen: {
        Advance();
        Node* inner = ParseExpr();
        if (inner == nullptr) return nullptr;
        if (!Expect(TokenKind::kRightParen, "\")\"")) return nullptr;
        // The parenthesis node keeps the inner type, so "(1)" is still a scalar for later checks.
        auto* p = NewNode<ParenExpr>(NodeKind::kParenExpr, inner->type);
        p->expr = inner;
        return p;
      }
      case TokenKind::kLeftBrace:
        return ParseSelector({});
      case TokenKind::kMetricIdentifier: {
        std::string_view name = tok_.text;
        Advance();
        return ParseSelector(name);
      }
      case TokenKind::kIdentifier: {
        // Inf and NaN are keywords in any letter case, turned straight into number literals.
        if (tok_.keyword == Keyword::kInf) return MakeNumber(HUGE_VAL);
        if (tok_.keyword == Keyword::kNan) return MakeNumber(std::numeric_limits<double>::quiet_NaN());
        // An aggregation keyword always starts an aggregation, whatever follows it.
        if (std::optional<AggregateOp> agg = ToAggregateOp(tok_.keyword)) return ParseAggregate(*agg);
        // Any other keyword (by, offset, and, ...) cannot start an operand.
        if (tok_.keyword != Keyword::kNone) return Unexpected("an expression");
        std::string_view name = tok_.text;
        const auto name_pos = tok_.pos;
        Advance();
        // A plain word followed by "(" is a function call; otherwise it is a metric name.
        if (tok_.kind == TokenKind::kLeftParen) return ParseCall(name, name_pos);
        return ParseSelector(name);
      }
      default:
        return Unexpected("an expression");
    }
  }

  // Consumes the current token, which is the number or the Inf/NaN keyword it came from.
  Node* MakeNumber(double v) {
    auto* n = NewNode<NumberLiteral>(NodeKind::kNumberLiteral, ValueType::kScalar);
    n->value = v;
    Advance();
    return n;
  }

  // selector := [name] ["{" [matcher ("," matcher)* [","]] "}"]
  Node* ParseSelector(std::string_view name) {
    // Allocated as the larger MatrixSelector type with vector kind so that ParseBrackets can later
    // attach a range in place.
    auto* sel = NewNode<MatrixSelector>(NodeKind::kVectorSelector, ValueType::kVector);
    sel->name = name;
    const auto pos = tok_.pos;
    // Stays true only if every matcher accepts the empty value; the metric name counts as a
    // matcher that does not.
    bool all_match_empty = true;
    if (tok_.kind == TokenKind::kLeftBrace) {
      Advance();
      // After a comma the loop checks for "}" again, so a trailing comma as in {a="b",} is
      // accepted.
      while (tok_.kind != TokenKind::kRightBrace) {
        if (tok_.kind != TokenKind::kIdentifier) return Unexpected("a label name");
        Matcher m;
        m.name = tok_.text;
        Advance();
        switch (tok_.kind) {
          case TokenKind::kAssign: m.op = MatchOp::kEqual; break;
          case TokenKind::kNeq: m.op = MatchOp::kNotEqual; break;
          case TokenKind::kEqlRegex: m.op = MatchOp::kRegexMatch; break;
          case TokenKind::kNeqRegex: m.op = MatchOp::kRegexNoMatch; break;
          default: return Unexpected("a label matching operator");
        }
        Advance();
        if (tok_.kind != TokenKind::kString) return Unexpected("a string");
        m.value = UnquoteLiteral(tok_.text, arena_);
        bool pattern_matches_empty = false;
        if (m.op == MatchOp::kRegexMatch || m.op == MatchOp::kRegexNoMatch) {
          std::string why;
          if (!CheckMatcherPattern(m.value, &pattern_matches_empty, &why)) return Fail(why);
        }
        all_match_empty = all_match_empty && MatchesEmpty(m.op, m.value, pattern_matches_empty);
        // Without a name before the braces, a __name__ matcher is allowed and acts as the name.
        if (!name.empty() && m.name == kMetricNameLabel) {
          return Fail("metric name must not be set twice");
        }
        sel->matchers.Append(arena_, m);
        Advance();
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (tok_.kind != TokenKind::kRightBrace) {
          return Unexpected("\",\" or \"}\"");
        }
      }
      Advance();
    }
    if (!name.empty()) {
      // The name is stored as the last matcher, after those written in braces.
      sel->matchers.Append(arena_, MakeEqualMatcher(kMetricNameLabel, name));
      all_match_empty = false;
    }
    // Reached only for "{}", since a name always adds a matcher.
    if (sel->matchers.empty()) {
      return FailAt(pos, "selector needs a metric name or a matcher");
    }
    // For example {job=""} or {job=~".*"} would select every series, so they are refused.
    if (all_match_empty) {
      return FailAt(pos, "selector needs at least one matcher that does not match the empty string");
    }
    return sel;
  }

  // call := name "(" [expr ("," expr)*] ")"
  Node* ParseCall(std::string_view name, std::uint32_t name_pos) {
    // Checked before parsing arguments, so an unknown name is reported at the name itself.
    const Function* f = LookupFunction(name);
    if (f == nullptr) {
      return FailAt(name_pos, std::string("unknown function \"") + std::string(name) + "\"");
    }
    Advance();  // "("
    // Arguments are gathered above this mark on the shared args_ stack, because nested calls push
    // their own arguments on it too.
    const std::size_t base = args_.size();
    if (tok_.kind == TokenKind::kRightParen) {
      Advance();
    } else {
      for (;;) {
        Node* arg = ParseExpr();
        if (arg == nullptr) return nullptr;
        args_.push_back(arg);
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (tok_.kind == TokenKind::kRightParen) {
          Advance();
          break;
        } else {
          return Unexpected("\",\" or \")\"");
        }
      }
    }
    const std::size_t n = args_.size() - base;
    const std::size_t declared = f->num_arg_types;
    // variadic 0 needs exactly the declared count; a positive value allows the last argument to be
    // omitted; a negative value allows any number from declared-1 up. With 2 declared and variadic
    // 1, one or two arguments are accepted.
    bool arity_ok = f->variadic == 0   ? n == declared
                    : f->variadic > 0 ? n + 1 >= declared && n <= declared
                                      : n + 1 >= declared;
    if (!arity_ok) {
      return FailAt(name_pos, std::string("wrong number of arguments in call to \"") +
                                  std::string(f->name) + "\"");
    }
    auto* call = NewNode<Call>(NodeKind::kCall, f->return_type);
    call->func = f;
    call->args.size = static_cast<std::uint32_t>(n);
    call->args.data = arena_.AllocateArray<Node*>(n);
    for (std::size_t i = 0; i < n; ++i) {
      Node* arg = args_[base + i];
      // Arguments beyond the declared list take the type of the last declared argument.
      ValueType want = f->arg_types[i < declared ? i : declared - 1];
      if (arg->type != want) {
        return TypeError(name_pos, std::string("argument ") + std::to_string(i + 1) + " of \"" +
                                       std::string(f->name) + "\"",
                         want, arg->type);
      }
      call->args.data[i] = arg;
    }
    // Drops this call's arguments from the shared stack once they are copied into the arena array.
    args_.truncate(base);
    return call;
  }

  // aggregation := op [grouping] "(" [param ","] expr ")" [grouping]
  Node* ParseAggregate(AggregateOp op) {
    const auto op_pos = tok_.pos;
    Advance();
    auto* agg = NewNode<AggregateExpr>(NodeKind::kAggregateExpr, ValueType::kVector);
    agg->op = op;
    bool grouped = false;
    // Grouping may come before the parenthesis or after it, but not in both places.
    if (IsKeyword(Keyword::kBy) || IsKeyword(Keyword::kWithout)) {
      agg->without = tok_.keyword == Keyword::kWithout;
      Advance();
      if (!ParseLabelList(&agg->grouping)) return nullptr;
      grouped = true;
    }
    if (!Expect(TokenKind::kLeftParen, "\"(\"")) return nullptr;
    // Operators that take a parameter expect it first, followed by a comma, as in topk(5, up).
    if (TakesParameter(op)) {
      agg->param = ParseExpr();
      if (agg->param == nullptr) return nullptr;
      if (!Expect(TokenKind::kComma, "\",\"")) return nullptr;
    }
    agg->expr = ParseExpr();
    if (agg->expr == nullptr) return nullptr;
    if (!Expect(TokenKind::kRightParen, "\")\"")) return nullptr;
    // The trailing form is only looked for when no leading grouping was given; a second clause is
    // left as an unexpected token.
    if (!grouped && (IsKeyword(Keyword::kBy) || IsKeyword(Keyword::kWithout))) {
      agg->without = tok_.keyword == Keyword::kWithout;
      Advance();
      if (!ParseLabelList(&agg->grouping)) return nullptr;
    }
    if (agg->expr->type != ValueType::kVector) {
      return TypeError(op_pos, "aggregation", ValueType::kVector, agg->expr->type);
    }
    if (agg->param != nullptr) {
      // count_values takes a string parameter; every other parameterised aggregation takes a
      // scalar.
      ValueType want = op == AggregateOp::kCountValues ? ValueType::kString : ValueType::kScalar;
      if (agg->param->type != want) {
        return TypeError(op_pos, "aggregation parameter", want, agg->param->type);
      }
    }
    return agg;
  }

  // labels := "(" [label ("," label)*] ")"; any word, keywords included.
  bool ParseLabelList(LabelList* out) {
    if (!Expect(TokenKind::kLeftParen, "\"(\"")) return false;
    const std::size_t base = labels_.size();
    if (tok_.kind != TokenKind::kRightParen) {
      for (;;) {
        if (tok_.kind != TokenKind::kIdentifier) {
          Unexpected("a label name");
          return false;
        }
        labels_.push_back(tok_.text);
        Advance();
        if (tok_.kind == TokenKind::kComma) {
          Advance();
        } else if (tok_.kind == TokenKind::kRightParen) {
          break;
        } else {
          Unexpected("\",\" or \")\"");
          return false;
        }
      }
    }
    // Consumes the ")" on both paths: an empty list "()" or after the last label.
    Advance();
    const std::size_t n = labels_.size() - base;
    out->size = static_cast<std::uint32_t>(n);
    // The labels are copied from the shared stack into an arena array of exact size, zero for
    // "()".
    out->data = arena_.AllocateArray<std::string_view>(n);
    for (std::size_t i = 0; i < n; ++i) out->data[i] = labels_[base + i];
    labels_.truncate(base);
    return true;
  }

  // A pending sign with its position, so a type error points at the sign.
  struct SignAt {
    char sign;
    std::uint32_t pos;
  };

  Lexer lexer_;
  Arena& arena_;
  Token tok_;
  // Holds the first error message; empty while parsing succeeds.
  std::string error_;
  // Current ParseExpr nesting, compared with kMaxNestingDepth on each entry.
  int depth_ = 0;
  // Work stacks shared by all nesting levels; each level uses the part above
  // the size it found on entry.
  ArenaStack<Node*> operands_;
  ArenaStack<PendingOp> ops_;
  ArenaStack<SignAt> signs_;
  ArenaStack<std::string_view> labels_;
  ArenaStack<Node*> args_;
};

}  // namespace

// Each call builds its own Parser, so nothing carries over between parses.
Node* Parse(std::string_view input, Arena& arena, std::string* error) {
  Parser parser(input, arena);
  return parser.ParseAll(error);
}

}  // namespace vantrel::promql
