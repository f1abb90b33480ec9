// The promql-scope tool, run as a process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// status is the exit code, or -1 when popen fails or the process did not exit normally. out holds
// standard output and standard error interleaved.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool through the shell with `args` and `input` on standard input.
ToolRun RunTool(const std::string& args, const std::string& input) {
  // One file per test process: ctest runs the tests of this file in
  // parallel processes that share the temporary directory.
  const std::string in_path =
      ::testing::TempDir() + "promql_scope_in." + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  // The tool and input paths are single-quoted so the shell reads each as one word. args goes in
  // unquoted, so tests supply their own quoting. 2>&1 folds error messages into out.
  std::string cmd = std::string("'") + PROMQL_SCOPE_TOOL + "' " + args + " < '" + in_path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  std::remove(in_path.c_str());
  // pclose returns a wait status, not an exit code, so it is decoded here.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ToolTest, PrintsTheConfinedQuery) {
  ToolRun r = RunTool("abc 'sum(rate(x[60s])) by (job)'", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sum by(job) (rate(x{project_id=\"abc\"}[1m]))\n");
}

TEST(ToolTest, ReportsErrorsWithStatusOne) {
  ToolRun r = RunTool("abc 'rate(up)'", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("promql-scope:"), std::string::npos) << r.out;
}

TEST(ToolTest, EmptyProjectMeansAllProjects) {
  // With an empty project, the query's own project_id matcher is removed and none is added.
  ToolRun r = RunTool("'' 'up{project_id=\"x\",job=\"a\"}'", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "up{job=\"a\"}\n");
}

TEST(ToolTest, ShowsHelp) {
  ToolRun r = RunTool("--help", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--jsonl"), std::string::npos);
  // With no arguments at all, the tool must exit with a nonzero status.
  EXPECT_NE(RunTool("", "").status, 0);
}

TEST(ToolTest, ProcessesJsonLinesAndSurvivesBadLines) {
  ToolRun r = RunTool("--jsonl",
                  "{\"project\": \"abc\", \"query\": \"up\"}\n"
                  "not json\n"
                  "[1, 2]\n"
                  "{\"project\": \"abc\"}\n"
                  "{\"project\": 5, \"query\": \"up\"}\n"
                  "\n"
                  "{\"project\": \"\", \"query\": \"rate(up)\"}\n"
                  "{\"project\": \"p\\u2028\", \"query\": \"'\\\\u2028'\"}\n");
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<nlohmann::json> got;
  while (std::getline(lines, line)) got.push_back(nlohmann::json::parse(line));
  // Eight input lines yield seven outputs because the blank line produces none.
  ASSERT_EQ(got.size(), 7u) << r.out;
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"project": "abc", "query": "up", "expected": "up{project_id=\"abc\"}"})"));
  for (int i : {1, 2, 3, 4}) {
    EXPECT_TRUE(got[i].contains("line")) << got[i];
    EXPECT_TRUE(got[i]["error"].is_string()) << got[i];
  }
  // Line numbers count from 1, so "not json", the second input line, reports 2.
  EXPECT_EQ(got[1]["line"], 2);
  EXPECT_TRUE(got[5]["expected"].is_null());
  EXPECT_TRUE(got[5]["error"].is_string());
  // U+2028 in the printed query is written as an escape, not passed through raw.
  EXPECT_EQ(got[6]["expected"], "\"\\u2028\"");
  // Keys come in the documented order.
  EXPECT_EQ(r.out.rfind("{\"project\": \"abc\", \"query\": \"up\", \"expected\": ", 0), 0u);
}

// The whole conformance fixture through --jsonl: every line comes back with
// the expected text.
TEST(ToolTest, ReproducesTheFixture) {
  std::ifstream in(PROMQL_FIXTURE);
  std::stringstream all;
  all << in.rdbuf();
  ToolRun r = RunTool("--jsonl", all.str());
  ASSERT_EQ(r.status, 0);
  std::istringstream want(all.str()), got(r.out);
  std::string w, g;
  int line = 0;
  while (std::getline(want, w)) {
    ++line;
    // Each fixture line must produce exactly one output line, in the same order.
    ASSERT_TRUE(std::getline(got, g)) << "missing output for line " << line;
    nlohmann::json wj = nlohmann::json::parse(w), gj = nlohmann::json::parse(g);
    EXPECT_EQ(gj["project"], wj["project"]) << line;
    EXPECT_EQ(gj["query"], wj["query"]) << line;
    EXPECT_EQ(gj["expected"], wj["expected"]) << line;
  }
  EXPECT_FALSE(std::getline(got, g)) << "extra output";
}

}  // namespace
