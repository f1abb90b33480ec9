#include "upstream/prometheus_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/loopback_server.h"

namespace vantrel::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The scripted loopback server the cases talk to.
using TestServer = vantrel::test_support::LoopbackServer;

// Builds a whole HTTP/1.1 200 reply with an exact Content-Length, so the client can tell where the
// body ends and keep the connection; Ok("{}") gives "...Content-Length: 2\r\n\r\n{}".
std::string Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// For URLs that EndpointFor cannot produce, such as another scheme; a parse failure is recorded as
// a non-fatal failure and a default Url is returned so the test keeps going.
Url MustParse(const std::string& text) {
  std::string error;
  std::optional<Url> url = ParseUrl(text, &error);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
  EXPECT_TRUE(url) << error;
  return url.value_or(Url{});
}

// Returns null after a non-fatal failure when Create rejects the endpoint; callers dereference the
// result, so they only pass endpoints that parse.
std::unique_ptr<PrometheusClient> MakeClient(const std::string& endpoint,
                                             ProxySettings proxy = ProxySettings()) {
  PrometheusClient::Options options;
  options.proxy = std::move(proxy);
  std::string error;
  auto client = PrometheusClient::Create(endpoint, std::move(options), &error);
  EXPECT_TRUE(client) << error;
  return client;
}

// Runs one Perform to completion on `ctx` (the pool lives with `ctx`).
PrometheusReply Perform(asio::io_context& ctx, const PrometheusClient& client,
                        std::string_view method, const Url& url) {
  // Stays empty if the completion handler never runs, which the fallback below reports.
  std::optional<PrometheusReply> result;
  asio::co_spawn(ctx, client.Perform(method, url),
                 [&](std::exception_ptr e, PrometheusReply reply) {
                   // Rethrowing makes an exception from inside the coroutine escape ctx.run() and
                   // fail the test, instead of being dropped.
                   if (e) std::rethrow_exception(e);
                   result = std::move(reply);
                 });
  // Cases reuse one io_context for several calls; once run() has returned for lack of work the
  // context counts as stopped, and without restart the next run() would return at once with
  // nothing done.
  ctx.restart();
  ctx.run();
  // The error text "did not complete" marks a run that ended without the handler firing.
  return result.value_or(PrometheusReply{false, 0, {}, "did not complete"});
}

// Origin only, with no trailing slash; callers append a path or pass it to MakeClient as the
// endpoint.
std::string Base(const TestServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// Create fails only on endpoints that do not parse, and its error quotes the input and the
// offending part.
TEST(PrometheusClientCreate, EndpointParsingAndJoining) {
  std::string error;
  EXPECT_FALSE(PrometheusClient::Create("http://127.0.0.1:abc", &error));
  EXPECT_EQ(error, R"(parse "http://127.0.0.1:abc": invalid port ":abc" after host)");
  // A DEL byte is rejected; only the prefix of the message is checked, with the byte shown escaped
  // as \x7f.
  EXPECT_FALSE(PrometheusClient::Create("http://127.0.0.1:9090\x7f", &error));
  EXPECT_EQ(error.rfind("parse \"http://127.0.0.1:9090\\x7f\": ", 0), 0u) << error;

  // An empty address is not a construction failure.
  EXPECT_TRUE(PrometheusClient::Create("http://", &error));

  // The endpoint's trailing slash is dropped, and EndpointFor joins without doubling it: "/prom/"
  // plus "/api/v1/query" gives "/prom/api/v1/query".
  auto client = PrometheusClient::Create("http://127.0.0.1:9090/prom/", &error);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->endpoint().path, "/prom");
  EXPECT_EQ(client->EndpointFor("/api/v1/query").String(),
            "http://127.0.0.1:9090/prom/api/v1/query");
  client = PrometheusClient::Create("http://127.0.0.1:9090", &error);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->EndpointFor("/api/v1/query_range").String(),
            "http://127.0.0.1:9090/api/v1/query_range");
  // Repeated slashes collapse, "." and ".." segments resolve and the trailing slash goes:
  // "//a//b///" joined with "/./x/../api/v1/query/" gives "/a/b/api/v1/query", since "x/.."
  // cancels out.
  client = PrometheusClient::Create("http://h:1//a//b///", &error);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->EndpointFor("/./x/../api/v1/query/").path, "/a/b/api/v1/query");
}

// One reply scenario: raw is written to the socket byte for byte, after says what the server does
// next, and status and body are what the client must report.
struct BodyCase {
  std::string name;
  std::string raw;
  TestServer::After after;
  int status;
  std::string body;
};

class PrometheusClientBody : public testing::TestWithParam<BodyCase> {};

// reply.ok means the exchange completed; a 4xx or 5xx status still counts as ok and its body is
// returned in full.
TEST_P(PrometheusClientBody, WholeBodyWhateverTheStatus) {
  const BodyCase& c = GetParam();
  TestServer server([&](const TestServer::Seen&) { return TestServer::Reply{c.raw, c.after}; });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  PrometheusReply reply =
      Perform(ctx, *client, "GET", client->EndpointFor("/api/v1/query"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
}

// 9 << 20 is 9437184 bytes.
const std::string kBigBody(9 << 20, 'x');  // beyond the parser's default limit

// Covers a body framed by Content-Length, chunked encoding decoded to "hello world", an interim
// 100 reply skipped in favour of the final one, an HTTP/1.0 body read until the server closes, an
// empty 204, and the oversized body.
INSTANTIATE_TEST_SUITE_P(
    Replies, PrometheusClientBody,
    testing::Values(
        BodyCase{"ErrorStatus",
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 11\r\n\r\nunavailable",
                 TestServer::After::kKeepOpen, 503, "unavailable"},
        BodyCase{"Chunked",
                 "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                 TestServer::After::kKeepOpen, 400, "hello world"},
        BodyCase{"InterimReplyFirst",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                 TestServer::After::kKeepOpen, 200, "ok"},
        BodyCase{"UntilEof", "HTTP/1.0 200 OK\r\n\r\nuntil the end", TestServer::After::kClose,
                 200, "until the end"},
        BodyCase{"Empty", "HTTP/1.1 204 No Content\r\n\r\n", TestServer::After::kKeepOpen, 204,
                 ""},
        BodyCase{"Large", Ok(kBigBody), TestServer::After::kKeepOpen, 200, kBigBody}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// The request carries only the client's own headers: a GET has exactly Host and User-Agent, and a
// POST adds just Content-Length: 0.
TEST(PrometheusClient, SendsOnlyItsOwnHeaders) {
  TestServer server([](const TestServer::Seen&) { return TestServer::Reply{Ok("{}")}; });
  auto client = MakeClient(Base(server) + "/prom/");
  asio::io_context ctx;
  Url url = client->EndpointFor("/api/v1/query");
  // raw_query goes out unchanged, percent escapes included.
  url.raw_query = "query=up%7Bproject_id%3D%22abc%22%7D&time=5";
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  ASSERT_TRUE(Perform(ctx, *client, "POST", url).ok);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/prom/api/v1/query?query=up%7Bproject_id%3D%22abc%22%7D&time=5");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].Header("User-Agent"), "vantrel");
  EXPECT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  EXPECT_EQ(seen[1].headers.size(), 3u);
  EXPECT_EQ(seen[1].Header("Accept-Encoding"), "<none>");
}

// Three requests one after another share a single connection, because each reply leaves the
// connection in the pool.
TEST(PrometheusClient, ReusesIdleConnection) {
  TestServer server([](const TestServer::Seen&) { return TestServer::Reply{Ok("{}")}; });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  const Url url = client->EndpointFor("/api/v1/query");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.seen().size(), 3u);

  // Another client keeps pools of its own.
  auto other = MakeClient(Base(server));
  // A second client pointed at the same server opens its own connection, so the server counts two.
  ASSERT_TRUE(Perform(ctx, *other, "GET", url).ok);
  EXPECT_EQ(server.connections(), 2);
}

// "Connection: close" keeps the connection out of the pool, so the second request must dial again.
TEST(PrometheusClient, ConnectionCloseIsNotReused) {
  TestServer server([](const TestServer::Seen&) {
    return TestServer::Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                             TestServer::After::kClose};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  const Url url = client->EndpointFor("/");
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  EXPECT_EQ(server.connections(), 2);
}

// The first reply carries a Content-Length and no "Connection: close", so the client pools the
// connection, which the server then closes.
TEST(PrometheusClient, StalePooledConnectionIsRetriedOnce) {
  // The first reply looks keep-alive, but the server closes right after it.
  std::atomic<int> count{0};
  TestServer server([&](const TestServer::Seen&) {
    return ++count == 1 ? TestServer::Reply{Ok("first"), TestServer::After::kClose}
                        : TestServer::Reply{Ok("second")};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  const Url url = client->EndpointFor("/api/v1/query");
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  // Waiting for the close makes the pooled connection certainly stale before the next request;
  // otherwise the second request could race with the close.
  ASSERT_TRUE(TestServer::WaitFor([&] { return server.server_closed() == 1; }));

  // A POST is used to show the retry also applies to it; the server saw 2 requests and 2
  // connections, so the request on the dead connection never reached it and was resent once on a
  // fresh one.
  PrometheusReply reply = Perform(ctx, *client, "POST", url);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "second");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.seen().size(), 2u);
}

// When a connection just opened closes with no reply, there is nothing stale to blame, so the
// client reports the error without a second attempt: the server saw exactly one request.
TEST(PrometheusClient, FreshConnectionClosedWithoutReplyIsNotRetried) {
  TestServer server([](const TestServer::Seen&) {
    return TestServer::Reply{"", TestServer::After::kClose};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "server closed the connection before replying");
  EXPECT_EQ(server.seen().size(), 1u);
}

// The header promises 10 bytes, only 3 arrive before the close, and that is reported as a failure
// rather than a short body.
TEST(PrometheusClient, TruncatedBodyIsAnError) {
  TestServer server([](const TestServer::Seen&) {
    return TestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                             TestServer::After::kClose};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/"));
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
}

// /r/N redirects to /r/N-1 with the given status; /r/0 answers "done".
TestServer::Reply RedirectChain(const TestServer::Seen& seen) {
  // A relative Location "N-1" resolves against "/r/N" to "/r/N-1": "/r/2" redirects to "1", which
  // becomes "/r/1".
  const std::string_view target = seen.target;
  // Any target outside the chain gets a 200 naming it, so a wrong redirect shows up in the body.
  if (target.rfind("/r/", 0) != 0) return {Ok("unexpected " + seen.target)};
  const int n = std::stoi(std::string(target.substr(3)));
  if (n == 0) return {Ok("done " + seen.method)};
  return {"HTTP/1.1 302 Found\r\nLocation: " + std::to_string(n - 1) +
          "\r\nContent-Length: 5\r\n\r\nmoved"};
}

// Ten requests are allowed in one Perform: the first plus up to nine redirects.
TEST(PrometheusClient, FollowsAtMostTenRequests) {
  TestServer server(RedirectChain);
  auto client = MakeClient(Base(server));
  asio::io_context ctx;

  // Nine redirects: ten requests, the last one answered.
  PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/r/9"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done GET");
  EXPECT_EQ(server.seen().size(), 10u);

  // The tenth request is answered with yet another redirect.
  reply = Perform(ctx, *client, "GET", client->EndpointFor("/r/10"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "stopped after 10 redirects");
  EXPECT_EQ(server.seen().size(), 20u);
}

// 301, 302 and 303 turn a POST into a GET, 307 and 308 keep the method, and the Location's query
// string is carried over.
TEST(PrometheusClient, RedirectMethodRules) {
  TestServer server([](const TestServer::Seen& seen) -> TestServer::Reply {
    if (seen.target.rfind("/final", 0) == 0) return {Ok(seen.method + " " + seen.target)};
    // The redirect status comes from the path: "/307" yields "307".
    const std::string code = seen.target.substr(1, 3);
    return {"HTTP/1.1 " + code + " Redirect\r\nLocation: /final?from=" + code +
            "\r\nContent-Length: 0\r\n\r\n"};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  struct Case {
    std::string code;
    std::string method;
    std::string want;
  };
  // Each case redirects once, to "/final?from=CODE", whose body echoes the method and target the
  // client used there.
  for (const Case& c : {Case{"301", "POST", "GET /final?from=301"},
                        Case{"302", "POST", "GET /final?from=302"},
                        Case{"303", "POST", "GET /final?from=303"},
                        Case{"307", "POST", "POST /final?from=307"},
                        Case{"308", "POST", "POST /final?from=308"},
                        Case{"302", "GET", "GET /final?from=302"}}) {
    PrometheusReply reply = Perform(ctx, *client, c.method, client->EndpointFor("/" + c.code));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.body, c.want) << c.code << " " << c.method;
  }
  // A redirect status without Location is the final reply.
  TestServer bare([](const TestServer::Seen&) {
    // Without Location a 302 is not followed and comes back as the final reply, body included.
    return TestServer::Reply{"HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nbare"};
  });
  auto bare_client = MakeClient(Base(bare));
  PrometheusReply reply = Perform(ctx, *bare_client, "GET", bare_client->EndpointFor("/"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "bare");
}

// An http origin behind an http proxy is reached by sending the full URL as the request target to
// the proxy.
TEST(PrometheusClient, ThroughProxyInAbsoluteForm) {
  TestServer proxy([](const TestServer::Seen& seen) {
    return TestServer::Reply{Ok("via proxy " + seen.target)};
  });
  // The user info in the proxy URL becomes the Proxy-Authorization header checked below; the empty
  // second argument exempts no hosts.
  const ProxySettings settings =
      ProxySettings::Make("http://u:p@127.0.0.1:" + std::to_string(proxy.port()), "");
  // The origin host is never resolved here; only the proxy is dialled.
  auto client = MakeClient("http://prom.example.test:9999/prom", settings);
  asio::io_context ctx;
  Url url = client->EndpointFor("/api/v1/query");
  url.raw_query = "query=up";
  PrometheusReply reply = Perform(ctx, *client, "GET", url);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "via proxy http://prom.example.test:9999/prom/api/v1/query?query=up");
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Host still names the origin, not the proxy.
  EXPECT_EQ(seen[0].Header("Host"), "prom.example.test:9999");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dTpw");

  // Requests through the proxy share its pooled connection.
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  EXPECT_EQ(proxy.connections(), 1);
}

// The proxy decision rests on the endpoint's host: a host exempted by the second Make argument, or
// a loopback address, goes direct; any other host goes through the proxy.
TEST(PrometheusClient, NoProxyAndLoopbackGoDirect) {
  TestServer proxy([](const TestServer::Seen&) { return TestServer::Reply{Ok("proxy")}; });
  TestServer direct([](const TestServer::Seen&) { return TestServer::Reply{Ok("direct")}; });
  const std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(direct.port());
  asio::io_context ctx;

  // 0.0.0.0 is not a loopback address, yet connecting to it reaches the
  // local host: the proxy decision alone tells where the request goes.
  auto proxied = MakeClient("http://0.0.0.0:" + port, ProxySettings::Make(proxy_address, ""));
  PrometheusReply reply = Perform(ctx, *proxied, "GET", proxied->EndpointFor("/"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "proxy");

  auto excepted =
      MakeClient("http://0.0.0.0:" + port, ProxySettings::Make(proxy_address, "0.0.0.0"));
  reply = Perform(ctx, *excepted, "GET", excepted->EndpointFor("/"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "direct");

  auto loopback = MakeClient("http://127.0.0.1:" + port, ProxySettings::Make(proxy_address, ""));
  reply = Perform(ctx, *loopback, "GET", loopback->EndpointFor("/"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "direct");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// Cancelling a Perform mid-body ends it with an error, closes the connection and keeps it out of
// the pool.
TEST(PrometheusClient, CancellationWhileServerStallsMidBody) {
  std::atomic<int> count{0};
  TestServer server([&](const TestServer::Seen&) {
    if (++count == 1) {
      return TestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial...",
                               TestServer::After::kStall};
    }
    return TestServer::Reply{Ok("later")};
  });
  auto client = MakeClient(Base(server));
  asio::io_context ctx;
  const Url url = client->EndpointFor("/api/v1/query");

  // The signal is bound to the Perform's completion handler, so emit reaches the coroutine's
  // operations.
  asio::cancellation_signal cancel;
  std::optional<PrometheusReply> result;
  asio::co_spawn(ctx, client->Perform("GET", url),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, PrometheusReply reply) {
                                                if (e) std::rethrow_exception(e);
                                                result = std::move(reply);
                                              }));
  // Cancel once the server has sent part of the body and stalls.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ctx);
        // Polls every 5 ms for up to 2000 rounds, about 10 s, until the server reports it has sent
        // the partial body and stalled; the cancel goes out even if the wait runs out.
        for (int i = 0; i < 2000 && server.stalled() == 0; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  // run returns once both coroutines finish: the canceller after emitting, the request after its
  // handler ran.
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "request canceled");
  // The client closed its side, so the stalled server sees the end.
  EXPECT_TRUE(TestServer::WaitFor([&] { return server.peer_closed_while_stalled() == 1; }));

  // The abandoned connection was not pooled: the next request opens another.
  PrometheusReply reply = Perform(ctx, *client, "GET", url);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "later");
  // A second connection shows the cancelled one was dropped rather than pooled.
  EXPECT_EQ(server.connections(), 2);
}

// Failures before any reply come back as errors in the reply; Perform does not throw for them.
TEST(PrometheusClient, ConnectionFailures) {
  asio::io_context ctx;
  // A port with no listener.
  std::uint16_t free_port;
  {
    // Binding port 0 lets the system pick a free port; closing the acceptor at the end of the
    // block leaves that port with no listener.
    tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = probe.local_endpoint().port();
  }
  auto client = MakeClient("http://127.0.0.1:" + std::to_string(free_port));
  PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/api/v1/query"));
  EXPECT_FALSE(reply.ok);
  // Only the prefix is checked, because the rest is the system's error text.
  EXPECT_EQ(reply.error.rfind("dial tcp 127.0.0.1:" + std::to_string(free_port) + ": ", 0), 0u)
      << reply.error;

  auto empty = MakeClient("http://");
  reply = Perform(ctx, *empty, "GET", empty->EndpointFor("/api/v1/query"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "http: no Host in request URL");

  // The client's own endpoint is http, yet a URL with another scheme is rejected by its scheme.
  reply = Perform(ctx, *client, "GET", MustParse("ftp://127.0.0.1:1/"));
  EXPECT_EQ(reply.error, "unsupported protocol scheme \"ftp\"");
  // A method containing a space cannot go on the request line and is rejected.
  reply = Perform(ctx, *client, "BAD METHOD", client->EndpointFor("/"));
  EXPECT_FALSE(reply.ok);
}

// A throwaway PKI made once per process with the openssl command: a CA that
// SSL_CERT_FILE makes trusted, a second CA that nobody trusts, and server
// certificates signed by them. The files are removed at exit.
class TestPki {
 public:
  // A function-local static: built once on first use, even across threads, and destroyed at exit,
  // which removes its directory.
  static const TestPki& Get() {
    static TestPki pki;
    return pki;
  }

  bool ok() const { return ok_; }

  // A server context with the certificate and key called `name`.
  ssl::context ServerContext(const std::string& name) const {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(dir_ + "/" + name + ".pem");
    context.use_private_key_file(dir_ + "/" + name + ".key", ssl::context::pem);
    return context;
  }

 private:
  TestPki() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory;
    // if it fails, dir_ stays empty and ok_ stays false.
    std::string base = (std::filesystem::temp_directory_path() / "vantrel-tls-XXXXXX").string();
    if (!mkdtemp(base.data())) return;
    dir_ = base;
    // P-256 EC keys without a passphrase, valid for 2 days.
    const std::string ec_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    auto ca = [&](const std::string& name) {
      return Run("openssl req -x509" + ec_key + " -keyout " + dir_ + "/" + name + ".key -out " +
                 dir_ + "/" + name + ".pem -subj '/CN=vantrel test " + name + "'" +
                 " -addext basicConstraints=critical,CA:TRUE"
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    // With -CA and -CAkey, req -x509 signs the new certificate with the issuer's key instead of
    // signing it itself; the SAN list decides which hosts it is valid for.
    auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& san) {
      return Run("openssl req -x509" + ec_key + " -keyout " + dir_ + "/" + name + ".key -out " +
                 dir_ + "/" + name + ".pem -subj /CN=" + name + " -CA " + dir_ + "/" + issuer +
                 ".pem -CAkey " + dir_ + "/" + issuer + ".key -addext subjectAltName=" + san +
                 " -addext basicConstraints=CA:FALSE -addext extendedKeyUsage=serverAuth");
    };
    ok_ = ca("ca") && ca("other_ca") &&
          leaf("good", "ca", "IP:127.0.0.1,DNS:localhost,DNS:prom.example.test") &&
          leaf("untrusted", "other_ca", "IP:127.0.0.1,DNS:localhost") &&
          leaf("wrong_name", "ca", "DNS:other.example");
    // Read by OpenSSL when a client loads its default verify paths.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }

  ~TestPki() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Success only when the command exits with status 0; its output is discarded.
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string dir_;
  bool ok_ = false;
};

// Accepts TCP connections on 127.0.0.1 and never sends or reads a byte.
class SilentServer {
 public:
  // ctx_ is declared before acceptor_, so it exists when the acceptor is built; the thread starts
  // only after Accept is queued.
  SilentServer() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ctx_, Accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // Stopping the context ends Accept; the held sockets close when the members are destroyed after
  // the join.
  ~SilentServer() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  // Accepted sockets are kept open and never read, so a client's TLS handshake waits forever.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held_.push_back(std::move(socket));
      // accepted_ is atomic because the test thread reads it while this loop runs on the server
      // thread.
      ++accepted_;
    }
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An HTTP proxy that answers every CONNECT with 200 and relays the bytes to
// 127.0.0.1:`target_port`, whatever host was asked for.
class TunnelProxy {
 public:
  struct Seen {
    std::string target;
    std::string authorization;
  };

  // Members initialize in declaration order, so ctx_ exists before acceptor_ is built from it.
  explicit TunnelProxy(std::uint16_t target_port)
      : target_port_(target_port),
        acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ctx_, Accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TunnelProxy() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy under the lock, since the tunnel coroutines append on the proxy's own thread.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx_, Tunnel(std::move(socket)), asio::detached);
    }
  }

  // One coroutine per accepted client: read the request header, record it, dial the target, answer
  // 200, then relay both ways.
  asio::awaitable<void> Tunnel(tcp::socket client) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    auto [read_error, n] = co_await bhttp::async_read_header(client, buffer, parser,
                                                             asio::as_tuple(asio::use_awaitable));
    // A read error or any method other than CONNECT drops the connection without a reply.
    if (read_error || parser.get().method() != bhttp::verb::connect) co_return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({std::string(parser.get().target()),
                       std::string(parser.get()[bhttp::field::proxy_authorization])});
    }
    tcp::socket upstream(ctx_);
    auto [connect_error] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port_),
        asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return;
    // Static so the buffer outlives the asynchronous write.
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(kEstablished),
                               asio::as_tuple(asio::use_awaitable));
    using namespace asio::experimental::awaitable_operators;
    // The || operator finishes when the first relay ends and cancels the other, so one side
    // closing tears down both directions.
    co_await (Relay(client, upstream) || Relay(upstream, client));
  }

  // Copies in 16 KiB pieces until a read fails, end of stream included, or a write fails.
  static asio::awaitable<void> Relay(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [write_error, written] = co_await asio::async_write(
          to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  const std::uint16_t target_port_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// SetUp builds the PKI on first use and stops each TLS case early if openssl failed.
class PrometheusClientTls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestPki::Get().ok()) << "openssl could not make the test certificates";
  }
  static ssl::context ServerContext(const std::string& name) {
    return TestPki::Get().ServerContext(name);
  }
  // With no path: cases append what they need.
  static std::string Https(const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
  }
};

// A plain http server answers with a 301 to an https URL carrying the same target; the client
// follows it and verifies the certificate.
TEST_F(PrometheusClientTls, RedirectToHttpsOverVerifiedPooledConnections) {
  ssl::context tls = ServerContext("good");
  TestServer secure([](const TestServer::Seen& seen) {
    return TestServer::Reply{Ok("secure " + seen.target)};
  }, &tls);
  // Taken before plain is created so the redirect handler can capture it by reference.
  const std::string secure_base = Https("127.0.0.1", secure.port());
  TestServer plain([&](const TestServer::Seen& seen) {
    return TestServer::Reply{"HTTP/1.1 301 Moved Permanently\r\nLocation: " + secure_base +
                             seen.target + "\r\nContent-Length: 0\r\n\r\n"};
  });
  auto client = MakeClient(Base(plain));
  asio::io_context ctx;
  Url url = client->EndpointFor("/api/v1/query");
  url.raw_query = "query=up";
  for (int i = 0; i < 2; ++i) {
    PrometheusReply reply = Perform(ctx, *client, "GET", url);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "secure /api/v1/query?query=up");
  }
  // The second request went over the first one's TLS connection.
  EXPECT_EQ(secure.connections(), 1);

  // By name the certificate's DNS entry is checked and the name goes out as
  // SNI; an IP literal is checked against the IP entry and sends no SNI.
  PrometheusReply reply =
      Perform(ctx, *client, "GET", MustParse(Https("localhost", secure.port()) + "/by-name"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "secure /by-name");
  const auto seen = secure.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Connection numbers count from 1: the IP-literal requests used connection 1 and sent no SNI,
  // and the request by name needed a connection of its own.
  EXPECT_EQ(seen[0].sni, "");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(seen[2].sni, "localhost");
  EXPECT_EQ(seen[2].connection, 2);
}

// The retry of a stale pooled connection also applies when the connection carries TLS.
TEST_F(PrometheusClientTls, StalePooledConnectionIsRetriedOnce) {
  ssl::context tls = ServerContext("good");
  std::atomic<int> count{0};
  TestServer server([&](const TestServer::Seen&) {
    return ++count == 1 ? TestServer::Reply{Ok("first"), TestServer::After::kClose}
                        : TestServer::Reply{Ok("second")};
  }, &tls);
  auto client = MakeClient(Https("127.0.0.1", server.port()));
  asio::io_context ctx;
  const Url url = client->EndpointFor("/api/v1/query");
  ASSERT_TRUE(Perform(ctx, *client, "GET", url).ok);
  ASSERT_TRUE(TestServer::WaitFor([&] { return server.server_closed() == 1; }));

  PrometheusReply reply = Perform(ctx, *client, "GET", url);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "second");
  EXPECT_EQ(server.connections(), 2);
}

// Each case must fail during the handshake, before any request reaches the server.
TEST_F(PrometheusClientTls, UnverifiedServersAreRefused) {
  struct Case {
    std::string certificate;  // empty: a plain HTTP server
    std::string host;
    std::string error_prefix;
  };
  for (const Case& c : {
           Case{"untrusted", "127.0.0.1",
                "tls: failed to verify certificate for 127.0.0.1: "
                "unable to get local issuer certificate"},
           Case{"wrong_name", "127.0.0.1",
                "tls: failed to verify certificate for 127.0.0.1: IP address mismatch"},
           Case{"wrong_name", "localhost",
                "tls: failed to verify certificate for localhost: hostname mismatch"},
           Case{"", "127.0.0.1", "tls handshake with 127.0.0.1:"},
       }) {
    std::optional<ssl::context> tls;
    if (!c.certificate.empty()) tls.emplace(ServerContext(c.certificate));
    TestServer server([](const TestServer::Seen&) { return TestServer::Reply{Ok("reached")}; },
                      tls ? &*tls : nullptr);
    auto client = MakeClient(Https(c.host, server.port()));
    asio::io_context ctx;
    PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/"));
    EXPECT_FALSE(reply.ok) << c.certificate << " " << c.host;
    EXPECT_EQ(reply.error.rfind(c.error_prefix, 0), 0u) << reply.error;
    EXPECT_TRUE(server.seen().empty()) << c.certificate << " " << c.host;
  }
}

// A server that accepts and then stays silent checks both the handshake time limit and
// cancellation of a pending handshake.
TEST_F(PrometheusClientTls, HandshakeThatNeverCompletes) {
  SilentServer server;
  const std::string base = Https("127.0.0.1", server.port());
  asio::io_context ctx;

  PrometheusClient::Options options;
  options.proxy = ProxySettings();
  // The limit ends the handshake with a "timed out" error instead of waiting on the silent server.
  options.tls_handshake_timeout = 1s;
  std::string error;
  auto limited = PrometheusClient::Create(base, options, &error);
  ASSERT_TRUE(limited) << error;
  PrometheusReply reply = Perform(ctx, *limited, "GET", limited->EndpointFor("/"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error,
            "tls handshake with 127.0.0.1:" + std::to_string(server.port()) + ": timed out");

  // With the default limit, cancelling the request ends the handshake.
  auto client = MakeClient(base);
  const Url url = client->EndpointFor("/");  // outlives the coroutine that reads it
  asio::cancellation_signal cancel;
  std::optional<PrometheusReply> result;
  asio::co_spawn(ctx, client->Perform("GET", url),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, PrometheusReply r) {
                                                if (e) std::rethrow_exception(e);
                                                result = std::move(r);
                                              }));
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ctx);
        // The first connection came from the limited client, so a count of 2 means this client has
        // connected and its handshake is pending.
        for (int i = 0; i < 2000 && server.accepted() < 2; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  // ctx already ran for the first Perform and needs restart before it can run again.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "request canceled");
}

// An https origin behind an http proxy is reached through a CONNECT tunnel, with TLS to the origin
// inside it.
TEST_F(PrometheusClientTls, HttpsThroughProxyIsTunnelled) {
  ssl::context tls = ServerContext("good");
  TestServer secure([](const TestServer::Seen& seen) {
    return TestServer::Reply{
        Ok("secure " + seen.target + " " + seen.Header("Proxy-Authorization"))};
  }, &tls);
  // The tunnel sends every CONNECT to the secure server, whatever host is named.
  TunnelProxy proxy(secure.port());
  auto client = MakeClient(
      "https://prom.example.test/prom",
      ProxySettings::Make("http://u:p@127.0.0.1:" + std::to_string(proxy.port()), ""));
  asio::io_context ctx;
  for (int i = 0; i < 2; ++i) {
    PrometheusReply reply = Perform(ctx, *client, "GET", client->EndpointFor("/api/v1/query"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // Origin form inside the tunnel, and the proxy's credentials stay out.
    EXPECT_EQ(reply.body, "secure /prom/api/v1/query <none>");
  }
  const auto tunnels = proxy.seen();
  ASSERT_EQ(tunnels.size(), 1u);  // the tunnel was pooled
  // With no port in the endpoint, the https default 443 is named in CONNECT.
  EXPECT_EQ(tunnels[0].target, "prom.example.test:443");
  EXPECT_EQ(tunnels[0].authorization, "Basic dTpw");
  ASSERT_FALSE(secure.seen().empty());
  // SNI names the origin host, which the "good" certificate lists, so verification succeeds
  // through the tunnel.
  EXPECT_EQ(secure.seen()[0].sni, "prom.example.test");

  // A proxy answering CONNECT with 407 fails the request with the proxy's status line in the
  // error.
  TestServer refusing([](const TestServer::Seen&) {
    return TestServer::Reply{"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Content-Length: 0\r\n\r\n"};
  });
  auto refused = MakeClient(
      "https://prom.example.test",
      ProxySettings::Make("http://127.0.0.1:" + std::to_string(refusing.port()), ""));
  PrometheusReply reply = Perform(ctx, *refused, "GET", refused->EndpointFor("/"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error,
            "proxy refused CONNECT to prom.example.test:443: 407 Proxy Authentication Required");
  ASSERT_EQ(refusing.seen().size(), 1u);
  // The refusal came at the CONNECT step; nothing else was sent to this proxy.
  EXPECT_EQ(refusing.seen()[0].method, "CONNECT");
}

}  // namespace
}  // namespace vantrel::upstream
