// Vantrel: the central object. It owns everything that lives for the whole
// run: the configuration, the clients toward the identity services and
// Prometheus, the token cache, the de-duplicator of validations and the
// logger. Built once by NewVantrel at start-up, never
// copied or freed, and shared by reference by every request.
//
// Thread safety: after construction every field is read-only or safe for
// concurrent use on its own, so requests on any I/O thread may use it without
// locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "auth/single_flight.h"
#include "auth/token_cache.h"
#include "http/router.h"
#include "log/logger.h"
#include "upstream/identity_client.h"
#include "upstream/prometheus_client.h"
#include "vantrel/config.h"

namespace vantrel {

// The failure of one request: `code` is the HTTP status to answer with; the
// cause `e` is for the logs only and never reaches the client.
struct Error {
  int64_t code = 500;
  std::optional<std::string> e;
};

// Result of an API function: `data` is the reply body unless `err` is set.
struct apiFuncResult {
  std::string data;
  std::optional<Error> err;
};

// Result of authentication: exactly one of the two is set. An empty project
// id means all projects, with no restriction.
struct authResult {
  std::optional<std::string> projectId;
  std::optional<Error> err;
};

// An API function: takes the request and the caller's project id.
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(
    http::Request&, const std::string& projectId)>;

struct Vantrel {
  const Config& cfg;
  std::unique_ptr<upstream::IdentityClient> keystoneClient;
  std::unique_ptr<upstream::PrometheusClient> prometheusClient;
  // Confirmed credentials: cache key -> project id, for CacheItemTTL seconds.
  std::unique_ptr<auth::TokenCache> tokens;
  // Validations in flight by cache key, so that simultaneous requests with
  // the same credentials cause one exchange with the identity service.
  auth::SingleFlight<authResult> group;
  log::Logger logger;

  // Returns a route handle that authenticates each request, then calls `fn`
  // and writes its result. The handle logs nothing itself.
  http::Handler wrap(apiFunc fn);

  // Writes a success reply: 200, JSON content type, `data` as the body.
  void respond(http::Response& w, std::string data) const;
  // Writes a failure reply: the error's status, JSON content type, no body.
  void respondError(http::Response& w, const Error& err) const;

  // Confirms the caller's credentials and yields the project to scope to:
  // 401 without a credential (X-Auth-Token, else X-Project-Id, else the form
  // value "x-project-id"), else the cached project id of the credentials, or
  // the verdict of the identity service (Keystone for a credential longer
  // than 100 bytes, the backend account service otherwise), cached for
  // CacheItemTTL seconds when it is a success. Simultaneous requests with the
  // same credentials share one validation, which runs on to its end even when
  // the request that started it is cancelled; a request cancelled while it
  // waits gets a 500 at once. Everything the validation needs is copied from
  // `r` before it starts, so `r` need only live until this call returns.
  boost::asio::awaitable<authResult> authenticate(http::Request& r);

  // The API function of the four query routes.
  boost::asio::awaitable<apiFuncResult> query(http::Request& r,
                                              const std::string& projectId);
};

// Builds the central object. Fails only when "http://" + PrometheusAddress
// does not parse as a URL; `*error` then holds the cause.
std::unique_ptr<Vantrel> NewVantrel(const Config& cfg, std::string* error);

// Registers the four query routes (GET and POST on both API paths).
void RegisterRoutes(Vantrel& v, http::Router& router);

}  // namespace vantrel
