// Benchmarks of ExpressionAdjuster::Adjust, the per-query cost of scoping:
// short selectors, a mix of dashboard queries, the whole conformance
// fixture, and large expressions (1 KB .. 100 KB) to show that time and
// memory grow linearly with the length of the text. Heap use is counted by
// replacing the global allocation functions of this program.
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "promql/adjuster.h"

namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* CountedAlloc(std::size_t size) {
  // A header keeps the size for the matching delete.
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  std::size_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(p) + 16;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - 16;
  g_live_bytes.fetch_sub(*static_cast<std::size_t*>(base), std::memory_order_relaxed);
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using vantrel::promql::ExpressionAdjuster;

void AdjustAll(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& cases) {
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [project, query] = cases[i];
    ExpressionAdjuster::Result r = ExpressionAdjuster(project).Adjust(query);
    benchmark::DoNotOptimize(r);
    if (++i == cases.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// A valid expression of about `bytes` bytes: dashboard terms joined by
// binary operators, with some nesting inside each term.
std::string LargeExpression(std::size_t bytes) {
  static const char* const kTerms[] = {
      R"(sum by (job) (rate(http_requests_total{code=~"5..",job="api"}[5m])))",
      R"(max_over_time(rate(x{a="b"}[5m])[1h:1m]))",
      R"(histogram_quantile(0.9, sum by (le) (rate(latency_bucket[5m]))))",
      R"(up{instance="host:9100"} offset 1h)",
  };
  static const char* const kOps[] = {" + ", " / on(job) group_left ", " * ", " or "};
  std::string s = kTerms[0];
  for (std::size_t i = 1; s.size() < bytes; ++i) {
    s += kOps[i % 4];
    s += kTerms[i % 4];
  }
  return s;
}

// Resident set growth of adjusting one 100 KB expression (getrusage), as a
// check on the counted heap figure of BM_AdjustLarge. Registered first, so
// that no earlier benchmark has raised the high-water mark.
void BM_MaxRssOf100KB(benchmark::State& state) {
  const std::string query = LargeExpression(100 << 10);
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    ExpressionAdjuster::Result r = ExpressionAdjuster("3f2a9c").Adjust(query);
    benchmark::DoNotOptimize(r);
  }
  getrusage(RUSAGE_SELF, &after);
  state.counters["maxrss_growth_kb"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
}
BENCHMARK(BM_MaxRssOf100KB)->Iterations(20);

void BM_AdjustShortSelectors(benchmark::State& state) {
  AdjustAll(state, {{"abc", "up"}, {"abc", "rate(x[5m])"}});
}
BENCHMARK(BM_AdjustShortSelectors);

const std::vector<std::pair<std::string, std::string>>& DashboardQueries() {
  static const std::vector<std::pair<std::string, std::string>> queries = {
      {"3f2a9c", "up"},
      {"3f2a9c", R"(up{job="node"})"},
      {"3f2a9c", "rate(http_requests_total[5m])"},
      {"3f2a9c", R"(sum by (job) (rate(http_requests_total{code=~"5.."}[5m])))"},
      {"3f2a9c", R"(sum(rate(node_cpu_seconds_total{mode!="idle"}[1m])) by (instance) / count(node_cpu_seconds_total{mode="idle"}) by (instance))"},
      {"3f2a9c", R"(histogram_quantile(0.99, sum by (le, service) (rate(http_request_duration_seconds_bucket{service="api"}[5m]))))"},
      {"3f2a9c", R"(100 * (1 - avg by (instance) (irate(node_cpu_seconds_total{mode="idle"}[5m]))))"},
      {"3f2a9c", R"(node_memory_MemAvailable_bytes / node_memory_MemTotal_bytes * 100 < 10)"},
      {"3f2a9c", R"(max_over_time(rate(container_cpu_usage_seconds_total{container!="",pod=~"web-.*"}[5m])[1h:1m]))"},
      {"3f2a9c", R"(topk(5, sum by (pod) (rate(container_network_receive_bytes_total[5m])) + on(pod) group_left sum by (pod) (rate(container_network_transmit_bytes_total[5m]))))"},
      {"3f2a9c", R"((sum(rate(http_requests_total{status=~"2.."}[5m])) / sum(rate(http_requests_total[5m]))) > bool 0.99 and on() vector(1))"},
      {"3f2a9c", R"(predict_linear(node_filesystem_avail_bytes{fstype!~"tmpfs|overlay"}[6h], 4 * 3600) < 0)"},
  };
  return queries;
}

void BM_AdjustDashboardMix(benchmark::State& state) { AdjustAll(state, DashboardQueries()); }
BENCHMARK(BM_AdjustDashboardMix);

std::vector<std::pair<std::string, std::string>> LoadFixture(bool valid_only) {
  std::vector<std::pair<std::string, std::string>> cases;
  std::ifstream in(PROMQL_FIXTURE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json c = nlohmann::json::parse(line);
    if (valid_only && c["expected"].is_null()) continue;
    cases.emplace_back(c["project"], c["query"]);
  }
  return cases;
}

// The fixture's valid lines, one query per iteration in turn.
void BM_AdjustFixtureValid(benchmark::State& state) {
  static const auto cases = LoadFixture(true);
  AdjustAll(state, cases);
}
BENCHMARK(BM_AdjustFixtureValid);

// All lines, refused queries included.
void BM_AdjustFixtureAll(benchmark::State& state) {
  static const auto cases = LoadFixture(false);
  AdjustAll(state, cases);
}
BENCHMARK(BM_AdjustFixtureAll);

void BM_AdjustLarge(benchmark::State& state) {
  const std::string query = LargeExpression(static_cast<std::size_t>(state.range(0)));
  ExpressionAdjuster adjuster("3f2a9c");
  if (!adjuster.Adjust(query).ok) {
    state.SkipWithError("large expression refused");
    return;
  }
  for (auto _ : state) {
    ExpressionAdjuster::Result r = adjuster.Adjust(query);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(query.size()));
  // Peak heap of one call, result text included, and per input byte.
  std::size_t live_before = g_live_bytes.load();
  g_peak_bytes.store(live_before);
  {
    ExpressionAdjuster::Result r = adjuster.Adjust(query);
    benchmark::DoNotOptimize(r);
  }
  const double peak = static_cast<double>(g_peak_bytes.load() - live_before);
  state.counters["peak_heap_bytes"] = peak;
  state.counters["heap_per_input_byte"] = peak / static_cast<double>(query.size());
  state.counters["ns_per_input_byte"] = benchmark::Counter(
      static_cast<double>(query.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AdjustLarge)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1000 << 10);


}  // namespace

BENCHMARK_MAIN();
