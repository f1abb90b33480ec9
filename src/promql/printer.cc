/*
 * Turns an expression tree into query text by a depth-first walk over an explicit stack of frames,
 * each holding a node and a count of how often its frame has been visited. Each visit runs one
 * step for the node's kind. It writes the text that goes before, between or after the children,
 * then either pushes the next child or pops itself, so a parent resumes where it stopped once the
 * child's frame is gone. Leaf kinds write all their text in one visit. Helpers write selectors,
 * matchers, offsets and vector matching clauses straight into the one shared output string, which
 * is only appended to except where a selector uses its own tail as scratch for sorting.
 */
#include "promql/printer.h"

#include <algorithm>
#include <vector>

#include "promql/duration.h"
#include "promql/functions.h"
#include "promql/number.h"
#include "promql/quote.h"

namespace vantrel::promql {
namespace {

// A stack that keeps its first N elements inline, so that printing an
// ordinary query touches no heap beyond the output string.
template <typename T, std::size_t N>
class SmallStack {
 public:
  // Elements past the first N go to the vector; size_ counts both parts, so index i below N is
  // inline and i at or above N is overflow_[i - N].
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      overflow_.push_back(v);
    }
    ++size_;
  }
  // With size_ == N the top is still inline_[N - 1]; only above N does it live in the vector.
  // Requires a non-empty stack.
  T& back() { return size_ <= N ? inline_[size_ - 1] : overflow_.back(); }
  // The vector is popped only when the top lives in it; a vacated inline slot keeps its old value
  // until the next push overwrites it.
  void pop_back() {
    if (size_ > N) overflow_.pop_back();
    --size_;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return i < N ? inline_[i] : overflow_[i - N]; }

 private:
  // All N slots are constructed up front, so T must be default-constructible.
  T inline_[N];
  std::vector<T> overflow_;
  std::size_t size_ = 0;
};

// Joins names with a comma and a space, as in a, b; an empty list writes nothing.
void AppendLabels(std::string& out, const LabelList& labels) {
  for (std::uint32_t i = 0; i < labels.size; ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
}

// Name, operator text and quoted value are written with no spaces between them.
void AppendMatcher(std::string& out, const Matcher& m) {
  out += m.name;
  out += MatchOpText(m.op);
  AppendQuoted(out, m.value);
}

// Metric name, then the matchers sorted by their printed text, in braces;
// the __name__ equality matcher is implied by a metric name and left out.
void AppendSelectorBody(std::string& out, const VectorSelector& sel) {
  out += sel.name;
  struct Piece {
    std::size_t offset, length;
  };
  // Pieces locate each printed matcher inside out by offset rather than by pointer, because
  // appending to out can move its buffer.
  SmallStack<Piece, 16> pieces;
  const std::size_t scratch_start = out.size();
  for (const Matcher& m : sel.matchers) {
    // When the selector has no metric name, the __name__ equality matcher is kept and printed
    // inside the braces.
    if (!sel.name.empty() && m.op == MatchOp::kEqual && m.name == "__name__") continue;
    const std::size_t start = out.size();
    AppendMatcher(out, m);
    pieces.push_back(Piece{start, out.size() - start});
  }
  const std::size_t n = pieces.size();
  if (n == 0) return;
  // A lone matcher is already in place: an opening brace is inserted before it and a closing one
  // appended, with no sorting and no scratch to remove.
  if (n == 1) {
    out.insert(scratch_start, 1, '{');
    out += '}';
    return;
  }
  // The matchers were printed at the end of `out` as scratch; the sorted,
  // joined list is appended behind them and the scratch then cut out.
  const std::size_t scratch_len = out.size() - scratch_start;
  // Indices are sorted rather than pieces; up to 16 fit in the local array, and more use the
  // vector.
  std::vector<std::size_t> order_storage;
  std::size_t order_inline[16];
  std::size_t* order = order_inline;
  if (n > 16) {
    order_storage.resize(n);
    order = order_storage.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  const char* base = out.data();
  auto text = [&](std::size_t i) { return std::string_view(base + pieces[i].offset, pieces[i].length); };
  // Order is byte-wise over each matcher's whole printed text, so it is decided by the name, then
  // the operator text, then the quoted value.
  std::sort(order, order + n, [&](std::size_t a, std::size_t b) { return text(a) < text(b); });
  // Room for the result is the scratch length plus two braces and n - 1 commas, i.e. scratch_len +
  // n + 1; with three matchers of 7 bytes that is 21 + 4. After this reserve the appends below
  // cannot reallocate, so base, re-read just after it, stays valid while it is copied from.
  out.reserve(out.size() + scratch_len + n + 1);
  base = out.data();
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out.append(base + pieces[order[i]].offset, pieces[order[i]].length);
  }
  out += '}';
  // Erasing the scratch moves the sorted, braced list back to where the matchers began, right
  // after the metric name.
  out.erase(scratch_start, scratch_len);
}

// A zero offset means none and prints nothing.
void AppendOffset(std::string& out, std::int64_t offset_ms) {
  if (offset_ms != 0) {
    out += " offset ";
    AppendDuration(out, offset_ms);
  }
}

void AppendMatching(std::string& out, const BinaryExpr& b) {
  const VectorMatching* m = b.matching;
  // Nothing is printed without a matching, or for ignoring with no labels; an on clause is printed
  // even with an empty label list, as on().
  if (m == nullptr || (m->labels.empty() && !m->on)) return;
  out += m->on ? " on(" : " ignoring(";
  AppendLabels(out, m->labels);
  out += ')';
  // Other cardinalities print no group clause; a group clause with no include labels prints empty
  // parentheses.
  if (m->card == VectorMatchCard::kManyToOne || m->card == VectorMatchCard::kOneToMany) {
    out += m->card == VectorMatchCard::kManyToOne ? " group_left(" : " group_right(";
    AppendLabels(out, m->include);
    out += ')';
  }
}

// A node plus the number of times its frame has been visited; each node kind reads state as its
// own step number.
struct Frame {
  const Node* node;
  std::uint32_t state;
};

}  // namespace

// Appends to *out_ptr without clearing it first.
void Print(const Node& root, std::string* out_ptr) {
  std::string& out = *out_ptr;
  SmallStack<Frame, 64> stack;
  stack.push_back(Frame{&root, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node* node = f.node;
    // The post-increment gives this visit its step number and records the visit before any push
    // can move the frame.
    const std::uint32_t state = f.state++;
    // `f` must not be used after a push: the stack may move.
    switch (node->kind) {
      case NodeKind::kNumberLiteral:
        AppendNumber(out, static_cast<const NumberLiteral*>(node)->value);
        stack.pop_back();
        break;
      case NodeKind::kStringLiteral:
        AppendQuoted(out, static_cast<const StringLiteral*>(node)->value);
        stack.pop_back();
        break;
      case NodeKind::kVectorSelector: {
        const auto* sel = static_cast<const VectorSelector*>(node);
        AppendSelectorBody(out, *sel);
        AppendOffset(out, sel->offset_ms);
        stack.pop_back();
        break;
      }
      case NodeKind::kMatrixSelector: {
        const auto* sel = static_cast<const MatrixSelector*>(node);
        AppendSelectorBody(out, *sel);
        out += '[';
        AppendDuration(out, sel->range_ms);
        out += ']';
        AppendOffset(out, sel->offset_ms);
        stack.pop_back();
        break;
      }
      case NodeKind::kParenExpr:
        // Step 0 opens and descends into the inner expression; step 1 runs after it is printed and
        // closes.
        if (state == 0) {
          out += '(';
          stack.push_back(Frame{static_cast<const ParenExpr*>(node)->expr, 0});
        } else {
          out += ')';
          stack.pop_back();
        }
        break;
      case NodeKind::kUnaryExpr:
        if (state == 0) {
          const auto* u = static_cast<const UnaryExpr*>(node);
          // The operator text goes directly before the operand, with no space.
          out += u->op;
          stack.push_back(Frame{u->expr, 0});
        } else {
          stack.pop_back();
        }
        break;
      case NodeKind::kBinaryExpr: {
        const auto* b = static_cast<const BinaryExpr*>(node);
        // Three steps: the left operand; then the operator, bool, matching clause and a space on
        // each side before the right operand; then pop. So a + b prints a, then " + ", then b.
        if (state == 0) {
          stack.push_back(Frame{b->lhs, 0});
        } else if (state == 1) {
          out += ' ';
          out += BinaryOpText(b->op);
          if (b->return_bool) out += " bool";
          AppendMatching(out, *b);
          out += ' ';
          stack.push_back(Frame{b->rhs, 0});
        } else {
          stack.pop_back();
        }
        break;
      }
      case NodeKind::kAggregateExpr: {
        const auto* a = static_cast<const AggregateExpr*>(node);
        if (state == 0) {
          out += AggregateOpText(a->op);
          // A without clause is printed even with no labels, by only when there are grouping
          // labels; either is followed by a space before the argument list, giving op by(job) (x).
          if (a->without) {
            out += " without(";
            AppendLabels(out, a->grouping);
            out += ") ";
          } else if (!a->grouping.empty()) {
            out += " by(";
            AppendLabels(out, a->grouping);
            out += ") ";
          }
          out += '(';
          if (a->param != nullptr) {
            stack.push_back(Frame{a->param, 0});
          } else {
            // With no parameter, step 1 (the comma) is skipped: state 2 makes the next visit close
            // the parenthesis. The frame is set through back() before the push, while it is still
            // in place.
            stack.back().state = 2;
            stack.push_back(Frame{a->expr, 0});
          }
        } else if (state == 1) {
          out += ", ";
          // Step 1 follows the parameter: a comma, then the aggregated expression; step 2 closes.
          stack.push_back(Frame{a->expr, 0});
        } else {
          out += ')';
          stack.pop_back();
        }
        break;
      }
      case NodeKind::kCall: {
        const auto* c = static_cast<const Call*>(node);
        if (state == 0) {
          out += c->func->name;
          out += '(';
        }
        // state doubles as the index of the next argument. With two arguments the visits are 0
        // (name, open, first argument), 1 (comma, second) and 2 (close); with none, step 0 falls
        // through to close at once.
        if (state < c->args.size) {
          if (state > 0) out += ", ";
          stack.push_back(Frame{c->args[state], 0});
        } else {
          out += ')';
          stack.pop_back();
        }
        break;
      }
      case NodeKind::kSubqueryExpr: {
        const auto* s = static_cast<const SubqueryExpr*>(node);
        if (state == 0) {
          // The inner expression prints first, then range, colon and step; a zero step leaves the
          // colon alone, as in [range:].
          stack.push_back(Frame{s->expr, 0});
        } else {
          out += '[';
          AppendDuration(out, s->range_ms);
          out += ':';
          if (s->step_ms != 0) AppendDuration(out, s->step_ms);
          out += ']';
          AppendOffset(out, s->offset_ms);
          stack.pop_back();
        }
        break;
      }
    }
  }
}

// Same text, starting from an empty string.
std::string Print(const Node& root) {
  std::string out;
  Print(root, &out);
  return out;
}

}  // namespace vantrel::promql
