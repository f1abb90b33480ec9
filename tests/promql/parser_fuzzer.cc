// libFuzzer target for the PromQL parser: any input must parse or be refused
// without crashing, and whatever is accepted must print to text that parses
// again to the same text and must come out scoped to the project.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "promql/adjuster.h"
#include "property_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  bool accepted = false;
  std::string problem = vantrel::promql::testing::CheckProperty(query, "abc", &accepted);
  if (!problem.empty()) {
    std::fprintf(stderr, "property violated: %s\n", problem.c_str());
    std::abort();
  }
  // The empty project id removes matchers instead: it must never crash, and
  // it fails only on queries the parser accepts when a selector is left with
  // no matcher.
  vantrel::promql::ExpressionAdjuster::Result all = vantrel::promql::ExpressionAdjuster("").Adjust(query);
  if (all.ok != accepted && all.error.empty()) {
    std::fprintf(stderr, "empty project: refused without a message\n");
    std::abort();
  }
  return 0;
}
