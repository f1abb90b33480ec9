// Property tests: every query the parser accepts prints to text that parses
// back to the same text, and adjusting it scopes every selector. Run over
// the accepted queries of the conformance fixture and over queries made by a
// seeded random generator that writes the language with its variations
// (letter case, quoting styles, escapes, comments, number forms).
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "property_check.h"

namespace vantrel::promql {
namespace {

using testing::CheckProperty;

// The projects include a quote, a backslash, a multi-byte character and a lone digit, so the
// scoping check also covers project values that must be escaped when printed.
const char* const kProjects[] = {"abc", "a\"b", "x\\y", "pr\xc3\xb8j-1", "0"};

// Each fixture line is a JSON object whose query is checked against every project. Refused queries
// pass, so the final count guards against a fixture in which every query is refused.
TEST(PropertyTest, HoldsForFixtureQueries) {
  std::ifstream in(PROMQL_FIXTURE);
  ASSERT_TRUE(in);
  std::string line;
  int accepted_count = 0;
  while (std::getline(in, line)) {
    // Blank lines are skipped. Any other line that is not valid JSON, or that has no query field,
    // makes nlohmann throw, which fails the test.
    if (line.empty()) continue;
    nlohmann::json c = nlohmann::json::parse(line);
    const std::string query = c.at("query");
    for (const char* project : kProjects) {
      bool accepted;
      std::string problem = CheckProperty(query, project, &accepted);
      EXPECT_EQ(problem, "") << "query " << nlohmann::json(query);
      accepted_count += accepted;
    }
  }
  EXPECT_GT(accepted_count, 0);
}

// Writes random queries of a requested type.
class QueryGenerator {
 public:
  // All randomness goes through rng_, so one seed always yields the same sequence of queries.
  explicit QueryGenerator(std::uint32_t seed) : rng_(seed) {}

  // Out of four outcomes, scalar and matrix each get one and vector gets the other two.
  std::string Query() {
    switch (Pick(4)) {
      case 0: return Scalar(0);
      case 1: return Matrix(0);
      default: return Vector(0);
    }
  }

 private:
  // The draw is uniform over 0 to n-1 inclusive, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // For example, Chance(30) is true when a draw from 0..99 is below 30, which happens about 30
  // percent of the time.
  bool Chance(int percent) { return Pick(100) < percent; }
  // Taking the array by reference lets N be deduced from its declared size, so callers never pass
  // a length.
  template <typename T, std::size_t N>
  const T& OneOf(const T (&items)[N]) { return items[Pick(N)]; }

  // Blanks, newlines or a comment between tokens.
  std::string Gap() {
    // Of ten outcomes, five give one space, two give nothing, and one each gives a newline, a tab
    // or a comment. The comment ends in a newline so it does not swallow the tokens that follow.
    switch (Pick(10)) {
      case 0: return "\n";
      case 1: return " # note\n";
      case 2: return "\t";
      case 3:
      case 4: return "";
      default: return " ";
    }
  }

  // Mode 1 upper-cases every letter, mode 2 upper-cases each letter with even odds, and modes 0
  // and 3 leave the word as given. Every caller here passes a lower-case word.
  std::string RandomCase(std::string_view word) {
    std::string s(word);
    int mode = Pick(4);
    for (char& c : s) {
      if (mode == 1 || (mode == 2 && Chance(50))) c = static_cast<char>(std::toupper(c));
    }
    return s;
  }

  std::string Duration() {
    // 007d and 3600000ms exercise leading zeros and rewriting into a larger unit.
    static const char* const kDurations[] = {"5m", "60s", "1h", "7d", "2w", "1y", "100ms", "90s", "007d", "3600000ms"};
    return OneOf(kDurations);
  }

  std::string String() {
    // The strings cover each quoting style and escape form, so the parser must decode them and the
    // printer must quote them again.
    static const char* const kStrings[] = {
        R"("plain")", R"('single')", "`raw \\d+`", R"("esc\"aped\\")", R"("\x41\101\u00e9\U0001F600")",
        R"("tab\there")", R"('it\'s')", R"("")", "\"\xc3\xa9t\xc3\xa9\"", R"("\u00a0nbsp")", R"("\u200b")",
    };
    return OneOf(kStrings);
  }

  std::string Pattern() {
    // "" and "a|" match the empty string, which the check below must still accept in named
    // selectors.
    static const char* const kPatterns[] = {
        R"(".*")", R"(".+")", R"("a|b")", R"("5..")", R"("(?i)abc")", R"("x{2,3}")", R"("[0-9]+")",
        R"("\\d+")", "`\\w+`", R"("")", R"("a|")",
    };
    return OneOf(kPatterns);
  }

  std::string Label() {
    // Keywords, function names and two spellings of project_id appear as label names, so they must
    // lex as labels inside braces.
    static const char* const kLabels[] = {"job", "instance", "project_id", "Project_id", "le", "on", "by",
                                          "sum", "offset", "_x", "a1", "bool", "inf"};
    return OneOf(kLabels);
  }

  std::string Matcher() {
    std::string label = Label();
    switch (Pick(4)) {
      case 0: return label + Gap() + "=" + Gap() + String();
      case 1: return label + Gap() + "!=" + Gap() + String();
      case 2: return label + Gap() + "=~" + Gap() + Pattern();
      default: return label + Gap() + "!~" + Gap() + Pattern();
    }
  }

  // The names include function and keyword spellings that must still read as metric names here.
  // About a quarter of selectors are unnamed; these always get braces and start with job="api".
  // Named selectors get braces half the time, and one brace list in ten ends with a trailing
  // comma.
  std::string Selector() {
    static const char* const kNames[] = {"up", "http_requests_total", "job:rate5m:sum", ":foo", "rate",
                                         "time", "infinity", "nan_count", "offset_total", "x"};
    std::string s;
    bool named = Chance(75);
    if (named) s = OneOf(kNames);
    if (!named || Chance(50)) {
      s += Gap() + "{";
      // An unnamed selector needs a matcher that does not match the empty string.
      if (!named) s += R"(job="api")";
      int n = Pick(4);
      for (int i = 0; i < n; ++i) {
        // A named selector's first generated matcher needs no comma before it, while an unnamed
        // one already holds job="api" ahead of it.
        if (!named || i > 0) s += ",";
        s += Gap() + Matcher();
      }
      if (Chance(10)) s += ",";
      s += "}";
    }
    return s;
  }

  // The spaces around offset keep it from fusing with the neighbouring tokens when Gap returns
  // nothing.
  std::string Offset() { return Chance(20) ? Gap() + " " + RandomCase("offset") + " " + Duration() : ""; }

  // Draws zero to two labels, so an empty list () is produced too.
  std::string Labels() {
    std::string s = "(";
    int n = Pick(3);
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + Gap() + Label();
    return s + ")";
  }

  // The numbers cover hex, a leading zero (with a digit that is not octal), a bare leading or
  // trailing dot, exponent case, and Inf and nan spellings.
  std::string Number() {
    static const char* const kNumbers[] = {"1", "0.5", "1e6", "1E-3", "0x1F", "017", "08", ".5", "5.",
                                           "123456789", "Inf", "nan", "6.02e23", "4.9e-300", "0"};
    return OneOf(kNumbers);
  }

  // Each nested call adds one to depth, and past 4 only a literal is returned, which bounds how
  // deep the expression can go.
  std::string Scalar(int depth) {
    if (depth > 4) return Number();
    switch (Pick(7)) {
      case 0: return Number();
      case 1: return "-" + Gap() + Number();
      case 2: return "scalar(" + Vector(depth + 1) + ")";
      case 3: return "time()";
      case 4: return "(" + Scalar(depth + 1) + ")";
      case 5: {
        static const char* const kOps[] = {"+", "-", "*", "/", "%", "^"};
        return Scalar(depth + 1) + Gap() + OneOf(kOps) + Gap() + Scalar(depth + 1);
      }
      default: {
        static const char* const kCmp[] = {"==", "!=", "<", "<=", ">", ">="};
        // Both sides start with a scalar: bool is required.
        return Scalar(depth + 1) + Gap() + OneOf(kCmp) + " " + RandomCase("bool") + " " + Gap() + Number();
      }
    }
  }

  // In 60 percent of calls this returns a lone space. Otherwise it returns on or ignoring with a
  // label list, padded on both sides so it never touches the operator or operand next to it.
  std::string Matching() {
    if (Chance(60)) return " ";
    std::string s = " " + RandomCase(Chance(50) ? "on" : "ignoring") + Gap() + Labels();
    return s + " ";
  }

  // Twelve outcomes, with a plain selector taking two of them. The depth cutoff mirrors the one in
  // Scalar.
  std::string Vector(int depth) {
    if (depth > 4) return Selector();
    switch (Pick(12)) {
      case 0:
      case 1: return Selector() + Offset();
      case 2: {
        static const char* const kAggs[] = {"sum", "avg", "count", "min", "max", "stddev", "stdvar"};
        std::string op = RandomCase(OneOf(kAggs));
        // Either form puts the grouping clause before or after the argument, which the printer
        // normalises to the before-form.
        if (Chance(50)) return op + " " + RandomCase(Chance(50) ? "by" : "without") + Gap() + Labels() + Gap() + "(" + Vector(depth + 1) + ")";
        return op + "(" + Vector(depth + 1) + ")" + (Chance(50) ? " " + RandomCase("by") + " " + Labels() : "");
      }
      // topk and quantile take their scalar parameter first.
      case 3: return RandomCase(Chance(50) ? "topk" : "quantile") + "(" + Scalar(depth + 1) + "," + Gap() + Vector(depth + 1) + ")";
      case 4: return RandomCase("count_values") + "(" + String() + ", " + Vector(depth + 1) + ")";
      case 5: {
        static const char* const kFns[] = {"rate", "irate", "increase", "delta", "avg_over_time", "max_over_time", "changes", "resets"};
        return std::string(OneOf(kFns)) + Gap() + "(" + Matrix(depth + 1) + ")";
      }
      case 6: {
        static const char* const kFns[] = {"abs", "ceil", "floor", "sqrt", "exp", "ln", "log2", "log10", "sort", "sort_desc", "absent", "timestamp", "hour", "year"};
        return std::string(OneOf(kFns)) + "(" + Vector(depth + 1) + ")";
      }
      case 7: return "label_replace(" + Vector(depth + 1) + ", " + String() + ", " + String() + ", " + String() + ", " + Pattern() + ")";
      case 8: return "(" + Vector(depth + 1) + ")";
      case 9: return "-" + Gap() + Vector(depth + 1);
      case 10: {
        static const char* const kOps[] = {"+", "-", "*", "/", "%", "^", "==", "!=", ">", "<", ">=", "<="};
        if (Chance(30)) {
          // Scalar on one side: no vector matching with labels.
          return Vector(depth + 1) + Gap() + OneOf(kOps) + " " + Scalar(depth + 1);
        }
        std::string m = Matching();
        // A lone space has size 1, so group_left or group_right is only added after a real on or
        // ignoring clause.
        if (m.size() > 1 && Chance(50)) m += RandomCase(Chance(50) ? "group_left" : "group_right") + (Chance(50) ? "" : "(" + Label() + ")") + " ";
        return Vector(depth + 1) + Gap() + OneOf(kOps) + m + Vector(depth + 1);
      }
      default: {
        static const char* const kSet[] = {"and", "or", "unless"};
        // Set operators get a matching clause but never a group modifier.
        return Vector(depth + 1) + " " + RandomCase(OneOf(kSet)) + Matching() + Vector(depth + 1);
      }
    }
  }

  std::string Matrix(int depth) {
    // Sixty percent of the time, or at depth past 4, this gives a plain range selector. Otherwise
    // it gives a subquery over a vector, with an optional resolution.
    if (Chance(60) || depth > 4) return Selector() + "[" + Duration() + "]" + Offset();
    return Vector(depth + 1) + "[" + Duration() + ":" + (Chance(50) ? Duration() : "") + "]" + Offset();
  }

  std::mt19937 rng_;
};

TEST(PropertyTest, HoldsForGeneratedQueries) {
  // The fixed seed gives the same 3000 queries on every run, and i % 5 cycles through the five
  // projects.
  QueryGenerator gen(20240611);
  int accepted_count = 0;
  const int total = 3000;
  for (int i = 0; i < total; ++i) {
    std::string query = gen.Query();
    bool accepted;
    std::string problem = CheckProperty(query, kProjects[i % 5], &accepted);
    EXPECT_EQ(problem, "") << "query " << nlohmann::json(query);
    accepted_count += accepted;
  }
  EXPECT_GT(accepted_count, 0);
}

}  // namespace
}  // namespace vantrel::promql
