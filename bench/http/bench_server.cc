// A server with one route that answers a fixed small JSON body, for the
// throughput and idle-connection benchmarks in this directory.
//
// Usage: http_bench_server [ADDRESS [THREADS]]
//   ADDRESS defaults to 127.0.0.1:0 (a free port); THREADS to 0 (one per
//   processor). Prints "port N" on standard output once listening.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/router.h"
#include "http/server.h"

namespace {

// The size of a small Prometheus reply.
constexpr char kBody[] =
    "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\","
    "\"result\":[]}}";

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::http;
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  int threads = argc > 2 ? std::atoi(argv[2]) : 0;

  Router router;
  router.Add("GET", "/bench", [](Request&, Response& response) -> HandlerResult {
    response.SetHeader("Content-Type", "application/json");
    response.body.assign(kBody, sizeof kBody - 1);
    co_return;
  });

  std::string error;
  auto server = Server::Listen(
      address,
      [&router](Request& request, Response& response) {
        return router.Serve(request, response);
      },
      threads, &error);
  if (!server) {
    std::fprintf(stderr, "http_bench_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  std::string failure = server->Run();
  std::fprintf(stderr, "http_bench_server: %s\n", failure.c_str());
  return 1;
}
