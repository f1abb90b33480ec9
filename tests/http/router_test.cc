/*
 * Tests Router in two ways. Route either returns the handler of an exact method and path, or
 * returns nullptr after writing its own answer into the response. Its own answers are a 301 or 307
 * redirect to the registered spelling, 200 or 405 with an Allow list, or a plain-text 404. The
 * fixture registers GET and POST on two paths with handlers that count calls and echo method and
 * path. Later tests drive Serve on an io_context and check the limited Unicode folding of
 * EqualsIgnoringCase.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vantrel::http {

// Found by argument-dependent lookup from the containers' comparisons.
bool operator==(const HeaderField& a, const HeaderField& b) {
  // Names and values are compared exactly, so the expected tables must match the router's header
  // spelling letter for letter.
  return a.name == b.name && a.value == b.value;
}

// Lets gtest print HeaderField vectors as readable "name: value" lines in failure messages.
std::ostream& operator<<(std::ostream& os, const HeaderField& f) {
  return os << f.name << ": " << f.value;
}

namespace {

// The served routes: GET and POST on the two query paths.
class RouterTest : public ::testing::Test {
 protected:
  // method and path are captured as pointers to string literals, which outlive the router. this is
  // captured so each handler call bumps calls_.
  RouterTest() {
    for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
      for (const char* method : {"GET", "POST"}) {
        router_.Add(method, path, [this, method, path](Request&, Response& r)
                                      -> HandlerResult {
          r.body = std::string(method) + " " + path;
          ++calls_;
          co_return;
        });
      }
    }
  }

  static Request MakeRequest(std::string method, std::string path,
                             std::string raw_query = "",
                             bool query_marked = false) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.raw_query = std::move(raw_query);
    // A non-empty query forces the "?" mark. So query_marked only matters for an empty query,
    // where it decides whether a bare "?" was sent.
    request.query_marked = query_marked || !request.raw_query.empty();
    return request;
  }

  Router router_;
  int calls_ = 0;
};

using Headers = std::vector<HeaderField>;

// On a match Route only hands back the handler. It writes no headers and does not run the handler.
TEST_F(RouterTest, ExactMatchesReturnTheHandler) {
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
      Request request = MakeRequest(method, path, "query=up");
      Response response;
      EXPECT_NE(router_.Route(request, response), nullptr)
          << method << " " << path;
      EXPECT_TRUE(response.headers.empty());
    }
  }
}

// In every case here Route returns nullptr, because it has already answered.
TEST_F(RouterTest, OwnAnswers) {
  const std::string allow = "GET, POST, OPTIONS";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string method, path, raw_query;
    bool query_marked;
    int status;
    Headers headers;
    std::string body;
  };
  // GET redirects with 301 and a small HTML link body. Other methods get 307 with no body, so the
  // client repeats the same method and body. For example, "/x/../Api/./v1/Query_Range/" is cleaned
  // to "/Api/v1/Query_Range", matched regardless of case, and sent to "/api/v1/query_range?a=1".
  // The Location keeps <"> literal but encodes non-ASCII bytes as lower-case %xx. The HTML body
  // turns &, <, > and " into entities and keeps the raw bytes.
  const Case cases[] = {
      // Trailing slash, query string kept.
      {"GET", "/api/v1/query/", "query=up&time=5", false, 301,
       {{"Location", "/api/v1/query?query=up&time=5"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query?query=up&amp;time=5\">Moved Permanently"
       "</a>.\n\n"},
      {"POST", "/api/v1/query/", "query=up", false, 307,
       {{"Location", "/api/v1/query?query=up"}}, ""},
      // Letter case and unclean paths.
      {"GET", "/API/V1/QUERY_RANGE", "", false, 301,
       {{"Location", "/api/v1/query_range"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query_range\">Moved Permanently</a>.\n\n"},
      {"GET", "/api//v1/query", "", false, 301,
       {{"Location", "/api/v1/query"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"POST", "/x/../Api/./v1/Query_Range/", "a=1", false, 307,
       {{"Location", "/api/v1/query_range?a=1"}}, ""},
      {"POST", "api/v1/query", "", false, 307,
       {{"Location", "/api/v1/query"}}, ""},
      // A "?" with nothing after it stays in the location.
      {"GET", "/api/v1/query/", "", true, 301,
       {{"Location", "/api/v1/query?"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query?\">Moved Permanently</a>.\n\n"},
      // Markup and non-ASCII bytes of the query are escaped.
      {"GET", "/api/v1/query/", "q=<\"x\">&u=\xc3\xa9", false, 301,
       {{"Location", "/api/v1/query?q=<\"x\">&u=%c3%a9"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query?q=&lt;&#34;x&#34;&gt;&amp;u=\xc3\xa9\">"
       "Moved Permanently</a>.\n\n"},
      // Non-ASCII letters whose case mapping is ASCII.
      {"GET", "/AP\xc4\xb0/v1/query", "", false, 301,
       {{"Location", "/api/v1/query"},
        {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      // OPTIONS on a routed path.
      {"OPTIONS", "/api/v1/query_range", "", false, 200,
       {{"Allow", allow}}, ""},
      // OPTIONS elsewhere is not found; it never redirects.
      {"OPTIONS", "/api/v1/query/", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      // Other methods on a routed path.
      {"PUT", "/api/v1/query", "", false, 405,
       {{"Allow", allow},
        {"Content-Type", text},
        {"X-Content-Type-Options", "nosniff"}},
       "Method Not Allowed\n"},
      {"HEAD", "/api/v1/query", "", false, 405,
       {{"Allow", allow},
        {"Content-Type", text},
        {"X-Content-Type-Options", "nosniff"}},
       "Method Not Allowed\n"},
      {"DELETE", "/api/v1/query_range", "x=1", false, 405,
       {{"Allow", allow},
        {"Content-Type", text},
        {"X-Content-Type-Options", "nosniff"}},
       "Method Not Allowed\n"},
      // Methods without routes never redirect.
      {"PUT", "/api/v1/query/", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"HEAD", "/API/V1/QUERY", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      // Not found.
      {"GET", "/api/v1/series", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"GET", "/", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"POST", "/", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"GET", "//", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      // "*" names no route, so no method is allowed on it either.
      {"GET", "*", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"OPTIONS", "*", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"GET", "/api/v1/queryx", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"GET", "/api/v1/qu\xc3\xa9ry", "", false, 404,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
  };
  // Each case builds a fresh request and response, so headers from one case cannot leak into the
  // next.
  for (const Case& c : cases) {
    Request request =
        MakeRequest(c.method, c.path, c.raw_query, c.query_marked);
    Response response;
    EXPECT_EQ(router_.Route(request, response), nullptr)
        << c.method << " " << c.path;
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // The headers are compared as an ordered vector, so order is part of the contract: Allow, then
    // Content-Type, then X-Content-Type-Options.
    EXPECT_EQ(response.headers, c.headers) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

// Allow lists only the methods registered on the requested path, with OPTIONS last. PUT was added
// before GET yet is listed after it, so the order is not insertion order. A path with no routes
// gets a 404 with no Allow.
TEST_F(RouterTest, AllowNamesOnlyTheOtherMethodsOfThePath) {
  Router router;
  auto noop = [](Request&, Response&) -> HandlerResult { co_return; };
  router.Add("GET", "/only-get", noop);
  router.Add("PUT", "/both", noop);
  router.Add("GET", "/both", noop);
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"POST", "/only-get", 405, "GET, OPTIONS"},
      {"OPTIONS", "/only-get", 200, "GET, OPTIONS"},
      {"DELETE", "/both", 405, "GET, PUT, OPTIONS"},
      {"PATCH", "/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    Request request = MakeRequest(c.method, c.path);
    Response response;
    EXPECT_EQ(router.Route(request, response), nullptr);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // A missing Allow header is compared as "", which is what the 404 case expects.
    auto allow = std::find_if(
        response.headers.begin(), response.headers.end(),
        [](const HeaderField& f) { return f.name == "Allow"; });
    EXPECT_EQ(allow == response.headers.end() ? "" : allow->value, c.allow)
        << c.method << " " << c.path;
  }
}

// Both Serve coroutines run detached on one io_context, and run() returns once both have finished.
// Only the matched request reaches a handler, so calls_ ends at 1. That response keeps status 200
// because the handler never sets one. The unmatched request gets the router's 404.
TEST_F(RouterTest, ServeRunsTheMatchedHandlerOnly) {
  boost::asio::io_context io;
  Request matched = MakeRequest("POST", "/api/v1/query_range");
  Request unmatched = MakeRequest("GET", "/nope");
  Response matched_response, unmatched_response;
  boost::asio::co_spawn(io, router_.Serve(matched, matched_response),
                        boost::asio::detached);
  boost::asio::co_spawn(io, router_.Serve(unmatched, unmatched_response),
                        boost::asio::detached);
  io.run();
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(matched_response.status, 200);
  EXPECT_EQ(matched_response.body, "POST /api/v1/query_range");
  EXPECT_EQ(unmatched_response.status, 404);
}

// The request text comes first and the route second. A multi-byte character may match a single
// ASCII byte, so equal lengths are not required. The folding covers ASCII letters plus the few
// characters whose folding is an ASCII letter. Bytes that are not valid UTF-8 match only
// themselves.
TEST(EqualsIgnoringCaseTest, Table) {
  struct Case {
    std::string_view text, route;
    bool want;
  };
  const Case cases[] = {
      {"/API/V1/Query", "/api/v1/query", true},
      {"/api/v1/query", "/API/V1/QUERY", true},
      {"/api/v1/quer", "/api/v1/query", false},
      {"/\xc4\xb0", "/i", true},          // capital I with dot above
      {"/\xc5\xbf", "/S", true},          // long s
      {"/\xe2\x84\xaa", "/k", true},      // Kelvin sign
      {"/\xc3\x89", "/\xc3\xa9", false},  // other letters are not folded
      {"/\xff", "/\xff", true},
      {"/\xff", "/\xfe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.text, c.route), c.want)
        << c.text << " vs " << c.route;
  }
}

}  // namespace
}  // namespace vantrel::http
