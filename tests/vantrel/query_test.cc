// Tests of the query API function against a scripted loopback server that
// stands in for Prometheus: what reaches Prometheus (method, path, query
// string, no body, none of the client's headers), what comes back, and what
// is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/request.h"
#include "log/logfmt.h"
#include "log/logger.h"
#include "log/sink.h"
#include "vantrel/config.h"
#include "vantrel/vantrel.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A scripted server on 127.0.0.1 that stands in for Prometheus. It records
// every request and answers with the raw bytes of `reply`; with `stall` set
// it sends them and then waits for the peer to go away instead of reading
// the next request.
class FakePrometheus {
 public:
  using Seen = test_support::LoopbackServer::Seen;

  // Every request gets the same `reply` bytes, whatever was received. `stall` only picks what the
  // loopback server does afterwards: kStall holds the connection without reading, and kKeepOpen
  // keeps it open for further requests.
  explicit FakePrometheus(std::string reply, bool stall = false)
      : server_([reply = std::move(reply), stall](const Seen&) {
          return test_support::LoopbackServer::Reply{
              reply, stall ? test_support::LoopbackServer::After::kStall
                           : test_support::LoopbackServer::After::kKeepOpen};
        }) {}

  std::string address() const { return server_.address(); }
  std::vector<Seen> seen() const { return server_.seen(); }
  // True once the server has stalled at least once after sending its reply.
  bool stalled() const { return server_.stalled() > 0; }
  // True once a client closed its end while the server was stalled, which shows the client dropped
  // the connection rather than keeping it for reuse.
  bool peer_left() const { return server_.peer_closed_while_stalled() > 0; }

 private:
  test_support::LoopbackServer server_;
};

// Builds a complete HTTP/1.1 response whose Content-Length matches the body. For example, a body
// of "{}" gives "Content-Length: 2", so the client reads exactly the body and the connection can
// stay open.
std::string Reply(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

using LinesSink = test_support::CaptureSink;

// The logfmt text of one key/value pair, as the logger writes it.
std::string Pair(std::string_view key, log::Value value) {
  // Formats the key and value through the same logfmt writer the logger uses, so the tests never
  // hard-code quoting or escaping. A truthy return from AppendLogfmt fails the calling test, but
  // the text is still returned.
  std::string out;
  const log::Value kv[] = {log::Value(key), value};
  EXPECT_FALSE(log::AppendLogfmt(&out, kv));
  return out;
}

// A Vantrel toward `prometheus_address` whose log lines (every level) are
// kept in `sink`.
struct Proxy {
  // The address is set before NewVantrel, so the instance is built against the fake server. If
  // construction fails, the error text is reported and `v` stays null. Each test then stops at
  // ASSERT_TRUE(proxy.v).
  explicit Proxy(std::string prometheus_address) {
    cfg.PrometheusAddress = std::move(prometheus_address);
    std::string error;
    v = NewVantrel(cfg, &error);
    EXPECT_TRUE(v) << error;
    if (v) {
      // All four levels are enabled, so the debug line for every forwarded request reaches `sink`.
      v->logger = log::Logger(
          log::LevelFilter{.debug = true, .info = true, .warn = true, .error = true},
          sink);
    }
  }

  // Runs one call of query to its end; `cancel`, when given, is bound to it.
  apiFuncResult Query(http::Request& r, const std::string& project,
                      asio::cancellation_signal* cancel = nullptr,
                      const std::function<bool()>& cancel_when = nullptr) {
    // Each call uses a fresh io_context, so run() returns only when every coroutine spawned here
    // has finished.
    asio::io_context ctx;
    std::optional<apiFuncResult> result;
    // An exception from query is rethrown out of ctx.run() and therefore out of Query, so it fails
    // the test instead of being lost.
    auto done = [&](std::exception_ptr e, apiFuncResult out) {
      if (e) std::rethrow_exception(e);
      result = std::move(out);
    };
    // With a signal, `cancel_when` must also be given; it is called before the first wait. The
    // watcher checks it every 5 ms, up to 2000 times (about 10 s). It then emits a terminal
    // cancellation, so run() cannot return before the condition holds or the time runs out.
    if (cancel) {
      asio::co_spawn(ctx, v->query(r, project),
                     asio::bind_cancellation_slot(cancel->slot(), done));
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ctx);
            for (int i = 0; i < 2000 && !cancel_when(); ++i) {
              timer.expires_after(5ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
            cancel->emit(asio::cancellation_type::terminal);
          },
          asio::detached);
    } else {
      // Without a signal the exchange runs uncancelled to whatever end query reaches.
      asio::co_spawn(ctx, v->query(r, project), done);
    }
    ctx.run();
    // Code 0 with "did not complete" marks that the completion handler never ran. It cannot be
    // confused with the 500 results that query produces.
    return result.value_or(apiFuncResult{
        .data = {}, .err = Error{.code = 0, .e = "did not complete"}});
  }

  // A copy of DefaultConfig per Proxy, so changing the address never touches the shared default.
  Config cfg = DefaultConfig;
  // Shared with the logger, so the test can read back every line written during Query.
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  std::unique_ptr<Vantrel> v;
};

// A request as the server hands it over, with a full set of client
// credentials that must never reach Prometheus.
http::Request MakeRequest(std::string method, std::string path,
                          std::string raw_query, std::string form_body = {}) {
  // The target is built from path and raw query. For example, "/api/v1/query" with "query=up"
  // gives "/api/v1/query?query=up", and an empty query leaves the bare path.
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(raw_query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  r.headers = {{"X-Auth-Token", "secret-token"},
               {"Authorization", "Bearer secret"},
               {"Cookie", "session=secret-session"},
               {"X-Session-Id", "1"},
               {"X-Project-Id", "p1"},
               {"User-Agent", "client-agent/1.0"}};
  // Content-Type and body are added only for a form body, so GET cases carry no body at all.
  if (!form_body.empty()) {
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = std::move(form_body);
  }
  return r;
}

struct ForwardCase {
  std::string name;
  std::string method;
  std::string path;
  std::string raw_query;
  std::string form_body;
  // Empty means no project; in every case below this leaves the expression without a project_id
  // matcher.
  std::string project;
  std::string forwarded;  // path and query string that Prometheus receives
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class QueryForwarding : public testing::TestWithParam<ForwardCase> {};

// One parameterised check per case: the body comes back unchanged, and exactly one request reaches
// Prometheus with the same method and the expected target. That request carries no body, no client
// header by name (compared case-insensitively), no value containing "secret", and not the client's
// User-Agent.
TEST_P(QueryForwarding, ReachesPrometheusAsExpected) {
  const ForwardCase& c = GetParam();
  const std::string body = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  FakePrometheus prometheus(Reply(200, "OK", body));
  Proxy proxy(prometheus.address());
  ASSERT_TRUE(proxy.v);
  http::Request r = MakeRequest(c.method, c.path, c.raw_query, c.form_body);

  apiFuncResult result = proxy.Query(r, c.project);
  ASSERT_FALSE(result.err) << result.err->e.value_or("");
  EXPECT_EQ(result.data, body);

  auto seen = prometheus.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].target, c.forwarded);
  // Even for POST cases the form body is not sent on; its query is moved into the query string.
  EXPECT_EQ(seen[0].body, "");
  for (const auto& [name, value] : seen[0].headers) {
    for (const char* client : {"X-Auth-Token", "Authorization", "Cookie",
                               "X-Session-Id", "X-Project-Id", "Content-Type"}) {
      EXPECT_FALSE(beast::iequals(name, client)) << name << ": " << value;
    }
    EXPECT_EQ(value.find("secret"), std::string::npos) << name << ": " << value;
    EXPECT_NE(value, "client-agent/1.0") << name;
  }

  // One line: the debug event with the full target URL.
  auto lines = proxy.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a prefix test, so the line must start with the level and timestamp
  // keys.
  EXPECT_EQ(lines[0].rfind("level=debug ts=", 0), 0u) << lines[0];
  const std::string url = "http://" + prometheus.address() + c.forwarded;
  EXPECT_TRUE(lines[0].ends_with(" " + Pair("msg", url) + "\n")) << lines[0];
}

// Forwarded parameters come out sorted by key, and repeated keys keep their order (z=2 before
// z=1). all_projects is always dropped, and only the first query survives. The project wraps the
// expression as up{project_id="abc"}, percent-encoded. Blanks become '+', while '+' and '/' are
// escaped. Pairs that fail to parse or decode are dropped, and a bare key like "flag" becomes
// "flag=". For POST, the body query wins over the URL, and other body fields are not forwarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryForwarding,
    testing::Values(
        ForwardCase{"AdminAllProjectsDropped", "GET", "/api/v1/query",
                    "time=5&query=up&all_projects=true", "", "",
                    "/api/v1/query?query=up&time=5"},
        ForwardCase{"ProjectMatcherEscaped", "GET", "/api/v1/query", "query=up", "",
                    "abc", "/api/v1/query?query=up%7Bproject_id%3D%22abc%22%7D"},
        ForwardCase{"BlankAndPlus", "GET", "/api/v1/query", "query=a%20%2B%20b", "",
                    "", "/api/v1/query?query=a+%2B+b"},
        ForwardCase{"Slash", "GET", "/api/v1/query", "query=a+/+b", "", "",
                    "/api/v1/query?query=a+%2F+b"},
        ForwardCase{"FirstOfRepeatedQuery", "GET", "/api/v1/query",
                    "query=a&query=b", "", "", "/api/v1/query?query=a"},
        ForwardCase{"RangeParametersPassThrough", "GET", "/api/v1/query_range",
                    "step=15&query=up&end=2&start=1", "", "abc",
                    "/api/v1/query_range?end=2&query=up%7Bproject_id%3D%22abc%22%7D"
                    "&start=1&step=15"},
        ForwardCase{"PostBodyOnlyQueryForwarded", "POST", "/api/v1/query_range", "",
                    "query=up&start=1&end=2&step=3", "", "/api/v1/query_range?query=up"},
        ForwardCase{"PostBodyQueryWinsOverUrl", "POST", "/api/v1/query",
                    "query=down&time=5", "query=up", "",
                    "/api/v1/query?query=up&time=5"},
        ForwardCase{"ProjectParameterKeptAllProjectsNever", "GET", "/api/v1/query",
                    "x-project-id=p1&all_projects=1&all_projects=0&query=up", "", "",
                    "/api/v1/query?query=up&x-project-id=p1"},
        ForwardCase{"MalformedParameters", "GET", "/api/v1/query",
                    "query=up&flag&a;b=1&bad=%zz&&good=1", "", "",
                    "/api/v1/query?flag=&good=1&query=up"},
        ForwardCase{"RepeatedValuesKeepOrder", "GET", "/api/v1/query",
                    "z=2&query=up&z=1&m=%C3%A9", "", "",
                    "/api/v1/query?m=%C3%A9&query=up&z=2&z=1"}),
    [](const testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

// The address's path is prefixed without doubling the slash: "/prom/" plus "/api/v1/query" gives
// "/prom/api/v1/query".
TEST(Query, BasePathOfTheAddressPrefixesThePath) {
  FakePrometheus prometheus(Reply(200, "OK", "{}"));
  Proxy proxy(prometheus.address() + "/prom/");
  ASSERT_TRUE(proxy.v);
  http::Request r = MakeRequest("GET", "/api/v1/query", "query=up");
  apiFuncResult result = proxy.Query(r, "");
  ASSERT_FALSE(result.err);
  auto seen = prometheus.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/prom/api/v1/query?query=up");
}

// Non-2xx statuses with a JSON error body are handed back as data without an error. "step=0" is
// not rejected locally; Prometheus decides.
TEST(Query, PrometheusErrorRepliesAreData) {
  for (auto [status, reason] : {std::pair{400, "Bad Request"},
                                std::pair{503, "Service Unavailable"}}) {
    const std::string body =
        R"({"status":"error","errorType":"bad_data","error":"x"})";
    FakePrometheus prometheus(Reply(status, reason, body));
    Proxy proxy(prometheus.address());
    ASSERT_TRUE(proxy.v);
    http::Request r = MakeRequest("GET", "/api/v1/query_range", "query=up&step=0");
    apiFuncResult result = proxy.Query(r, "abc");
    EXPECT_FALSE(result.err) << status;
    EXPECT_EQ(result.data, body) << status;
    // Only the debug line: a reply is never a failure.
    EXPECT_EQ(proxy.sink->lines().size(), 1u) << status;
  }
}

// One Proxy and server are shared across all five queries, so the final emptiness checks cover all
// of them. A missing or empty query, or unbalanced parentheses, fails with 500 and a message
// before anything is sent or logged.
TEST(Query, RejectedExpressionSendsAndLogsNothing) {
  FakePrometheus prometheus(Reply(200, "OK", "{}"));
  Proxy proxy(prometheus.address());
  ASSERT_TRUE(proxy.v);
  for (const char* raw_query : {"", "time=5", "query=", "query=sum(", "query=up)"}) {
    http::Request r = MakeRequest("GET", "/api/v1/query", raw_query);
    apiFuncResult result = proxy.Query(r, "abc");
    ASSERT_TRUE(result.err) << raw_query;
    EXPECT_EQ(result.err->code, 500) << raw_query;
    EXPECT_TRUE(result.err->e && !result.err->e->empty()) << raw_query;
    EXPECT_EQ(result.data, "") << raw_query;
  }
  EXPECT_TRUE(prometheus.seen().empty());
  EXPECT_TRUE(proxy.sink->lines().empty());
}

TEST(Query, UnreachablePrometheusIsOneErrorLine) {
  std::string address;
  {
    // A port that nothing listens on once this socket is closed.
    asio::io_context ctx;
    // Port 0 lets the system pick a free port. Leaving the block closes the acceptor, so
    // connecting there afterwards is refused.
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  Proxy proxy(address);
  ASSERT_TRUE(proxy.v);
  http::Request r = MakeRequest("GET", "/api/v1/query", "query=up");
  apiFuncResult result = proxy.Query(r, "abc");
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->code, 500);
  ASSERT_TRUE(result.err->e);
  EXPECT_EQ(result.data, "");

  auto lines = proxy.sink->lines();
  // The debug line is written before the attempt. The error line ends with the same err pair the
  // logger would format from the returned message.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("level=debug ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("level=error ts=", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" " + Pair("err", log::Err(*result.err->e)) + "\n"))
      << lines[1];
}

TEST(Query, CancelledWhilePrometheusSendsAbandonsTheExchange) {
  // The header promises 1000 bytes, but only a fragment follows before the server stalls. Only
  // cancellation can end the read.
  FakePrometheus prometheus(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"status\":", /*stall=*/true);
  Proxy proxy(prometheus.address());
  ASSERT_TRUE(proxy.v);
  http::Request r = MakeRequest("GET", "/api/v1/query", "query=up");
  asio::cancellation_signal cancel;
  apiFuncResult result =
      proxy.Query(r, "abc", &cancel, [&] { return prometheus.stalled(); });
  ASSERT_TRUE(prometheus.stalled());
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->code, 500);
  EXPECT_EQ(result.err->e.value_or(""), "request canceled");
  EXPECT_EQ(result.data, "");

  auto lines = proxy.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The message contains a blank, so logfmt quotes the value.
  EXPECT_TRUE(lines[1].ends_with(" err=\"request canceled\"\n")) << lines[1];
  // The connection was closed, not left open for reuse.
  for (int i = 0; i < 2000 && !prometheus.peer_left(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(prometheus.peer_left());
}

}  // namespace
}  // namespace vantrel
