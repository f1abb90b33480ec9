// vantrel: start-up. Fills the configuration from the command line, builds the
// central object, registers the routes and serves until serving fails.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/command_line.h"
#include "http/router.h"
#include "http/server.h"
#include "vantrel/config.h"
#include "vantrel/vantrel.h"

namespace {

int Fail(const char* message, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", message, cause.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up while its reply is written must cost that write,
  // not the process.
  std::signal(SIGPIPE, SIG_IGN);

  vantrel::Config cfg = vantrel::DefaultConfig;
  if (auto status = vantrel::cli::ParseCommandLine(argc, argv, cfg)) {
    return *status;
  }

  std::string error;
  auto v = vantrel::NewVantrel(cfg, &error);
  if (!v) return Fail("Failed to initialize vantrel", error);

  // The router and the object live until the process ends; nothing is torn
  // down, so they are never freed. Static pointers keep them reachable, so a
  // leak checker does not report them when start-up fails after this point.
  static vantrel::http::Router* const router = new vantrel::http::Router();
  vantrel::RegisterRoutes(*v, *router);
  [[maybe_unused]] static vantrel::Vantrel* const central = v.release();

  unsigned threads = std::thread::hardware_concurrency();
  auto server = vantrel::http::Server::Listen(
      cfg.ListenAddress,
      [](vantrel::http::Request& r, vantrel::http::Response& w) {
        return router->Serve(r, w);
      },
      threads ? static_cast<int>(threads) : 1, &error);
  if (!server) return Fail("Failed to initialize http server", error);
  return Fail("Failed to initialize http server", server->Run());
}
