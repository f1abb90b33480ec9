#include "vantrel/vantrel.h"

#include <utility>

namespace vantrel {
namespace {

// The result for a request that gets no verdict from a validation: its wait
// was cancelled (the client went away), or the validation failed in a way
// that the validation itself does not report (it reports every failure of
// the identity service as an Error of its own).
authResult validationFailed(std::string_view why) {
  return authResult{.projectId = std::nullopt,
                    .err = Error{.code = 500, .e = "validation: " + std::string(why)}};
}

}  // namespace

std::unique_ptr<Vantrel> NewVantrel(const Config& cfg, std::string* error) {
  // The endpoint is checked first: a bad Prometheus address fails start-up
  // before anything else is built.
  auto prometheus =
      upstream::PrometheusClient::Create("http://" + cfg.PrometheusAddress, error);
  if (!prometheus) return nullptr;

  std::string identity_error;
  auto identity = upstream::IdentityClient::Create(&identity_error);
  if (!identity) {
    *error = identity_error;
    return nullptr;
  }

  log::Logger logger = log::NewLogger(cfg);
  auto tokens = std::make_unique<auth::TokenCache>(cfg.CacheMaxSize);

  return std::unique_ptr<Vantrel>(new Vantrel{
      .cfg = cfg,
      .keystoneClient = std::move(identity),
      .prometheusClient = std::move(prometheus),
      .tokens = std::move(tokens),
      .group = auth::SingleFlight<authResult>(validationFailed),
      .logger = std::move(logger),
  });
}

namespace {

// Runs one routed request. A free coroutine taking everything by value or by
// reference to long-lived objects, so nothing dangles while it is suspended.
boost::asio::awaitable<void> handleRoute(Vantrel& v, const apiFunc& fn,
                                         http::Request& r,
                                         http::Response& w) {
  authResult auth = co_await v.authenticate(r);
  if (auth.err) {
    v.respondError(w, *auth.err);
    co_return;
  }
  apiFuncResult result = co_await fn(r, *auth.projectId);
  if (result.err) {
    v.respondError(w, *result.err);
  } else {
    v.respond(w, std::move(result.data));
  }
}

}  // namespace

http::Handler Vantrel::wrap(apiFunc fn) {
  return [this, fn = std::move(fn)](http::Request& r, http::Response& w) {
    return handleRoute(*this, fn, r, w);
  };
}

void Vantrel::respond(http::Response& w, std::string data) const {
  w.SetHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(data);
}

void Vantrel::respondError(http::Response& w, const Error& err) const {
  w.SetHeader("Content-Type", "application/json");
  w.status = static_cast<int>(err.code);
  w.body.clear();
}

void RegisterRoutes(Vantrel& v, http::Router& router) {
  auto handle = v.wrap([&v](http::Request& r, const std::string& projectId) {
    return v.query(r, projectId);
  });
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    router.Add("GET", path, handle);
    router.Add("POST", path, handle);
  }
}

}  // namespace vantrel
