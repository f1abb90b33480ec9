// IdentityClient: the HTTP client toward the identity services (Keystone's
// token validation and the backend account service), on libcurl.
//
// Every request is a GET with the caller's headers and no body. Settings:
//  - an overall limit of 10 s per request, covering connecting, the TLS
//    handshake, redirects and the reply body; no other time limit;
//  - redirects followed, at most ten requests in a chain; the status that
//    counts is the final reply's;
//  - TLS verified against the system's trusted roots with the host name;
//    SSL_CERT_FILE and SSL_CERT_DIR, when set at Create, replace the default
//    CA file and directory as they do for OpenSSL;
//  - never a proxy, whatever the environment says; HTTP/1.1 only; http and
//    https only (also for redirects); no cookie store;
//  - a connection pool of its own, kept by one curl multi handle.
//
// Thread safety: all public operations may be called from any thread. One
// client thread owns the curl handles; requests and cancellations reach it
// through a locked queue and a wake-up. Completion callbacks run on that
// thread and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantrel::upstream {

struct IdentityRequest {
  // Not an aggregate on purpose: g++ 12 destroys a brace-initialised
  // aggregate temporary twice when it appears inside a co_await expression,
  // as in co_await client.Get({url, headers}). With constructors that form is
  // safe. (g++ 12 also rejects a nested list such as {url, {{"A", "b"}}}
  // inside co_await; build the header vector beforehand.)
  IdentityRequest() = default;
  IdentityRequest(std::string url_in,
                  std::vector<std::pair<std::string, std::string>> headers_in = {})
      : url(std::move(url_in)), headers(std::move(headers_in)) {}

  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

struct IdentityReply {
  bool ok = false;
  long status = 0;     // the final reply's status, when ok
  std::string body;    // the final reply's whole body, when ok
  std::string error;   // the client's message, when !ok
};

class IdentityClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};  // the overall limit per request
  };

  // Starts the client thread. Returns null with *error set when curl cannot
  // be set up.
  static std::unique_ptr<IdentityClient> Create(std::string* error);
  static std::unique_ptr<IdentityClient> Create(const Options& options, std::string* error);

  // Fails the requests still in flight with an error and joins the thread.
  ~IdentityClient();
  IdentityClient(const IdentityClient&) = delete;
  IdentityClient& operator=(const IdentityClient&) = delete;

  // Queues `req`; `done` runs exactly once, on the client thread, with the
  // reply or the error. A header name that is not an HTTP token, or a value
  // holding a control character (a byte below 0x20 other than tab, or 0x7F),
  // is refused before anything is sent: the reply is then the error
  // invalid header field value for "X-Auth-Token" (or ... name ...). Returns
  // an id for Cancel.
  std::uint64_t Start(IdentityRequest req, std::function<void(IdentityReply)> done);

  // Abandons the request `id` if it is still in flight: its transfer is
  // removed and its `done` runs with an error. Unknown ids are ignored.
  void Cancel(std::uint64_t id);

  // Start as an awaitable: resumes on the awaiting coroutine's executor. A
  // cancellation of the awaiting coroutine (terminal) cancels the request.
  boost::asio::awaitable<IdentityReply> Get(IdentityRequest req);

 private:
  class Worker;
  explicit IdentityClient(std::unique_ptr<Worker> worker);

  std::unique_ptr<Worker> worker_;
};

}  // namespace vantrel::upstream
