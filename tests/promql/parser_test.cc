/*
 * Checks Parse, which builds a node tree in a caller-owned Arena or returns null and fills in an
 * error message. Shape renders a parse as a prefix dump, or as the error, so precedence can be
 * compared as strings; Accepts only asks whether a query parses. Further tests inspect nodes for
 * folded signs, matchers and numbers, and list what the language accepts and refuses. The last
 * tests check that the nesting limit keeps recursion within a small stack, and that long operator
 * chains parse and print.
 */
#include "promql/parser.h"

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "promql/printer.h"
#include "tree_dump.h"

namespace vantrel::promql {
namespace {

using testing::Dump;

// The dump shows operators and operands but leaves out by clauses, bool and subquery offsets, as
// the shapes below show.
std::string Shape(std::string_view query) {
  Arena arena;
  std::string error;
  Node* root = Parse(query, arena, &error);
  if (root == nullptr) return "error: " + error;
  return Dump(root);
}

bool Accepts(std::string_view query) {
  Arena arena;
  std::string error;
  return Parse(query, arena, &error) != nullptr;
}

// - / % * and + chain to the left and ^ to the right, with ^ above * / %, and those above + and -.
// Comparisons sit below arithmetic, and and unless share a level above or. Unary minus binds
// tighter than ^, and offset attaches to its selector.
TEST(ParserTest, BindsOperatorsByPrecedenceAndAssociativity) {
  struct Case {
    const char* query;
    const char* shape;
  } cases[] = {
      {"a - b - c", "(- (- a b) c)"},
      {"a ^ b ^ c", "(^ a (^ b c))"},
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a / b % c * d", "(* (% (/ a b) c) d)"},
      {"a + b ^ c * d", "(+ a (* (^ b c) d))"},
      {"a or b and c unless d", "(or a (unless (and b c) d))"},
      {"a == b + c", "(== a (+ b c))"},
      {"a > b == c", "(== (> a b) c)"},
      {"a and b > c", "(and a (> b c))"},
      {"a or b or c", "(or (or a b) c)"},
      {"-a ^ b", "(^ (- a) b)"},
      {"-a offset 5m", "(- a offset 5m)"},
      {"a + b offset 1m", "(+ a b offset 1m)"},
      {"max_over_time(a[5m:] offset 1m)", "(max_over_time (subquery a))"},
      {"(a + b) * c", "(* (paren (+ a b)) c)"},
      {"sum(a) by (x) + 1", "(+ (sum a) 1)"},
      {"topk(3, a) / b", "(/ (topk 3 a) b)"},
      {"rate(x[5m]) > bool 1", "(> (rate x[5m]) 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(c.query), c.shape) << c.query;
}

// "- - -5" has three minus signs and becomes the single literal -5. A parenthesis stops the
// folding ("-(5)"), a selector is never folded ("+-up"), and in "2 - -1" only the second minus
// folds.
TEST(ParserTest, FoldsSignsIntoNumberLiterals) {
  Arena arena;
  std::string error;
  Node* root = Parse("- - -5", arena, &error);
  ASSERT_NE(root, nullptr) << error;
  ASSERT_EQ(root->kind, NodeKind::kNumberLiteral);
  EXPECT_EQ(static_cast<NumberLiteral*>(root)->value, -5);
  EXPECT_EQ(Shape("-(5)"), "(- (paren 5))");
  EXPECT_EQ(Shape("+-up"), "(+ (- up))");
  EXPECT_EQ(Shape("2 - -1"), "(- 2 -1)");
}

// The metric name becomes a __name__ equality matcher appended after the written matchers, which
// keep their written order.
TEST(ParserTest, AppendsTheMetricNameMatcher) {
  Arena arena;
  std::string error;
  Node* root = Parse(R"(up{job="api",zone!~"a|b"})", arena, &error);
  ASSERT_NE(root, nullptr) << error;
  ASSERT_EQ(root->kind, NodeKind::kVectorSelector);
  const auto* sel = static_cast<VectorSelector*>(root);
  EXPECT_EQ(sel->name, "up");
  ASSERT_EQ(sel->matchers.size(), 3u);
  EXPECT_EQ(sel->matchers[0].name, "job");
  EXPECT_EQ(sel->matchers[1].name, "zone");
  EXPECT_EQ(sel->matchers[1].op, MatchOp::kRegexNoMatch);
  EXPECT_EQ(sel->matchers[2].name, "__name__");
  EXPECT_EQ(sel->matchers[2].value, "up");
  EXPECT_EQ(sel->matchers[2].op, MatchOp::kEqual);
}

TEST(ParserTest, UnescapesStringValues) {
  Arena arena;
  std::string error;
  Node* root = Parse(R"({a="\x41\102\u00e9\n", b='it\'s', c=`\d+`})", arena, &error);
  ASSERT_NE(root, nullptr) << error;
  const auto* sel = static_cast<VectorSelector*>(root);
  EXPECT_EQ(sel->matchers[0].value, "AB\xc3\xa9\n");
  EXPECT_EQ(sel->matchers[1].value, "it's");
  EXPECT_EQ(sel->matchers[2].value, "\\d+");
}

// A leading 0 means octal only when every digit is octal: 017 is 15, but 08 and 09.5 are decimal.
// Decimal text rounds to the nearest double, so 2^53 + 1 gives 2^53. Underflow to 0 is accepted,
// while 1e400 and a 72-bit hex value are refused.
TEST(ParserTest, ReadsNumbers) {
  struct Case {
    const char* query;
    double value;
  } cases[] = {
      {"0x1F", 31}, {"017", 15}, {"08", 8}, {"09.5", 9.5}, {"0", 0}, {"00", 0},
      {"1e3", 1000}, {".5", 0.5}, {"5.", 5}, {"9007199254740993", 9007199254740992.0},
      {"99999999999999999999", 1e20}, {"1e-400", 0}, {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : cases) {
    Arena arena;
    std::string error;
    Node* root = Parse(c.query, arena, &error);
    ASSERT_NE(root, nullptr) << c.query << ": " << error;
    ASSERT_EQ(root->kind, NodeKind::kNumberLiteral) << c.query;
    EXPECT_EQ(static_cast<NumberLiteral*>(root)->value, c.value) << c.query;
  }
  for (const char* bad : {"1e400", "0x", "0xFFFFFFFFFFFFFFFFFF", "0x1.8", "1e", "1e+"}) {
    EXPECT_FALSE(Accepts(bad)) << bad;
  }
}

// Text that is well formed and well typed.
TEST(ParserTest, AcceptsTheLanguage) {
  // Keywords may serve as label names in by (...), and infinity, rate and time{...} parse as
  // metric names. A matcher list may end with a comma, and a scalar compared with a vector needs
  // no bool.
  const char* queries[] = {
      "up",
      "up{}",
      R"({__name__="up"})",
      R"(up{a="b",})",
      R"({job="x"} or {job="y"})",
      R"({job="",x="y"})",
      "x[5m]",
      "x[5m] offset 1h",
      "x offset 1h",
      "x[1h:]",
      "x[1h:5m] offset 1d",
      "x offset 5m[10m:]",
      "(x)[5m:]",
      "rate(x[5m])[30m:1m]",
      "rate((x[5m]))",
      "sum(x) by (job)",
      "sum by (job) (x)",
      "sum without () (x)",
      "sum by (on, by, offset, sum, and, inf) (x)",
      "count_values(\"v\", x)",
      "quantile(0.9, x)",
      "topk(scalar(x), x)",
      "a / on(job) group_left(team) b",
      "a / on(job) group_left b",
      "a / ignoring(job) group_right() b",
      "a / ignoring(job) group_right(job) b",
      "a and on() b",
      "a unless ignoring(x) b",
      "1 + on() group_left 2",
      "1 + ignoring() up",
      "1 == bool 2",
      "up > 1",
      "1 < up",
      "1 < up * 2",
      "time() - 1",
      "\"a lone string\"",
      "'single'",
      "`raw`",
      "label_join(x, \"d\", \",\")",
      "label_join(x, \"d\", \",\", \"a\", \"b\", \"c\")",
      "label_replace(x, \"d\", \"$1\", \"s\", \"(.*)\")",
      "round(x)",
      "round(x, 5)",
      "hour()",
      "hour(x)",
      "vector(1)",
      "histogram_quantile(0.9, rate(x[5m]))",
      "holt_winters(x[5m], 0.5, 0.5)",
      "predict_linear(x[5m], 3600)",
      "quantile_over_time(0.5, x[5m])",
      "Inf",
      "-nan",
      "infinity",
      "rate",
      "time{a=\"b\"}",
      "SUM(x) BY (job) AND ON() vector(1)",
      "x # comment",
      "{a=~\"(?i)abc\"}",
      "{a!~\".*\", b=\"c\"}",
  };
  for (const char* q : queries) {
    Arena arena;
    std::string error;
    EXPECT_NE(Parse(q, arena, &error), nullptr) << q << ": " << error;
  }
}

// Text outside the language, or well formed but mistyped.
TEST(ParserTest, RefusesWhatIsNotInTheLanguage) {
  // A nameless selector needs a matcher that cannot match the empty string, so {job!="x"} is
  // refused while {job="",x="y"} passes. Two scalars need bool to be compared, set operators need
  // vectors, and on(job) with a scalar operand is refused although on() is allowed. Function
  // names, unlike keywords, are matched case-sensitively.
  const char* queries[] = {
      "",
      "   # only a comment",
      "up{",
      "up}",
      "(up",
      "up)",
      "{}",
      R"({job=""})",
      R"({job=~".*"})",
      R"({job!~".+"})",
      R"({job!="x"})",
      R"(up{__name__="up"})",
      R"(up{__name__=~"u.*"})",
      R"({job="a",,})",
      R"({,})",
      R"({job=a})",
      R"({job=="a"})",
      R"({job:x="a"})",
      R"({1a="b"})",
      R"(up{job=~"("})",
      R"(up{job=~"[z-a]"})",
      "x[0s]",
      "x offset 0m",
      "x[5m:0s]",
      "x[5]",
      "x[1.5m]",
      "x[5m] [5m]",
      "x offset 1m [5m]",
      "x offset 1m offset 1m",
      "x[5m:] offset 1m offset 1m",
      "x[5m][10m:]",
      "x[5m:][10m:]",
      "(x)[5m]",
      "(x) offset 5m",
      "rate(x[5m]) offset 5m",
      "1[5m:]",
      "\"s\"[5m:]",
      "5m",
      "foo(up)",
      "RATE(x[5m])",
      "HOUR()",
      "up (1)",
      "rate(up)",
      "rate(x[5m], 1)",
      "absent()",
      "time(1)",
      "vector(up)",
      "vector(\"1\")",
      "scalar(1)",
      "label_join(x, \"d\")",
      "label_join(x, \"d\", \",\", 1)",
      "label_replace(x, \"d\", \"$1\", \"s\")",
      "round(x, 1, 2)",
      "hour(x, x)",
      "histogram_quantile(x, x)",
      "holt_winters(x[5m], 0.5)",
      "sum(1)",
      "sum(x[5m])",
      "sum(x, y)",
      "topk(x)",
      "topk(x, x)",
      "topk(\"3\", x)",
      "count_values(3, x)",
      "quantile(x)",
      "sum(x) by (job) by (zone)",
      "sum by (job) (x) by (zone)",
      "sum by (job,) (x)",
      "sum by (\"job\") (x)",
      "sum by (a:b) (x)",
      "sum by (1) (x)",
      "sum",
      "sum{a=\"b\"}",
      "by",
      "offset",
      "and",
      "bool",
      "1 > 2",
      "1 < 2 * up",
      "time() == 1",
      "(1) >= (2)",
      "1 + bool 2",
      "up + bool up",
      "up and 1",
      "1 or up",
      "1 unless 2",
      "x[5m] + 1",
      "\"a\" + 1",
      "-x[5m]",
      "-\"a\"",
      "up + on(job) 1",
      "1 + on(job) 2",
      "a and on(x) group_left b",
      "a or ignoring(x) group_right(y) b",
      "a / on(job) group_left(job) b",
      "a / group_left b",
      "a + on(x,) b",
      "up up",
      "time time()",
      "4.9e-300 4.9e-300",
      "up @ 5",
      "^ up",
      "x[5m",
      "sum(x) by",
      "label_replace(x, \"d\", \"$1\", \"s\", \"(.*)\",)",
  };
  for (const char* q : queries) {
    Arena arena;
    std::string error;
    EXPECT_EQ(Parse(q, arena, &error), nullptr) << q;
    EXPECT_FALSE(error.empty()) << q;
  }
}

// foo is unknown and starts at zero-based offset 5, so the message must name character 6.
TEST(ParserTest, ErrorNamesThePosition) {
  Arena arena;
  std::string error;
  ASSERT_EQ(Parse("up + foo(x)", arena, &error), nullptr);
  EXPECT_NE(error.find("char 6"), std::string::npos) << error;
}

// Nested(2, "(", "up", ")") gives "((up))".
std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// One level under the limit parses and one level over is refused. Parentheses, calls and
// aggregations all count toward the limit, and 10000 levels fail instead of overflowing the stack.
// The last input also lacks its closing parentheses.
TEST(ParserTest, LimitsNestingDepth) {
  EXPECT_TRUE(Accepts(Nested(kMaxNestingDepth - 1, "(", "up", ")")));
  EXPECT_FALSE(Accepts(Nested(kMaxNestingDepth + 1, "(", "up", ")")));
  EXPECT_FALSE(Accepts(Nested(10000, "(", "up", ")")));
  EXPECT_FALSE(Accepts(Nested(10000, "abs(", "up", ")")));
  EXPECT_FALSE(Accepts(Nested(10000, "sum(", "up", ")")));
  EXPECT_FALSE(Accepts(Nested(10000, "(", "", "")));  // unbalanced as well
}

// The small stack the nesting limit is meant to fit. Address and thread
// sanitizers enlarge the parser's frames several times over (redzones around
// every local, no sharing of stack slots between the cases of a switch), so
// instrumented builds get a proportionally larger one: the check is about the
// uninstrumented frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStackBytes = 16 * 256 * 1024;
#else
// 256 * 1024 gives 262144 bytes.
constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

// Deep nesting on a thread with a small stack: the limit must keep the
// recursion well inside it.
TEST(ParserTest, NestingLimitFitsSmallStacks) {
  // The first part reaches kMaxNestingDepth levels, and the 10000-level tail must then be refused,
  // so the deepest recursion happens before the failure. Only the return matters, not the result.
  std::string query = Nested(kMaxNestingDepth, "-(", "up", ")");
  query += " + " + Nested(10000, "(", "up", ")");
  // done is set by the thread only if Parse returns.
  bool done = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStackBytes);
  struct Args {
    const std::string* query;
    bool* done;
  } args{&query, &done};
  // query and args stay valid because pthread_join waits for the thread before they go out of
  // scope.
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  Arena arena;
                  std::string error;
                  Parse(*a->query, arena, &error);
                  *a->done = true;
                  return nullptr;
                },
                &args),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(done);
}

// Chains of operators and signs are not nesting: they parse and print at any
// length without recursion.
TEST(ParserTest, HandlesLongChains) {
  // Each chain has 100000 operators, far deeper than the nesting levels refused above. The printed
  // length must equal the input length: the sum chain is 1 + 4 * 100000 = 400001 characters, so
  // Print may add no spaces or parentheses.
  std::string sum = "x";
  std::string pow = "x";
  for (int i = 0; i < 100000; ++i) {
    sum += " + x";
    pow += " ^ x";
  }
  std::string signs(100000, '-');
  signs += "up";
  for (const std::string& q : {sum, pow, signs}) {
    Arena arena;
    std::string error;
    Node* root = Parse(q, arena, &error);
    ASSERT_NE(root, nullptr) << error;
    EXPECT_EQ(Print(*root).size(), q.size());
  }
}

}  // namespace
}  // namespace vantrel::promql
