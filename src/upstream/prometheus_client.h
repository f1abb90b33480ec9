// PrometheusClient: the HTTP/1.1 client toward Prometheus's HTTP API.
//
// It sends a method and a URL with no body and no caller headers, and hands
// back the status and the whole reply body, whatever the status. Redirects
// are followed (at most ten requests in a chain). Idle keep-alive connections
// are pooled per io_context and reused; connections go through the HTTP proxy
// named by the environment at Create (see upstream/proxy.h for the rules).
//
// Targets may be http:// or https:// (an https endpoint, or a redirect to
// one). TLS uses OpenSSL: TLS 1.2 or later, HTTP/1.1 only (no ALPN), the
// server's chain verified against the system's trusted roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply, read once, at the
// client's first https connection), and the certificate must name the target
// host: a DNS name (also sent as SNI) or, for an IP literal, an IP address
// entry. An https target that goes through the proxy is tunnelled with
// CONNECT; the proxy itself is always spoken to in plain HTTP. TLS
// connections are pooled like plain ones, keyed by scheme, host and port
// (and the proxy, for tunnels). Plain http connections carry no TLS state.
//
// Limits: 30 s to connect (all resolved addresses together), and another
// 30 s for a proxy's answer to CONNECT; 10 s for a TLS handshake (both
// settable in Options); TCP keep-alive probes after 30 s idle and every 30 s;
// TCP_NODELAY; no overall limit: a request ends when it is answered, fails,
// or its awaiting coroutine is cancelled. Host names are resolved by Asio's
// resolver off the I/O thread.
// Replies of any size are read whole (no limit on the body); headers are
// limited to 1 MiB.
//
// Thread safety: a client is immutable after Create (but for its TLS context,
// made once under std::call_once) and may be shared by any number of
// threads. Perform runs on the caller's executor. Each io_context gets its
// own connection pool, so a coroutine must stay on one io_context for the
// duration of a Perform call (the server's per-thread io_contexts satisfy
// this).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "upstream/proxy.h"
#include "upstream/url.h"

namespace vantrel::upstream {

// The outcome of one Perform: either a reply (status and whole body) or an
// error text.
struct PrometheusReply {
  bool ok = false;
  int status = 0;      // the final reply's status, when ok
  std::string body;    // the final reply's whole body, when ok
  std::string error;   // what went wrong, when !ok
};

class PrometheusClient {
 public:
  using Reply = PrometheusReply;

  struct Options {
    std::chrono::milliseconds connect_timeout{30000};
    // From the TLS ClientHello to a verified, finished handshake.
    std::chrono::milliseconds tls_handshake_timeout{10000};
    std::chrono::seconds tcp_keepalive{30};
    // Idle connections kept per io_context and connect address; more are closed.
    std::size_t max_idle_per_host = 128;
    // An idle connection older than this is closed instead of reused.
    std::chrono::milliseconds idle_timeout{90000};
    // The proxy settings; by default read from the environment at Create.
    std::optional<ProxySettings> proxy;
  };

  // Parses `endpoint` (e.g. "http://127.0.0.1:9090/prom/") and strips the
  // trailing "/" characters of its path. Returns null and sets *error to the
  // parser's text (parse "<endpoint>": <reason>) when it does not parse.
  static std::unique_ptr<PrometheusClient> Create(std::string_view endpoint, std::string* error);
  static std::unique_ptr<PrometheusClient> Create(std::string_view endpoint, Options options,
                                                  std::string* error);

  ~PrometheusClient();
  PrometheusClient(const PrometheusClient&) = delete;
  PrometheusClient& operator=(const PrometheusClient&) = delete;

  // The parsed base URL.
  const Url& endpoint() const { return endpoint_; }

  // A copy of the base URL whose path is the base path and `path` joined by
  // one "/" and cleaned (no trailing slash): base http://h:9090/prom with
  // "/api/v1/query" gives http://h:9090/prom/api/v1/query.
  Url EndpointFor(std::string_view path) const;

  // Sends `method` to `target` and reads the whole reply. GET, HEAD and
  // every other method are sent without a body (POST, PUT and PATCH with
  // "Content-Length: 0"). 301, 302 and 303 turn any method other than GET
  // and HEAD into GET; 307 and 308 keep it. When the tenth request of a chain
  // is answered with yet another redirect, the result is the error
  // "stopped after 10 redirects". A pooled connection that turns out closed
  // before any reply byte arrives is retried once on a fresh connection.
  // TLS failures are errors: "tls: failed to verify certificate for <host>:
  // <reason>", "tls handshake with <host:port>: timed out" (or another
  // reason), "proxy refused CONNECT to <host:port>: <status> <reason>".
  //
  // Cancellation: when the awaiting coroutine is cancelled (terminal), the
  // pending connect, CONNECT exchange, TLS handshake, write or read
  // completes at once, the connection is closed (never pooled) and the
  // result is an error. Nothing of the call outlives it. Host name
  // resolution is not interruptible.
  boost::asio::awaitable<Reply> Perform(std::string_view method, const Url& target) const;

 private:
  struct Exchange;  // one request and its reply, before redirects
  struct Tls;       // the TLS context, made on first use; kept out of this header

  PrometheusClient(Url endpoint, Options options, std::unique_ptr<Tls> tls);

  boost::asio::awaitable<Exchange> RoundTrip(std::string_view method, const Url& target) const;

  const Url endpoint_;
  const Options options_;
  const ProxySettings proxy_;
  const std::uint64_t id_;  // names this client's pools
  const std::unique_ptr<Tls> tls_;
};

}  // namespace vantrel::upstream
