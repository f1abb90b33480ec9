// Tests of request authentication against a scripted stand-in for the
// identity services (identity_stub.py, plain HTTP for the backend account
// service and HTTPS with a throwaway CA for Keystone): which credential is
// taken, what the validation request carries, how replies are judged, what
// is cached and logged, and how simultaneous and cancelled requests behave.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "log/log_level.h"
#include "log/logger.h"
#include "log/sink.h"
#include "vantrel/config.h"
#include "vantrel/vantrel.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_pool.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The stub process, driven through its standard input and output.
class IdentityStub {
 public:
  // Forks the stub process with a fresh temporary directory and pipes on its standard input and
  // output, then reads its first JSON line for the two ports and the CA file; a failed ASSERT
  // returns from Start early.
  void Start() {
    // mkdtemp replaces the XXXXXX in place, and the resulting path is handed to the stub process.
    char dir_template[] = "/tmp/vantrel-auth-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    int to_stub[2], from_stub[2];
    ASSERT_EQ(pipe(to_stub), 0);
    ASSERT_EQ(pipe(from_stub), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The stub goes away with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(to_stub[0], STDIN_FILENO);
      dup2(from_stub[1], STDOUT_FILENO);
      // The child must not keep the write end of its own input pipe open, or closing to_ in Stop
      // would never deliver end of input to it.
      for (int fd : {to_stub[0], to_stub[1], from_stub[0], from_stub[1]}) close(fd);
      execl("/usr/bin/python3", "python3", VANTREL_IDENTITY_STUB, dir_template,
            static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the atexit handlers and stdio buffers the child
      // inherited through fork.
      _exit(127);
    }
    // The parent drops the child's ends so that reading from_ sees end of file if the stub process
    // dies.
    close(to_stub[0]);
    close(from_stub[1]);
    to_ = fdopen(to_stub[1], "w");
    from_ = fdopen(from_stub[0], "r");
    // ReadLine gives a null json on end of file, so a stub that failed to start shows up as a
    // non-object here.
    const json ports = ReadLine();
    ASSERT_TRUE(ports.is_object()) << "the identity stub did not start";
    http_port_ = ports["http"].get<int>();
    https_port_ = ports["https"].get<int>();
    ca_file_ = ports["ca_file"].get<std::string>();
  }

  void Stop() {
    if (to_) fclose(to_);  // the stub exits at the end of its input
    if (from_) fclose(from_);
    // Reaps the child after end of input has made it exit.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // One JSON command per line out, one JSON line back; the fflush is needed because a pipe's FILE
  // is fully buffered and the read would otherwise wait forever.
  json Command(const json& command) {
    const std::string line = command.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    return ReadLine();
  }

  // Answers later requests with `status` and `body`; forgets what was seen.
  void Script(int status, std::string body, bool hold = false, bool drop = false) {
    Command({{"cmd", "script"}, {"status", status}, {"body", body}, {"hold", hold}, {"drop", drop}});
  }

  struct Seen {
    std::string path;
    Headers headers;  // as received, minus those the client adds of its own
  };
  // Each recorded header arrives as a [name, value] pair; Host, User-Agent and Accept are dropped
  // by exact name so tests can compare the remainder as a whole.
  std::vector<Seen> Requests() {
    std::vector<Seen> seen;
    for (const json& r : Command({{"cmd", "requests"}})) {
      Seen s{r["path"].get<std::string>(), {}};
      for (const json& h : r["headers"]) {
        const std::string name = h[0].get<std::string>();
        if (name == "Host" || name == "User-Agent" || name == "Accept") continue;
        s.headers.emplace_back(name, h[1].get<std::string>());
      }
      seen.push_back(std::move(s));
    }
    return seen;
  }

  // Waits until `n` requests are held (bounded: about five seconds).
  bool WaitHeld(int n) {
    // 500 polls with 10 ms sleeps, plus a command round trip on each, so the bound is somewhat
    // over five seconds.
    for (int i = 0; i < 500; ++i) {
      if (Command({{"cmd", "waiting"}}).get<int>() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Release() { Command({{"cmd", "release"}}); }

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  // Reads one line of up to 64 KiB; json::parse throws on a malformed line, and end of file or a
  // read error gives a null json.
  json ReadLine() {
    char buffer[1 << 16];
    if (!fgets(buffer, sizeof buffer, from_)) return json();
    return json::parse(buffer);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string ca_file_;
};

using test_support::CaptureSink;
using Pool = test_support::LoopPool;

// Builds a request for a fixed path; query_marked is set only for a non-empty query, so "a=1"
// gives target "/api/v1/query?a=1" and "" gives "/api/v1/query". Headers are copied in order,
// duplicates kept.
http::Request MakeRequest(Headers headers, std::string query = "", std::string method = "GET",
                          std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = "/api/v1/query";
  r.raw_query = std::move(query);
  r.query_marked = !r.raw_query.empty();
  r.target = r.path + (r.query_marked ? "?" + r.raw_query : "");
  for (auto& [name, value] : headers) r.headers.push_back({name, value});
  r.body = std::move(body);
  return r;
}

// One request's authentication, with the result delivered to `out`.
asio::awaitable<void> AuthenticateInto(Vantrel& v, std::shared_ptr<http::Request> r,
                                       std::shared_ptr<std::promise<authResult>> out) {
  // Request and promise are shared pointers so they stay alive for the whole coroutine after the
  // spawning function has returned.
  out->set_value(co_await v.authenticate(*r));
}

// What authenticate gave, in a form that prints well in failures.
std::string Show(const authResult& result) {
  // projectId is checked first, so an all-projects verdict prints as project "".
  if (result.projectId) return "project \"" + *result.projectId + "\"";
  if (result.err) return "error " + std::to_string(result.err->code);
  return "nothing";
}

const std::string kSession = R"({"project_id": "p1"})";
const std::string kAdminSession = R"({"is_superuser": true, "project_id": "p1"})";
// ReplyTest expects this reply to reach all projects and kKeystoneMember not to; the two differ
// only in project name and role.
const std::string kKeystoneAdmin =
    R"({"token": {"project": {"id": "kp", "name": "admin", "domain": {"id": "default"}},)"
    R"( "roles": [{"name": "viewer"}]}})";
const std::string kKeystoneMember =
    R"({"token": {"project": {"id": "kp", "name": "demo", "domain": {"id": "default"}},)"
    R"( "roles": [{"name": "member"}]}})";

class AuthenticateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One stub process serves every test in the suite; each test re-scripts it in SetUp.
    stub_ = new IdentityStub();
    stub_->Start();
    // Trust the stub's CA; must be set before the identity client is made.
    setenv("SSL_CERT_FILE", stub_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    stub_->Stop();
    delete stub_;
    stub_ = nullptr;
  }

  // Every test starts from the defaults pointed at the stub, a 200 kSession script (which also
  // empties the stub's request record) and a fresh Vantrel.
  void SetUp() override {
    ASSERT_NE(stub_, nullptr);
    cfg_ = DefaultConfig;
    cfg_.PrometheusAddress = "127.0.0.1:9";
    cfg_.BackendAuthUrl = "http://127.0.0.1:" + std::to_string(stub_->http_port()) + "/whoami/";
    cfg_.KeystoneAddress = "127.0.0.1";
    cfg_.KeystoneAuthUrl = std::to_string(stub_->https_port()) + "/v3/auth/tokens";
    stub_->Script(200, kSession);
    Rebuild();
  }

  // A new Vantrel (empty cache) for the current cfg_, logging every level.
  void Rebuild() {
    v_.reset();
    std::string error;
    v_ = NewVantrel(cfg_, &error);
    ASSERT_NE(v_, nullptr) << error;
    log::LogLevel level;
    // Set returns nullopt on success, so any message fails the setup.
    ASSERT_EQ(level.Set("debug"), std::nullopt);
    // A new sink per rebuild, so Lines sees only the current instance's output.
    sink_ = std::make_shared<CaptureSink>();
    v_->logger = log::Logger(*level.filter(), sink_);
  }

  // Runs one authentication on a private single-threaded io_context; run() returns only when the
  // coroutine is done, so the future is ready by get().
  authResult Authenticate(http::Request request) {
    asio::io_context io(1);
    auto out = std::make_shared<std::promise<authResult>>();
    auto result = out->get_future();
    asio::co_spawn(io, AuthenticateInto(*v_, std::make_shared<http::Request>(std::move(request)), out),
                   asio::detached);
    io.run();
    return result.get();
  }

  // The log lines with `level=...` of the given level.
  std::vector<std::string> Lines(const std::string& level) {
    std::vector<std::string> out;
    for (const std::string& line : sink_->lines()) {
      // The trailing space makes the match exact: for "level=info msg=..." Lines("info") matches,
      // while a level merely starting with "info" would not.
      if (line.rfind("level=" + level + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  static IdentityStub* stub_;
  Config cfg_;
  std::unique_ptr<Vantrel> v_;
  std::shared_ptr<CaptureSink> sink_;
};

IdentityStub* AuthenticateTest::stub_ = nullptr;

void ExpectProject(const authResult& result, const std::string& project) {
  // An all-projects verdict is the empty string, so ExpectProject(result, "") checks it.
  EXPECT_TRUE(result.projectId && !result.err && *result.projectId == project)
      << Show(result) << ", want project \"" << project << "\"";
}

void ExpectError(const authResult& result, int64_t code) {
  EXPECT_TRUE(!result.projectId && result.err && result.err->code == code)
      << Show(result) << ", want error " << code;
}

TEST_F(AuthenticateTest, NoCredentialIsRefusedWithoutAnything) {
  // Three shapes with no usable credential: no headers; empty token and project headers plus an
  // empty form value; session, cookie and Authorization without a token.
  for (const http::Request& r :
       {MakeRequest({}), MakeRequest({{"X-Auth-Token", ""}, {"X-Project-Id", ""}}, "x-project-id="),
        MakeRequest({{"X-Session-Id", "1"}, {"Cookie", "session1=abc"}, {"Authorization", "Basic x"}})}) {
    const authResult result = Authenticate(r);
    ExpectError(result, 401);
    EXPECT_FALSE(result.err->e.has_value());
  }
  // A missing credential is refused before any outgoing request or log line.
  EXPECT_TRUE(stub_->Requests().empty());
  EXPECT_TRUE(sink_->lines().empty());
}

// Which credential is taken, seen in the X-Auth-Token and X-Subject-Token of
// the validation request.
struct CredentialCase {
  const char* name;
  Headers headers;
  std::string query;
  std::string method;
  std::string body;
  // The value expected in both X-Auth-Token and X-Subject-Token of the outgoing request.
  std::string credential;
};

class CredentialTest : public AuthenticateTest,
                       public testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialTest, TakesTheFirstNonEmptySource) {
  const CredentialCase& c = GetParam();
  ExpectProject(Authenticate(MakeRequest(c.headers, c.query, c.method, c.body)), "p1");
  auto seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Already in sorted order (Cookie, X-Auth-Token, X-Subject-Token), so it compares with the
  // sorted headers whatever order the client sent them in; the empty session cookie is sent even
  // when the request had none.
  const Headers expected = {{"Cookie", "session="},
                            {"X-Auth-Token", c.credential},
                            {"X-Subject-Token", c.credential}};
  auto headers = seen[0].headers;
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(seen[0].path, "/whoami/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialTest,
    testing::Values(
        CredentialCase{"AuthToken", {{"X-Auth-Token", "tok"}, {"X-Project-Id", "pid"}},
                       "x-project-id=f", "GET", "", "tok"},
        CredentialCase{"ProjectIdWhenTokenEmpty",
                       {{"X-Auth-Token", ""}, {"X-Auth-Token", "second"}, {"X-Project-Id", "pid"}},
                       "", "GET", "", "pid"},
        CredentialCase{"FormWhenHeadersEmpty", {{"X-Project-Id", ""}}, "x-project-id=f%20g", "GET", "", "f g"},
        CredentialCase{"FormBodyFirst",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "x-project-id=url", "POST", "x-project-id=body", "body"},
        // Header names are matched without regard to letter case.
        CredentialCase{"HeaderCase", {{"x-auth-token", "lower"}}, "", "GET", "", "lower"}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

// The boundary is at 100: a 100-character credential goes to the account service's /whoami/, one
// of 101 characters to Keystone.
TEST_F(AuthenticateTest, LengthChoosesTheService) {
  const std::string hundred(100, 'a');
  const std::string hundred_one(101, 'a');

  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", hundred}})), "p1");
  auto seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/whoami/");

  // Over HTTPS, to KeystoneAddress ":" KeystoneAuthUrl.
  stub_->Script(200, kKeystoneMember);
  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", hundred_one}})), "kp");
  seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v3/auth/tokens");
  auto headers = seen[0].headers;
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (Headers{{"Cookie", "session="},
                              {"X-Auth-Token", hundred_one},
                              {"X-Subject-Token", hundred_one}}));
}

TEST_F(AuthenticateTest, KeystoneUrlPutsAColonBetweenTheSettings) {
  // With the defaults the URL is https://127.0.0.1:5000:/v3/auth/tokens,
  // which the client cannot use; the error names it.
  cfg_.KeystoneAddress = DefaultConfig.KeystoneAddress;
  cfg_.KeystoneAuthUrl = DefaultConfig.KeystoneAuthUrl;
  Rebuild();
  const authResult result = Authenticate(MakeRequest({{"X-Auth-Token", std::string(101, 'k')}}));
  // The request fails before anything is sent, with one error line, and both the log and the error
  // text carry the unusable URL.
  ExpectError(result, 500);
  auto errors = Lines("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("127.0.0.1:5000:/v3/auth/tokens"), std::string::npos) << errors[0];
  EXPECT_NE(result.err->e->find("127.0.0.1:5000:/v3/auth/tokens"), std::string::npos);
  EXPECT_TRUE(stub_->Requests().empty());
}

// What the validation request carries besides the credential.
struct ForwardCase {
  const char* name;
  Headers headers;
  // The headers expected besides the credential pair.
  Headers expected;  // sorted, without X-Auth-Token and X-Subject-Token
};

class ForwardTest : public AuthenticateTest, public testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, SendsOneSessionCookieOrTheAuthorization) {
  const ForwardCase& c = GetParam();
  Headers headers = c.headers;
  headers.emplace_back("X-Auth-Token", "tok");
  // Added to every case to show that headers outside the forwarded set are not passed on.
  headers.emplace_back("X-Other", "not passed on");
  ExpectProject(Authenticate(MakeRequest(headers)), "p1");
  auto seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  Headers got;
  for (auto& h : seen[0].headers) {
    if (h.first != "X-Auth-Token" && h.first != "X-Subject-Token") got.push_back(h);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardTest,
    testing::Values(
        ForwardCase{"NoCookie", {}, {{"Cookie", "session="}}},
        ForwardCase{"PlainCookie", {{"Cookie", "a=1; session=abc"}}, {{"Cookie", "session=abc"}}},
        ForwardCase{"SessionIdSelectsByFirstByte",
                    {{"X-Session-Id", "7abc"}, {"Cookie", "session=no; session7=yes; session7abc=no"}},
                    {{"Cookie", "session=yes"}}},
        ForwardCase{"EmptySessionIdSelectsPlainName",
                    {{"X-Session-Id", ""}, {"Cookie", "session1=no; session=yes"}},
                    {{"Cookie", "session=yes"}}},
        ForwardCase{"FirstOfTwoCookies", {{"Cookie", "session=first"}, {"Cookie", "session=second"}},
                    {{"Cookie", "session=first"}}},
        ForwardCase{"QuotedWhenBlank", {{"Cookie", "session=\"a b\""}},
                    {{"Cookie", "session=\"a b\""}}},
        ForwardCase{"QuotedWhenComma", {{"Cookie", "session=a,b"}}, {{"Cookie", "session=\"a,b\""}}},
        ForwardCase{"QuotesDroppedOtherwise", {{"Cookie", "session=\"abc\""}}, {{"Cookie", "session=abc"}}},
        ForwardCase{"AuthorizationInsteadOfCookie",
                    {{"Authorization", "Bearer xyz"}, {"Cookie", "session=abc"}},
                    {{"Authorization", "Bearer xyz"}}}),
    [](const testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

TEST_F(AuthenticateTest, CacheHitAsksNobodyAndLogsNothing) {
  const http::Request r = MakeRequest({{"X-Auth-Token", "tok"}, {"Cookie", "session=s1"}});
  ExpectProject(Authenticate(r), "p1");
  EXPECT_EQ(stub_->Requests().size(), 1u);
  // A validation logs one debug line and, at info, the raw reply body as its message.
  EXPECT_EQ(Lines("debug").size(), 1u);
  EXPECT_NE(Lines("debug")[0].find("msg=\"Validate token\""), std::string::npos);
  const auto info = Lines("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find(R"(msg="{\"project_id\": \"p1\"}")"), std::string::npos) << info[0];

  sink_->clear();
  // Re-scripting to another project shows the answer below comes from the cache, not from the stub
  // process.
  stub_->Script(200, R"({"project_id": "other"})");
  ExpectProject(Authenticate(r), "p1");
  EXPECT_TRUE(stub_->Requests().empty());
  EXPECT_TRUE(sink_->lines().empty());

  // Another session cookie or Authorization value is another cache key.
  for (const http::Request& other :
       {MakeRequest({{"X-Auth-Token", "tok"}, {"Cookie", "session=s2"}}),
        MakeRequest({{"X-Auth-Token", "tok"}, {"Cookie", "session=s1"}, {"Authorization", "a"}}),
        MakeRequest({{"X-Auth-Token", "tok"}, {"Cookie", "session=s1"}, {"Authorization", "b"}})}) {
    ExpectProject(Authenticate(other), "other");
  }
  EXPECT_EQ(stub_->Requests().size(), 3u);
}

TEST_F(AuthenticateTest, ExpiredEntriesAreValidatedAgain) {
  // A TTL of 0 makes every entry stale at once, so each of the three calls validates and logs
  // again.
  cfg_.CacheItemTTL = 0;
  Rebuild();
  const http::Request r = MakeRequest({{"X-Auth-Token", "tok"}});
  for (int i = 0; i < 3; ++i) ExpectProject(Authenticate(r), "p1");
  EXPECT_EQ(stub_->Requests().size(), 3u);
  EXPECT_EQ(Lines("debug").size(), 3u);
}

TEST_F(AuthenticateTest, FailuresAreNotCached) {
  const http::Request r = MakeRequest({{"X-Auth-Token", "tok"}});
  stub_->Script(403, "forbidden");
  // A 403 reply is a verdict, not an error: the client sees 401.
  ExpectError(Authenticate(r), 401);
  stub_->Script(200, kSession);
  ExpectProject(Authenticate(r), "p1");
  // Script emptied the record, so this single request is the second validation; the 401 was not
  // cached.
  EXPECT_EQ(stub_->Requests().size(), 1u);
}

// How a reply is judged.
struct ReplyCase {
  const char* name;
  // Chooses a 120-character credential, which the length rule sends to Keystone.
  bool keystone;
  int status;
  std::string body;
  std::string all_projects;  // the form value, if not empty
  // nullopt expects 401; "" expects the all-projects verdict.
  std::optional<std::string> project;  // nullopt: 401
  // Whether the reply body appears as one info line.
  bool body_logged;
};

class ReplyTest : public AuthenticateTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, GivesTheProjectOr401) {
  const ReplyCase& c = GetParam();
  stub_->Script(c.status, c.body);
  const std::string credential = c.keystone ? std::string(120, 't') : "tok";
  const std::string query = c.all_projects.empty() ? "" : "all_projects=" + c.all_projects;
  const authResult result = Authenticate(MakeRequest({{"X-Auth-Token", credential}}, query));
  if (c.project) {
    ExpectProject(result, *c.project);
  } else {
    ExpectError(result, 401);
    EXPECT_FALSE(result.err->e.has_value());
  }
  // Each case makes exactly one validation and no error line; every outcome here is a verdict.
  EXPECT_EQ(stub_->Requests().size(), 1u);
  EXPECT_EQ(Lines("info").size(), c.body_logged ? 1u : 0u);
  EXPECT_TRUE(Lines("error").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    testing::Values(
        ReplyCase{"Status403", false, 403, kSession, "", std::nullopt, false},
        ReplyCase{"Status500", false, 500, kSession, "", std::nullopt, false},
        ReplyCase{"KeystoneStatus401", true, 401, kKeystoneAdmin, "", std::nullopt, false},
        ReplyCase{"NotJsonBackend", false, 200, "<html>", "", std::nullopt, true},
        ReplyCase{"NotJsonKeystone", true, 200, "<html>", "", std::nullopt, true},
        ReplyCase{"NoProjectId", false, 200, R"({"Roles": [{"id": "admin"}]})", "", std::nullopt, true},
        ReplyCase{"EmptyProjectId", false, 200, R"({"project_id": ""})", "", std::nullopt, true},
        ReplyCase{"EmptyProjectIdAdminAllProjects", false, 200,
                  R"({"project_id": "", "Roles": [{"id": "admin"}]})", "true", "", true},
        ReplyCase{"EmptyProjectIdMemberAllProjects", false, 200, R"({"project_id": ""})", "true",
                  std::nullopt, true},
        // The project id is looked at before all_projects.
        ReplyCase{"SuperuserWithoutProjectAllProjects", false, 200, R"({"is_superuser": true})",
                  "true", std::nullopt, true},
        ReplyCase{"AdminOwnProject", false, 200, kAdminSession, "", "p1", true},
        ReplyCase{"AdminAllProjectsTRUE", false, 200, kAdminSession, "TRUE", "", true},
        ReplyCase{"AdminAllProjects1", false, 200, kAdminSession, "1", "", true},
        ReplyCase{"AdminAllProjectsYes", false, 200, kAdminSession, "yes", "p1", true},
        ReplyCase{"AdminAllProjectsOn", false, 200, kAdminSession, "on", "p1", true},
        ReplyCase{"AdminAllProjectsBlank", false, 200, kAdminSession, "%20true", "p1", true},
        ReplyCase{"MemberAllProjects", false, 200, kSession, "true", "p1", true},
        ReplyCase{"KeystoneAdminAllProjects", true, 200, kKeystoneAdmin, "t", "", true},
        ReplyCase{"KeystoneMemberAllProjects", true, 200, kKeystoneMember, "t", "kp", true},
        ReplyCase{"KeystoneEmptyObject", true, 200, "{}", "", std::nullopt, true}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(AuthenticateTest, AdministratorVerdictIsCachedWithItsScope) {
  stub_->Script(200, kAdminSession);
  // Asked with all_projects first: every later request of that key sees all.
  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", "a1"}}, "all_projects=true")), "");
  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", "a1"}})), "");
  // Asked without first: the own project, even when all are asked for later.
  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", "a2"}})), "p1");
  ExpectProject(Authenticate(MakeRequest({{"X-Auth-Token", "a2"}}, "all_projects=true")), "p1");
  // Two validations, one per token, so the second call of each pair was a cache hit.
  EXPECT_EQ(stub_->Requests().size(), 2u);
}

TEST_F(AuthenticateTest, UnreachableServiceGives500AndOneErrorLine) {
  // An address the test expects to refuse connections.
  cfg_.BackendAuthUrl = "http://127.0.0.1:1/whoami/";
  Rebuild();
  const authResult result = Authenticate(MakeRequest({{"X-Auth-Token", "tok"}}));
  ExpectError(result, 500);
  ASSERT_TRUE(result.err->e.has_value());
  EXPECT_NE(result.err->e->find("127.0.0.1:1"), std::string::npos) << *result.err->e;
  const auto errors = Lines("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("err="), std::string::npos);
  // The debug line of the attempt is logged; no info line, since no body ever arrived.
  EXPECT_EQ(Lines("debug").size(), 1u);
  EXPECT_TRUE(Lines("info").empty());
}

TEST_F(AuthenticateTest, ControlCharacterInCredentialIsNotSent) {
  // Form values that decode to control bytes (0x01, a newline, 0x7F) are rejected with 500 and one
  // error line each, and nothing is sent.
  for (const char* escaped : {"%01abc", "a%0Ab", "%7F"}) {
    sink_->clear();
    const authResult result = Authenticate(MakeRequest({}, std::string("x-project-id=") + escaped));
    ExpectError(result, 500);
    EXPECT_EQ(Lines("error").size(), 1u) << escaped;
  }
  EXPECT_TRUE(stub_->Requests().empty());
}

// Starts `n` requests like `r` spread over the pool's loops; the results
// arrive in the returned futures.
std::vector<std::future<authResult>> StartMany(Vantrel& v, Pool& pool, const http::Request& r, int n) {
  // The request is copied for each coroutine; pool.at(i) wraps around, so 30 requests on 3 loops
  // give 10 per loop. Futures are in start order.
  std::vector<std::future<authResult>> results;
  for (int i = 0; i < n; ++i) {
    auto out = std::make_shared<std::promise<authResult>>();
    results.push_back(out->get_future());
    asio::co_spawn(pool.at(i), AuthenticateInto(v, std::make_shared<http::Request>(r), out),
                   asio::detached);
  }
  return results;
}

TEST_F(AuthenticateTest, SimultaneousRequestsShareOneValidation) {
  struct Case {
    const char* name;
    int status;
    bool drop;
    // For a failure, the error code every request must get.
    int64_t code;  // 0: success
  };
  for (const Case& c : {Case{"success", 200, false, 0}, Case{"refused", 403, false, 401},
                        Case{"broken", 200, true, 500}}) {
    SCOPED_TRACE(c.name);
    Rebuild();
    // hold keeps the first validation waiting, so every later request arrives while it is in
    // flight.
    stub_->Script(c.status, kSession, /*hold=*/true, c.drop);
    const http::Request r = MakeRequest({{"X-Auth-Token", "tok"}});
    std::vector<std::future<authResult>> results;
    {
      Pool pool(3);
      results = StartMany(*v_, pool, r, 30);
      // Only one request is held because the other 29 must join it instead of sending their own.
      ASSERT_TRUE(stub_->WaitHeld(1));
      pool.Drain();  // every request has joined the validation
      EXPECT_EQ(v_->group.InFlight(), 1u);
      stub_->Release();
      for (auto& result : results) {
        const authResult got = result.get();
        if (c.code == 0) {
          ExpectProject(got, "p1");
        } else {
          ExpectError(got, c.code);
        }
      }
    }
    EXPECT_EQ(stub_->Requests().size(), 1u);
    // One validation and one debug line for 30 requests; for the broken case one error line, not
    // 30.
    EXPECT_EQ(Lines("debug").size(), 1u);
    EXPECT_EQ(Lines("error").size(), c.code == 500 ? 1u : 0u);
    // The shared validation's entry is removed once it finishes.
    EXPECT_EQ(v_->group.InFlight(), 0u);
  }
}

// The server cancels a handler when its client goes away. The request that
// started the validation stops at once; the validation goes on, and its
// verdict reaches the request that waits beside it and the cache.
TEST_F(AuthenticateTest, CancelledRequestsLeaveTheValidationRunning) {
  stub_->Script(200, kSession, /*hold=*/true);
  const http::Request r = MakeRequest({{"X-Auth-Token", "tok"}});
  // The first request runs on loop 0; the waiter and the one to be cancelled share loop 1.
  Pool pool(2);
  asio::cancellation_signal cancel_first, cancel_waiter;

  auto first = std::make_shared<std::promise<authResult>>();
  auto first_result = first->get_future();
  asio::co_spawn(pool.at(0), AuthenticateInto(*v_, std::make_shared<http::Request>(r), first),
                 asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  // Ensures the first request has started the validation before the other two join it.
  ASSERT_TRUE(stub_->WaitHeld(1));

  auto waiter = std::make_shared<std::promise<authResult>>();
  auto waiter_result = waiter->get_future();
  asio::co_spawn(pool.at(1), AuthenticateInto(*v_, std::make_shared<http::Request>(r), waiter),
                 asio::detached);
  auto cancelled = std::make_shared<std::promise<authResult>>();
  auto cancelled_result = cancelled->get_future();
  asio::co_spawn(pool.at(1), AuthenticateInto(*v_, std::make_shared<http::Request>(r), cancelled),
                 asio::bind_cancellation_slot(cancel_waiter.slot(), asio::detached));
  pool.Drain();

  // Each signal is emitted on its coroutine's own loop, since Asio cancellation signals and slots
  // are not thread-safe.
  asio::post(pool.at(0), [&] { cancel_first.emit(asio::cancellation_type::terminal); });
  asio::post(pool.at(1), [&] { cancel_waiter.emit(asio::cancellation_type::terminal); });
  // Both cancelled requests get 500 while the validation is still held.
  ExpectError(first_result.get(), 500);
  ExpectError(cancelled_result.get(), 500);
  // wait_for(0s) returning timeout shows the waiter is still pending after the cancellations.
  EXPECT_EQ(waiter_result.wait_for(0s), std::future_status::timeout);

  stub_->Release();
  ExpectProject(waiter_result.get(), "p1");
  pool.Drain();
  // Drained so the validation has fully finished before its entry is checked.
  EXPECT_EQ(v_->group.InFlight(), 0u);

  // The verdict was cached: no further exchange.
  ExpectProject(Authenticate(r), "p1");
  EXPECT_EQ(stub_->Requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel
