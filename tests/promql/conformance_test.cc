// Runs every line of the conformance fixture through Adjust: each line holds
// a project id, a query and the exact text Adjust must return (null where it
// must fail).
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "promql/adjuster.h"

namespace vantrel::promql {
namespace {

TEST(ConformanceTest, EveryFixtureLinePasses) {
  std::ifstream in(PROMQL_FIXTURE);
  ASSERT_TRUE(in) << "cannot open " << PROMQL_FIXTURE;
  std::string line;
  int line_number = 0, checked = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty()) continue;
    nlohmann::json c = nlohmann::json::parse(line);
    const std::string project = c.at("project");
    const std::string query = c.at("query");
    ExpressionAdjuster::Result r = ExpressionAdjuster(project).Adjust(query);
    if (c.at("expected").is_null()) {
      EXPECT_FALSE(r.ok) << "line " << line_number << ": project " << nlohmann::json(project)
                         << " query " << nlohmann::json(query) << " should fail but gave "
                         << nlohmann::json(r.text);
    } else {
      const std::string expected = c.at("expected");
      EXPECT_TRUE(r.ok) << "line " << line_number << ": project " << nlohmann::json(project)
                        << " query " << nlohmann::json(query) << " failed: " << r.error
                        << "\n  expected " << nlohmann::json(expected);
      if (r.ok) {
        EXPECT_EQ(r.text, expected) << "line " << line_number << ": project "
                                    << nlohmann::json(project) << " query " << nlohmann::json(query);
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vantrel::promql
