// Request authentication: the caller's credentials are confirmed by an
// identity service, and the project id that comes out is cached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/identity.h"
#include "http/boolean.h"
#include "http/cookie.h"
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

// Credentials longer than this are Keystone tokens; shorter ones are project
// ids that the backend account service confirms with a session.
constexpr std::size_t kMaxProjectIdCredential = 100;

authResult unauthorized() {
  return authResult{.projectId = std::nullopt, .err = Error{.code = 401, .e = std::nullopt}};
}

authResult failure(std::string cause) {
  return authResult{.projectId = std::nullopt, .err = Error{.code = 500, .e = std::move(cause)}};
}

authResult granted(std::string projectId) {
  return authResult{.projectId = std::move(projectId), .err = std::nullopt};
}

// What a validation needs of the request, copied out of it: the validation
// may outlive the request that started it (its client may go away).
struct credentials {
  std::string cacheKey;
  std::string credential;
  std::string sessionCookie;
  std::string authorization;
  bool isKeystoneToken = false;
  bool allProjects = false;  // the form value "all_projects" read as true
};

// The first value of the header `name`, or the empty text.
std::string headerValue(const http::Request& r, std::string_view name) {
  auto value = r.Header(name);
  return value ? std::string(*value) : std::string();
}

// A Cookie header carrying one cookie "session". The value came from a
// request cookie, so it holds no byte that needs more than the quotes that
// keep a blank or a comma inside it.
std::string sessionCookieHeader(const std::string& value) {
  if (value.find_first_of(" ,") != std::string::npos) return "session=\"" + value + "\"";
  return "session=" + value;
}

// Confirms `c` with the identity service, unless the cache already holds its
// verdict. Runs as a task of its own, detached from the request that started
// it: it holds everything it uses (`c` by value, the long-lived Vantrel), so
// it may go on after that request has gone.
boost::asio::awaitable<authResult> validate(Vantrel& v, credentials c) {
  if (auto entry = v.tokens->Lookup(c.cacheKey)) {
    if (!entry->Expired()) co_return granted(entry->Value());
    // Only this validation works on the key now (the de-duplicator sees to
    // it), so nothing else can slip in between the lookup and the delete.
    v.tokens->Delete(c.cacheKey);
  }

  v.logger.Debug().Log("msg", "Validate token");

  std::string url = c.isKeystoneToken
                        ? "https://" + v.cfg.KeystoneAddress + ":" + v.cfg.KeystoneAuthUrl
                        : v.cfg.BackendAuthUrl;
  std::vector<std::pair<std::string, std::string>> headers;
  if (!c.authorization.empty()) {
    headers.emplace_back("Authorization", c.authorization);
  } else {
    headers.emplace_back("Cookie", sessionCookieHeader(c.sessionCookie));
  }
  headers.emplace_back("X-Auth-Token", c.credential);
  headers.emplace_back("X-Subject-Token", c.credential);

  // A URL that cannot be used, and a header value the client refuses (a
  // control character in the credential), come back from the client as an
  // error before anything is sent, just as a failed exchange does.
  upstream::IdentityRequest request(std::move(url), std::move(headers));
  upstream::IdentityReply reply = co_await v.keystoneClient->Get(std::move(request));
  if (!reply.ok) {
    v.logger.Error().Log("err", log::Err(reply.error));
    co_return failure(std::move(reply.error));
  }
  if (reply.status != 200) co_return unauthorized();

  v.logger.Info().Log("msg", log::Bytes(reply.body));

  std::optional<std::string> projectId;
  bool isAdmin = false;
  if (c.isKeystoneToken) {
    const auth::ValidatedToken validated = auth::ReadValidatedToken(reply.body);
    projectId = validated.Token.GetProjectId();
    isAdmin = validated.Token.IsAdmin();
  } else {
    const auth::Session session = auth::ReadSession(reply.body);
    projectId = session.GetProjectId();
    isAdmin = session.IsAdmin();
  }
  if (!projectId) co_return unauthorized();
  if (c.allProjects && isAdmin) {
    projectId->clear();  // all projects
  } else if (projectId->empty()) {
    co_return unauthorized();
  }

  v.tokens->Set(c.cacheKey, *projectId, std::chrono::seconds(v.cfg.CacheItemTTL));
  co_return granted(std::move(*projectId));
}

}  // namespace

boost::asio::awaitable<authResult> Vantrel::authenticate(http::Request& r) {
  credentials c;
  c.credential = headerValue(r, "X-Auth-Token");
  if (c.credential.empty()) c.credential = headerValue(r, "X-Project-Id");
  if (c.credential.empty()) c.credential = r.FormValue("x-project-id");
  if (c.credential.empty()) co_return unauthorized();

  // "session" followed by the first byte of X-Session-Id, if any.
  std::string cookieName = "session";
  if (auto sessionId = r.Header("X-Session-Id"); sessionId && !sessionId->empty()) {
    cookieName += sessionId->front();
  }
  c.sessionCookie = http::CookieValue(r, cookieName).value_or(std::string());
  c.isKeystoneToken = c.credential.size() > kMaxProjectIdCredential;
  c.authorization = headerValue(r, "Authorization");
  c.cacheKey = c.sessionCookie + ":" + c.credential + ":" + c.authorization;

  // A confirmed verdict needs neither the de-duplicator nor a task of its
  // own: answering it here spares the hot path a spawn and two hand-offs.
  // What validate would do with it is the same (no I/O, nothing logged).
  if (auto entry = tokens->Lookup(c.cacheKey); entry && !entry->Expired()) {
    co_return granted(entry->Value());
  }
  // Read now, for the validation cannot look at the request later. Only the
  // value of the request whose validation runs counts; the others share its
  // verdict.
  c.allProjects = http::ParseBoolTrue(r.FormValue("all_projects"));

  // Named first: g++ 12 mishandles some temporaries inside co_await.
  std::string key = c.cacheKey;
  auth::SingleFlight<authResult>::Routine routine = [this, c = std::move(c)]() {
    return validate(*this, c);
  };
  co_return co_await group.Do(std::move(key), std::move(routine));
}

}  // namespace vantrel
