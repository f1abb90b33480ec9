#include "upstream/identity_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace vantrel::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One python3 server process for the whole suite (see
// testdata/identity_test_server.py), and the clients under test.
class IdentityClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/vantrel-identity-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    workdir_ = dir_template;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    server_pid_ = fork();
    ASSERT_GE(server_pid_, 0);
    if (server_pid_ == 0) {
      // The server goes away with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", VANTREL_IDENTITY_TEST_SERVER, workdir_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* from_server = fdopen(out[0], "r");
    char line[1024] = {};
    const bool got_line = fgets(line, sizeof line, from_server) != nullptr;
    fclose(from_server);
    ASSERT_TRUE(got_line) << "the test server did not start";
    const nlohmann::json ports = nlohmann::json::parse(line);
    for (const char* name : {"http", "https", "untrusted", "wrong_name"}) {
      port_[name] = ports[name].get<int>();
    }

    // Trust the throwaway CA, and point every proxy variable at a port with
    // no listener: the client must ignore them.
    setenv("SSL_CERT_FILE", ports["ca_file"].get<std::string>().c_str(), 1);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      setenv(name, "http://127.0.0.1:9", 1);
    }
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");

    std::string error;
    client_ = IdentityClient::Create(&error).release();
    ASSERT_NE(client_, nullptr) << error;
    IdentityClient::Options fast;
    fast.timeout = 1000ms;
    fast_client_ = IdentityClient::Create(fast, &error).release();
    ASSERT_NE(fast_client_, nullptr) << error;
  }

  static void TearDownTestSuite() {
    delete client_;
    delete fast_client_;
    client_ = fast_client_ = nullptr;
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(workdir_, ignored);
    for (const char* name : {"SSL_CERT_FILE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
  }

  static std::string Url(const std::string& server, const std::string& path,
                         const std::string& host = "127.0.0.1") {
    const std::string scheme = server == "http" ? "http" : "https";
    return scheme + "://" + host + ":" + std::to_string(port_[server]) + path;
  }

  // Runs one request with Start and waits for its reply.
  static IdentityReply Fetch(IdentityClient& client, IdentityRequest req) {
    std::promise<IdentityReply> promise;
    std::future<IdentityReply> future = promise.get_future();
    client.Start(std::move(req), [&](IdentityReply reply) { promise.set_value(std::move(reply)); });
    return future.get();
  }

  static IdentityReply Fetch(const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(*client_, IdentityRequest{url, std::move(headers)});
  }

  static int RequestsSeen() {
    IdentityReply reply = Fetch(Url("http", "/stats"));
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.ok ? std::stoi(reply.body) : -1;
  }

  static inline std::string workdir_;
  static inline pid_t server_pid_ = -1;
  static inline std::map<std::string, int> port_;
  static inline IdentityClient* client_ = nullptr;
  static inline IdentityClient* fast_client_ = nullptr;
};

TEST_F(IdentityClientTest, HeadersArriveAndProxyIsIgnored) {
  IdentityReply reply = Fetch(Url("http", "/echo"), {{"X-Auth-Token", "tok"},
                                                     {"X-Subject-Token", "tok"},
                                                     {"Cookie", "session=\"a b\""},
                                                     {"Authorization", "Basic eDp5"},
                                                     {"X-Empty", ""},
                                                     {"X-Tab", "a\tb"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.status, 200);
  for (const char* line : {"X-Auth-Token: tok\n", "X-Subject-Token: tok\n",
                           "Cookie: session=\"a b\"\n", "Authorization: Basic eDp5\n",
                           "X-Empty: \n", "X-Tab: a\tb\n", "User-Agent: vantrel\n"}) {
    EXPECT_NE(reply.body.find(line), std::string::npos) << line << " not in:\n" << reply.body;
  }
  EXPECT_EQ(reply.body.find("Accept-Encoding"), std::string::npos) << reply.body;
}

TEST_F(IdentityClientTest, FinalStatusCountsAndBodyIsWhole) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  for (const Case& c : {Case{"/status/200", 200, "status 200"},
                        Case{"/status/403", 403, "status 403"},
                        Case{"/status/500", 500, "status 500"},
                        Case{"/redirect-to/status/401", 401, "status 401"},
                        Case{"/redirect/9", 200, "done"}}) {
    IdentityReply reply = Fetch(Url("http", c.path));
    ASSERT_TRUE(reply.ok) << c.path << ": " << reply.error;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST_F(IdentityClientTest, RedirectLimitAndSchemes) {
  // Ten requests in a chain at most: the tenth answered with a redirect fails.
  IdentityReply reply = Fetch(Url("http", "/redirect/10"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Get \"" + Url("http", "/redirect/10") + "\": stopped after 10 redirects");

  reply = Fetch(Url("http", "/redirect-ftp"));
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
}

TEST_F(IdentityClientTest, TlsIsVerified) {
  IdentityReply reply = Fetch(Url("https", "/status/200"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "status 200");
  reply = Fetch(Url("https", "/status/200", "localhost"));
  ASSERT_TRUE(reply.ok) << reply.error;

  reply = Fetch(Url("untrusted", "/status/200"));
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("certificate"), std::string::npos) << reply.error;

  reply = Fetch(Url("wrong_name", "/status/200"));
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("127.0.0.1"), std::string::npos) << reply.error;
}

TEST_F(IdentityClientTest, OverallTimeLimit) {
  IdentityReply reply = Fetch(*fast_client_, IdentityRequest{Url("http", "/slow"), {}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("timed out"), std::string::npos) << reply.error;
}

TEST_F(IdentityClientTest, RefusesControlCharactersInHeaders) {
  const int before = RequestsSeen();
  const std::string url = Url("http", "/echo");
  for (const std::string& value : std::vector<std::string>{
           "tok\r\nX-Evil: 1", "tok\n", std::string("a\0b", 3), "a\x01", "a\x7f"}) {
    IdentityReply reply = Fetch(url, {{"X-Subject-Token", "fine"}, {"X-Auth-Token", value}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Get \"" + url + "\": invalid header field value for \"X-Auth-Token\"");
  }
  IdentityReply reply = Fetch(url, {{"Bad Name", "x"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Get \"" + url + "\": invalid header field name \"Bad Name\"");
  EXPECT_EQ(RequestsSeen(), before) << "a refused request reached the server";
}

TEST_F(IdentityClientTest, UnusableUrlsGiveErrors) {
  struct Case {
    std::string url;
    std::string error;  // empty: any error
  };
  for (const Case& c : {
           Case{"https://127.0.0.1:5000:/v3/auth/tokens", ""},
           Case{"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
           Case{"file:///etc/hostname",
                "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
           Case{"", "Get \"\": unsupported protocol scheme \"\""},
           Case{"/v3/auth/tokens", "Get \"/v3/auth/tokens\": unsupported protocol scheme \"\""},
           Case{"http:///x", "Get \"http:///x\": http: no Host in request URL"},
           Case{"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
           Case{"http://127.0.0.1:x/", "parse \"http://127.0.0.1:x/\": invalid port \":x\" after host"},
           Case{"http://u:secret@127.0.0.1:1/", "secret"},
       }) {
    IdentityReply reply = Fetch(c.url);
    EXPECT_FALSE(reply.ok) << c.url;
    if (c.error == "secret") {
      EXPECT_EQ(reply.error.find("secret"), std::string::npos) << reply.error;
    } else if (!c.error.empty()) {
      EXPECT_EQ(reply.error, c.error);
    } else {
      EXPECT_FALSE(reply.error.empty()) << c.url;
    }
  }
}

TEST_F(IdentityClientTest, AwaitableResumesOnCallersExecutor) {
  asio::io_context ctx;
  std::optional<IdentityReply> result;
  std::thread::id resumed_on;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        IdentityReply reply = co_await client_->Get({Url("http", "/status/202"), {}});
        resumed_on = std::this_thread::get_id();
        result = std::move(reply);
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok) << result->error;
  EXPECT_EQ(result->status, 202);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST_F(IdentityClientTest, CancellingTheAwaiterAbandonsTheRequest) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<IdentityReply> result;
  asio::co_spawn(ctx, client_->Get({Url("http", "/slow"), {}}),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, IdentityReply reply) {
                                                if (e) std::rethrow_exception(e);
                                                result = std::move(reply);
                                              }));
  asio::steady_timer timer(ctx, 100ms);
  timer.async_wait([&](boost::system::error_code) {
    cancel.emit(asio::cancellation_type::terminal);
  });
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "Get \"" + Url("http", "/slow") + "\": request canceled");
}

TEST_F(IdentityClientTest, ConnectionRefused) {
  IdentityReply reply = Fetch("http://127.0.0.1:9/");
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
}

TEST(IdentityClient, ShutdownFailsRequestsInFlight) {
  std::string error;
  auto client = IdentityClient::Create(&error);
  ASSERT_TRUE(client) << error;
  std::promise<IdentityReply> promise;
  // Whether the request fails on its own (nothing listens on port 9) or is
  // abandoned when the client goes away right after queueing it, its
  // callback runs exactly once, with an error.
  client->Start({"http://127.0.0.1:9/", {}},
                [&](IdentityReply reply) { promise.set_value(std::move(reply)); });
  client.reset();
  IdentityReply reply = promise.get_future().get();
  EXPECT_FALSE(reply.ok);
}

}  // namespace
}  // namespace vantrel::upstream
