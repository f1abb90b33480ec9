// Load generator for PrometheusClient: keeps N requests in flight against a
// URL for a bounded time and prints the request rate.
//
// Usage: prometheus_client_bench URL [CONCURRENCY=64] [SECONDS=5] [THREADS=1]
// Each thread runs its own io_context (as the server does) with its share of
// the concurrent request loops. Compare with `wrk -t THREADS -c CONCURRENCY`
// against the same URL to see what the client costs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "upstream/prometheus_client.h"

namespace {

namespace asio = boost::asio;
using vantrel::upstream::PrometheusClient;
using vantrel::upstream::Url;

std::atomic<long> completed{0};
std::atomic<long> failed{0};

asio::awaitable<void> Loop(const PrometheusClient& client, const Url& url,
                           std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = co_await client.Perform("GET", url);
    if (reply.ok) {
      completed.fetch_add(1, std::memory_order_relaxed);
    } else if (failed.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::fprintf(stderr, "first failure: %s\n", reply.error.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [CONCURRENCY] [SECONDS] [THREADS]\n", argv[0]);
    return 2;
  }
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = std::min(argc > 3 ? std::atoi(argv[3]) : 5, 60);
  const int threads = std::max(argc > 4 ? std::atoi(argv[4]) : 1, 1);

  std::string error;
  auto target = vantrel::upstream::ParseUrl(argv[1], &error);
  if (!target) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto client = PrometheusClient::Create(std::string(argv[1]), &error);
  if (!client) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const int loops = concurrency / threads + (t < concurrency % threads ? 1 : 0);
    workers.emplace_back([&, loops] {
      asio::io_context ctx(1);
      for (int i = 0; i < loops; ++i) {
        asio::co_spawn(ctx, Loop(*client, *target, deadline), asio::detached);
      }
      ctx.run();
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld requests, %ld failures in %.2f s: %.0f requests/s\n", completed.load(),
              failed.load(), elapsed, completed.load() / elapsed);
  return failed.load() == 0 ? 0 : 1;
}
