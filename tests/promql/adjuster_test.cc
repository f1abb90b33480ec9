/*
 * Checks that ExpressionAdjuster::Adjust parses a PromQL query, confines every vector selector in
 * it to one project through a project_id matcher, and prints the result back as text, or else
 * fails with an error and no text. Table tests go through RunCases, which builds a fresh adjuster
 * for each case. Other tests call adjustPayload on hand-built matcher lists and radjust on one
 * subtree of a parsed tree, both allocating into an Arena the caller owns. An empty project id
 * changes the rule from replacing the first project_id matcher to removing it.
 */
#include "promql/adjuster.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "promql/parser.h"

namespace vantrel::promql {
namespace {

struct Case {
  const char* project;
  const char* query;
  const char* expected;  // null: Adjust must fail
};

// A failing case must leave text empty and carry a message. A passing case must match the expected
// text byte for byte, which also pins down how the printer spells its output.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ExpressionAdjuster::Result r = ExpressionAdjuster(c.project).Adjust(c.query);
    if (c.expected == nullptr) {
      EXPECT_FALSE(r.ok) << "project " << c.project << " query " << c.query << " gave " << r.text;
      EXPECT_TRUE(r.text.empty());
      EXPECT_FALSE(r.error.empty()) << c.query;
    } else {
      EXPECT_TRUE(r.ok) << "project " << c.project << " query " << c.query << ": " << r.error;
      EXPECT_EQ(r.text, c.expected) << "project " << c.project << " query " << c.query;
    }
  }
}

// Only the first project_id matcher is replaced, whatever its operator, by an equality on the
// project, and later ones are kept. So {="abc",!="xyz"} keeps !="xyz", while {!="xyz",="abc"} ends
// with ="abc" twice. When no project_id matcher exists, one is added.
TEST(AdjusterTest, ConfinesToTheProject) {
  RunCases({
      {"abc", "up", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id="abc"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id="xyz"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id!="abc"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id=~".+"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id=~"abc"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id!~"abc"})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id=""})", R"(up{project_id="abc"})"},
      {"abc", R"(up{project_id="abc",project_id!="xyz"})", R"(up{project_id!="xyz",project_id="abc"})"},
      {"abc", R"(up{project_id!="xyz",project_id="abc"})", R"(up{project_id="abc",project_id="abc"})"},
      {"abc", R"(up{zone="b",job="api"})", R"(up{job="api",project_id="abc",zone="b"})"},
      {"abc", R"({project_id="abc"})", R"({project_id="abc"})"},
      {"abc", R"({__name__=~"node_.+"})", R"({__name__=~"node_.+",project_id="abc"})"},
      {"abc", R"({__name__="up"})", R"({__name__="up",project_id="abc"})"},
      {"abc", R"(rate(requests_total{code="500"}[5m]))", R"(rate(requests_total{code="500",project_id="abc"}[5m]))"},
      {"abc", "sum(rate(x[60s])) by (job)", R"(sum by(job) (rate(x{project_id="abc"}[1m])))"},
      {"abc", "sum without (instance) (up)", R"(sum without(instance) (up{project_id="abc"}))"},
      {"abc", "topk(scalar(up), up)", R"(topk(scalar(up{project_id="abc"}), up{project_id="abc"}))"},
      {"abc", "a / on(job) group_left(team) b", R"(a{project_id="abc"} / on(job) group_left(team) b{project_id="abc"})"},
      {"abc", "(up)", R"((up{project_id="abc"}))"},
      {"abc", "max_over_time(rate(x[5m])[1h:1m])", R"(max_over_time(rate(x{project_id="abc"}[5m])[1h:1m]))"},
      {"abc", "rate(x[5m])[30m:] offset 1h", R"(rate(x{project_id="abc"}[5m])[30m:] offset 1h)"},
      {"abc", "up offset 7d", R"(up{project_id="abc"} offset 1w)"},
      {"abc", "-up > bool 1000000", R"(-up{project_id="abc"} > bool 1e+06)"},
      {"abc", "label_replace(up, 'dst', '$1', 'src', '(.*)')", R"q(label_replace(up{project_id="abc"}, "dst", "$1", "src", "(.*)"))q"},
      {"abc", "SUM(up) AND ON() vector(1)", R"(sum(up{project_id="abc"}) and on() vector(1))"},
      {"abc", "time() - 1", "time() - 1"},
      {"a\"b", "up", R"(up{project_id="a\"b"})"},
      {"x\\y", "up", R"(up{project_id="x\\y"})"},
      {"pr\xc3\xb8j", "up", "up{project_id=\"pr\xc3\xb8j\"}"},
      {"nb\xc2\xa0sp", "up", R"(up{project_id="nb\u00a0sp"})"},
  });
}

// Label names are compared exactly, so Project_id, project_ID and projectid are ordinary labels. A
// project_id matcher is still added beside them, and with the empty project nothing is removed.
TEST(AdjusterTest, LeavesOtherLabelsAlone) {
  RunCases({
      {"abc", R"(up{Project_id="x"})", R"(up{Project_id="x",project_id="abc"})"},
      {"abc", R"(up{project_ID="x"})", R"(up{project_ID="x",project_id="abc"})"},
      {"abc", R"(up{projectid="x"})", R"(up{project_id="abc",projectid="x"})"},
      {"", R"(up{Project_id="x"})", R"(up{Project_id="x"})"},
  });
}

// Selectors inside aggregation parameters, scalar(), function arguments, unary minus and
// subqueries all gain the matcher, while string arguments are left as they are. The first query
// fails because its right operand, c[5m:] offset 1m, is a subquery and therefore a range vector.
TEST(AdjusterTest, ReachesEverySelector) {
  RunCases({
      {"p", R"(count_values("v", a) + quantile(0.5, b) / on(x) group_right c[5m:] offset 1m)", nullptr},
      {"p", R"(count_values("v", a) + quantile(0.5, b) / on(x) group_right rate(c[5m])[5m:])",
       nullptr},  // a range vector is no operand of a binary operator
      {"p", R"(count_values("v", a) + quantile(scalar(d), b) / on(x) group_right rate(c[5m]))",
       R"(count_values("v", a{project_id="p"}) + quantile(scalar(d{project_id="p"}), b{project_id="p"}) / on(x) group_right() rate(c{project_id="p"}[5m]))"},
      {"p", "label_join(-(x offset 1m), 'a', ',', 'b') or histogram_quantile(0.9, sum by (le) (rate(y[5m])))",
       R"(label_join(-(x{project_id="p"} offset 1m), "a", ",", "b") or histogram_quantile(0.9, sum by(le) (rate(y{project_id="p"}[5m]))))"},
      {"p", "max_over_time((sum(z) * 2)[1h:5m])", R"(max_over_time((sum(z{project_id="p"}) * 2)[1h:5m]))"},
  });
}

// With the empty project, the first project_id matcher is removed whatever its operator, and any
// later ones stay. A named selector may end with no label matchers and print as bare up. A
// braces-only selector has nothing left, so the whole query fails.
TEST(AdjusterTest, EmptyProjectRemovesTheFirstProjectMatcher) {
  RunCases({
      {"", R"(up{job="api",project_id="xyz"})", R"(up{job="api"})"},
      {"", "up", "up"},
      {"", R"(up{project_id="a",project_id="b"})", R"(up{project_id="b"})"},
      {"", R"({project_id="xyz",job=""})", R"({job=""})"},
      {"", R"({project_id="a",project_id="b"})", R"({project_id="b"})"},
      {"", R"(rate(x{project_id!="a"}[5m]))", "rate(x[5m])"},
      // A selector left with no matcher at all cannot be written: refused.
      {"", R"({project_id="xyz"})", nullptr},
      {"", R"({project_id="xyz"}[5m])", nullptr},
      {"", R"(up + sum({project_id=~".+"}))", nullptr},
  });
}

TEST(AdjusterTest, RefusesInvalidQueriesForEveryProject) {
  for (const char* project : {"abc", "", "a\"b"}) {
    // Parse errors fail under every project, including the empty one and one that needs escaping.
    // Only ok and the empty text are checked here, not the message.
    for (const char* query : {"up{", "rate(up)", "foo(up)", "RATE(x[5m])", R"(up{job=~"("})", "x[0s]", ""}) {
      ExpressionAdjuster::Result r = ExpressionAdjuster(project).Adjust(query);
      EXPECT_FALSE(r.ok) << project << " " << query;
      EXPECT_TRUE(r.text.empty());
    }
  }
}

// adjustPayload on lists built by hand, including the positions of the
// replaced and removed matchers.
TEST(AdjusterTest, AdjustPayloadFollowsTheProjectRule) {
  // The in list is appended to a fresh MatcherList in order. The out list is what adjustPayload
  // must return, compared by name, value and operator.
  struct PayloadCase {
    const char* project;
    std::vector<Matcher> in;
    std::vector<Matcher> out;
  };
  const Matcher job = MakeEqualMatcher("job", "api");
  const Matcher p_abc = MakeEqualMatcher("project_id", "abc");
  const Matcher p_xyz = MakeEqualMatcher("project_id", "xyz");
  const Matcher p_ne_abc{"project_id", "abc", MatchOp::kNotEqual};
  const Matcher p_re{"project_id", ".+", MatchOp::kRegexMatch};
  // The replacement takes the place of the first project_id matcher ({p_xyz, job} gives {p_abc,
  // job}), and a new matcher goes at the end. Unlike the printed texts, the list keeps its input
  // order. With the empty project, a later matcher at index 2 moves to index 1.
  const PayloadCase cases[] = {
      {"abc", {job}, {job, p_abc}},
      {"abc", {job, p_abc}, {job, p_abc}},
      {"abc", {p_xyz, job}, {p_abc, job}},
      {"abc", {job, p_ne_abc, p_xyz}, {job, p_abc, p_xyz}},
      {"abc", {p_re, p_re}, {p_abc, p_re}},
      {"", {job}, {job}},
      {"", {p_xyz, job, p_abc}, {job, p_abc}},
      {"", {job, p_re}, {job}},
      {"", {p_abc}, {}},
  };
  for (const PayloadCase& c : cases) {
    // Each case has its own arena, which holds the input list and is handed to adjustPayload, so
    // it stays alive through the comparisons.
    Arena arena;
    MatcherList list;
    for (const Matcher& m : c.in) list.Append(arena, m);
    ExpressionAdjuster adjuster(c.project);  // the new matcher views its project id
    MatcherList got = adjuster.adjustPayload(list, arena);
    // The ASSERT stops the case before indexing past the end of the shorter list.
    ASSERT_EQ(got.size(), c.out.size()) << c.project;
    for (std::uint32_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.out[i].name) << i;
      EXPECT_EQ(got[i].value, c.out[i].value) << i;
      EXPECT_EQ(got[i].op, c.out[i].op) << i;
    }
  }
}

// Only the subtree passed to radjust changes. b, under the sum, gains project_id appended after
// the __name__ matcher the parser placed at index 0, while a keeps just that one matcher.
TEST(AdjusterTest, RadjustRewritesBelowTheGivenNode) {
  Arena arena;
  std::string error;
  Node* root = Parse("a + sum(b)", arena, &error);
  ASSERT_NE(root, nullptr) << error;
  // These casts rely on the parser building, for this query, a BinaryExpr whose lhs is a selector
  // and whose rhs is an AggregateExpr.
  auto* bin = static_cast<BinaryExpr*>(root);
  ExpressionAdjuster adjuster("p");
  EXPECT_TRUE(adjuster.radjust(bin->rhs, arena));
  auto* a = static_cast<VectorSelector*>(bin->lhs);
  auto* b = static_cast<VectorSelector*>(static_cast<AggregateExpr*>(bin->rhs)->expr);
  EXPECT_EQ(a->matchers.size(), 1u);  // untouched
  ASSERT_EQ(b->matchers.size(), 2u);
  EXPECT_EQ(b->matchers[1].name, "project_id");
  EXPECT_EQ(b->matchers[1].value, "p");
}

// Many threads adjusting at once get exactly what one thread gets.
TEST(AdjusterTest, IsSafeFromManyThreads) {
  // The items include a failing parse (rate(up)), the empty project, an id that needs escaping,
  // and regex matchers, so failures and both rules run concurrently.
  const std::vector<std::pair<std::string, std::string>> work = {
      {"abc", R"(sum by (job) (rate(http_requests_total{code=~"5.."}[5m])) / ignoring(code) group_left sum by (job) (rate(http_requests_total[5m])))"},
      {"", R"(up{project_id="x",job="a\u00e9"} offset 1h)"},
      {"p\"q", "topk(3, max_over_time(x[1h:5m]))"},
      {"abc", R"(x{a=~"(foo|bar)+",b!~"[0-9]{2,3}"})"},
      {"abc", "rate(up)"},
  };
  // A failure is recorded as the string "error", so every thread must also fail on exactly the
  // same items.
  std::vector<std::string> expected;
  for (const auto& [project, query] : work) {
    ExpressionAdjuster::Result r = ExpressionAdjuster(project).Adjust(query);
    expected.push_back(r.ok ? r.text : "error");
  }
  // The counter is atomic because all eight threads may increment it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread starts at a different item and cycles through all five; for example, thread
        // 3 at i = 4 takes item (4 + 3) % 5 = 2.
        std::size_t k = (i + t) % work.size();
        ExpressionAdjuster::Result r = ExpressionAdjuster(work[k].first).Adjust(work[k].second);
        if ((r.ok ? r.text : "error") != expected[k]) ++mismatches;
      }
    });
  }
  // All threads are joined before the count is read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vantrel::promql
