// Cost of one logging call: dropped by the filter, encoded and discarded,
// and written to /dev/null through the locked descriptor sink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "log/logger.h"

namespace vantrel::log {
namespace {

// Dereferences the filter directly, relying on "info" being an accepted setting.
LevelFilter InfoFilter() {
  LogLevel level;
  level.Set("info");
  return *level.filter();
}

// A dropped event still computes ts and caller before the filter, so this times that minimum cost.
void BM_DroppedDebug(benchmark::State& state) {
  Logger logger(InfoFilter(), std::make_shared<DiscardSink>());
  for (auto _ : state) logger.Debug().Log("msg", "Validate token");
}
BENCHMARK(BM_DroppedDebug)->ThreadRange(1, 2);

void BM_EncodedDiscarded(benchmark::State& state) {
  Logger logger(InfoFilter(), std::make_shared<DiscardSink>());
  const std::string body(state.range(0), 'x');
  // Bytes processed per iteration equal the body size, giving throughput for 16-byte to 16 KiB
  // bodies.
  for (auto _ : state) logger.Info().Log({"msg", Bytes(body)});
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodedDiscarded)->Arg(16)->Arg(1024)->Arg(16384);

void BM_WrittenToDevNull(benchmark::State& state) {
  // Static so all threads of a ThreadRange run share one FdSink and contend on its lock.
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const auto sink = std::make_shared<FdSink>(fd);
  Logger logger(InfoFilter(), sink);
  for (auto _ : state) logger.Error().Log("err", Err("dial tcp 127.0.0.1:5000: connection refused"));
}
BENCHMARK(BM_WrittenToDevNull)->ThreadRange(1, 2);

}  // namespace
}  // namespace vantrel::log

BENCHMARK_MAIN();
