// Router: exact per-method routes on the decoded request path, and the
// router's own answers to requests that match no route (redirects for
// trailing-slash, letter-case and unclean-path mismatches, OPTIONS, 405, 404).
//
// Thread safety: routes are added on one thread before serving starts; after
// that the router is read-only and Route/Serve may be called from any number
// of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vantrel::http {

class Router {
 public:
  // Registers `handler` for requests whose method is `method` and whose
  // decoded path equals `path` byte for byte. `path` must begin with "/".
  // A second registration of the same method and path replaces the first.
  void Add(std::string_view method, std::string_view path, Handler handler);

  // Returns the handler registered for the request's method and path. When
  // there is none, returns nullptr and fills `response` (status, headers,
  // body) with the router's own answer, tried in this order:
  //  1. for a method that has routes, and a path other than "/": a redirect
  //     (301 for GET, 307 otherwise) when the path differs from a route of
  //     that method only by a trailing "/", or else when its cleaned form
  //     matches a route with letter case ignored and a trailing "/" added or
  //     removed. "Location" is the route's path plus the request's query
  //     string; a GET answer carries a short HTML body;
  //  2. OPTIONS on a path with routes: 200, "Allow", empty body;
  //  3. another method on a path with routes: 405, "Allow", text body;
  //  4. otherwise 404 with a text body.
  // "Allow" lists the path's other methods (GET and POST first), then OPTIONS.
  const Handler* Route(const Request& request, Response& response) const;

  // Routes `request` and runs the matched handler, or leaves the router's own
  // answer in `response`. Usable as the server's handler.
  HandlerResult Serve(Request& request, Response& response) const;

 private:
  using PathTable = std::map<std::string, Handler, std::less<>>;

  // The "Allow" value for `path` seen from `method`; empty when no other
  // method has a route for it.
  std::string Allowed(std::string_view path, std::string_view method) const;
  // The route path of `table` that the redirect rules send `path` to, or
  // nullptr.
  const std::string* RedirectTarget(const PathTable& table,
                                    std::string_view path) const;

  // method -> path -> handler.
  std::map<std::string, PathTable, std::less<>> routes_;
};

// Whether `text` equals `route` with letter case ignored: ASCII letters, and
// the few other letters whose case mapping is an ASCII letter.
bool EqualsIgnoringCase(std::string_view text, std::string_view route);

}  // namespace vantrel::http
