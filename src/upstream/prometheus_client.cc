#include "upstream/prometheus_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/path.h"
#include "http/token.h"

namespace vantrel::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// A redirect chain holds at most this many requests.
constexpr int kMaxRequests = 10;
// Reply headers larger than this are refused.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// The body is reserved up front up to this size from Content-Length; a larger
// declared length grows the buffer as the bytes actually arrive.
constexpr std::uint64_t kMaxReserve = 64 << 20;

std::atomic<std::uint64_t> next_client_id{1};

// For idle ages only: a clock with a few milliseconds of resolution that is
// cheaper to read than steady_clock, twice per request.
Clock::time_point CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Reads one reply, keeping the status, the Location field and the body and
// skipping every other field (no per-field allocations).
class ReplyParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  bool has_location = false;
  std::string location;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = code;
  }
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    if (name == bhttp::field::location && !has_location) {
      has_location = true;
      location.assign(value.data(), value.size());
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// One keep-alive connection with the buffers it reuses from request to request.
// A plain connection is a bare socket, so http pays nothing for TLS; a TLS
// connection is an OpenSSL stream over its socket.
struct Connection {
  // Reads take up to the buffer's free capacity, so a roomy buffer means few
  // receive calls per reply (a fresh flat_buffer would read 512 bytes at a time).
  static constexpr std::size_t kReadBufferSize = 64 << 10;

  explicit Connection(tcp::socket s) : stream(std::in_place_type<tcp::socket>, std::move(s)) {
    buffer.reserve(kReadBufferSize);
  }
  explicit Connection(TlsStream s) : stream(std::in_place_type<TlsStream>, std::move(s)) {
    buffer.reserve(kReadBufferSize);
  }

  // Closes the TCP connection at once (no TLS close_notify: the connection
  // is being abandoned, not ended in agreement with the server).
  void Close() {
    boost::system::error_code ignored;
    if (auto* plain = std::get_if<tcp::socket>(&stream)) {
      plain->close(ignored);
    } else {
      std::get<TlsStream>(stream).next_layer().close(ignored);
    }
  }

  std::variant<tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;  // reply bytes read ahead of the parser
  std::string request;        // the request text being sent
  Clock::time_point idle_since;
};

// The idle connections of one io_context, per client and connect address.
// Lives as long as the io_context; its connections are closed when the
// io_context shuts down. The lock makes it safe on an io_context run by
// several threads; on the server's one-thread contexts it is uncontended.
class PoolService final : public asio::execution_context::service {
 public:
  using key_type = PoolService;
  static inline asio::execution_context::id id;

  explicit PoolService(asio::execution_context& context) : service(context) {}

  // An idle connection to `address`, or null. Connections idle for longer
  // than `idle_timeout` are closed instead.
  std::unique_ptr<Connection> Take(std::uint64_t client, std::string_view address,
                                   std::chrono::milliseconds idle_timeout) {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<std::unique_ptr<Connection>>* idle = Find(client, address, false);
    if (!idle || idle->empty()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(idle->back());
    idle->pop_back();
    if (CoarseNow() - conn->idle_since > idle_timeout) {
      // The most recently used one is too old, so are the others.
      idle->clear();
      return nullptr;
    }
    return conn;
  }

  // Keeps `conn` for reuse; beyond `max_idle` the oldest one is closed.
  void Put(std::uint64_t client, std::string_view address, std::unique_ptr<Connection> conn,
           std::size_t max_idle) {
    if (max_idle == 0) return;
    conn->idle_since = CoarseNow();
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<std::unique_ptr<Connection>>* idle = Find(client, address, true);
    if (idle->size() >= max_idle) idle->pop_front();
    idle->push_back(std::move(conn));
  }

 private:
  struct AddressPool {
    std::string address;
    std::deque<std::unique_ptr<Connection>> idle;
  };

  std::deque<std::unique_ptr<Connection>>* Find(std::uint64_t client, std::string_view address,
                                                bool create) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
      if (!create) return nullptr;
      it = clients_.emplace(client, std::vector<std::unique_ptr<AddressPool>>()).first;
    }
    for (const auto& pool : it->second) {
      if (pool->address == address) return &pool->idle;
    }
    if (!create) return nullptr;
    it->second.push_back(std::make_unique<AddressPool>());
    it->second.back()->address = std::string(address);
    return &it->second.back()->idle;
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.clear();
  }

  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::vector<std::unique_ptr<AddressPool>>> clients_;
};

bool ValidMethod(std::string_view method) { return http::IsToken(method); }

// No blanks or control bytes: they would break the request line or header.
bool PrintableWithoutBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                            static_cast<unsigned char>(in[i + 1]) << 8 |
                            static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void SetSocketOptions(tcp::socket& socket, std::chrono::seconds keepalive) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

constexpr char kCanceled[] = "request canceled";

struct ConnectResult {
  std::optional<tcp::socket> socket;
  std::string error;
};

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Opens a connection to host:port within `timeout`. Names are resolved by
// Asio's resolver, which runs getaddrinfo off the I/O thread.
asio::awaitable<ConnectResult> Connect(const std::string& host, const std::string& port,
                                       const PrometheusClient::Options& options) {
  ConnectResult result;
  const std::string address = JoinHostPort(host, port);
  std::uint16_t port_number = 0;
  const auto [end, parse_error] =
      std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (parse_error != std::errc() || end != port.data() + port.size()) {
    result.error = "dial tcp " + address + ": invalid port";
    co_return result;
  }

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  beast::error_code ec;
  boost::system::error_code address_error;
  const asio::ip::address ip = asio::ip::make_address(host, address_error);
  if (!address_error) {
    stream.expires_after(options.connect_timeout);
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(ip, port_number),
                                                 asio::as_tuple(asio::use_awaitable));
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) {
      result.error = resolve_error == asio::error::operation_aborted
                         ? kCanceled
                         : "dial tcp: lookup " + host + ": " + resolve_error.message();
      co_return result;
    }
    stream.expires_after(options.connect_timeout);
    tcp::endpoint connected;
    std::tie(ec, connected) =
        co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) {
      result.error = kCanceled;
    } else if (ec == beast::error::timeout) {
      result.error = "dial tcp " + address + ": i/o timeout";
    } else {
      result.error = "dial tcp " + address + ": " + ec.message();
    }
    co_return result;
  }
  result.socket.emplace(stream.release_socket());
  SetSocketOptions(*result.socket, options.tcp_keepalive);
  co_return result;
}

// Asks the HTTP proxy on `socket` for a tunnel to `authority` (host:port),
// within `timeout`. Returns the error text, empty on success.
asio::awaitable<std::string> OpenTunnel(tcp::socket& socket, const std::string& authority,
                                        const std::optional<UserInfo>& proxy_user,
                                        std::chrono::milliseconds timeout) {
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nUser-Agent: vantrel\r\n";
  if (proxy_user) {
    request.append("Proxy-Authorization: Basic ")
        .append(Base64(proxy_user->username + ":" + proxy_user->password))
        .append("\r\n");
  }
  request.append("\r\n");

  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(timeout);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  beast::error_code ec = write_error;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  if (!ec) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(
        stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  }
  socket = stream.release_socket();
  if (ec == asio::error::operation_aborted) co_return kCanceled;
  if (ec == beast::error::timeout) co_return "proxy CONNECT to " + authority + ": i/o timeout";
  if (ec) co_return "proxy CONNECT to " + authority + ": " + ec.message();
  const auto& reply = parser.get();
  if (reply.result_int() / 100 != 2) {
    co_return "proxy refused CONNECT to " + authority + ": " +
        std::to_string(reply.result_int()) + " " + std::string(reply.reason());
  }
  // The TLS server speaks only after our ClientHello, so nothing may follow
  // the proxy's reply yet; bytes here would be lost to the TLS stream.
  if (buffer.size() != 0) co_return "proxy CONNECT to " + authority + ": data after the reply";
  co_return std::string();
}

// Sets up `stream` to verify that the certificate names `host` and runs the
// client handshake within `timeout`. Returns the error text, empty on success.
asio::awaitable<std::string> Handshake(TlsStream& stream, const std::string& host,
                                       const std::string& address,
                                       std::chrono::milliseconds timeout) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    // An IP literal is matched against the certificate's IP entries and is
    // never sent as SNI, which carries only DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      co_return "tls: cannot verify the address " + host;
    }
  } else if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
             SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    co_return "tls: cannot verify the host name " + QuoteString(host);
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  // Whichever ends first cancels the other; both have ended when this resumes.
  auto [order, handshake_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          stream.async_handshake(ssl::stream_base::client, asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    if (timer_error) co_return kCanceled;
    co_return "tls handshake with " + address + ": timed out";
  }
  if (!handshake_error) co_return std::string();
  if (handshake_error == asio::error::operation_aborted) co_return kCanceled;
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return "tls: failed to verify certificate for " + host + ": " +
        X509_verify_cert_error_string(verify);
  }
  co_return "tls handshake with " + address + ": " + handshake_error.message();
}

// The outcome of sending one request on one connection.
struct Attempt {
  bool ok = false;
  bool canceled = false;
  // The connection failed before any reply byte arrived: on a pooled
  // connection this means the server had closed it while it sat idle.
  bool nothing_received = false;
  bool reusable = false;  // the connection may go back to the pool
  std::string error;
};

// Sends conn.request on `stream` (conn's plain socket or TLS stream) and
// reads the reply into `parser`.
template <typename Stream>
asio::awaitable<Attempt> SendAndRead(Stream& stream, Connection& conn,
                                     std::optional<ReplyParser>& parser, bool head) {
  Attempt attempt;
  auto [write_error, written] = co_await asio::async_write(
      stream, asio::buffer(conn.request), asio::as_tuple(asio::use_awaitable));
  if (write_error) {
    attempt.canceled = write_error == asio::error::operation_aborted;
    attempt.nothing_received = true;
    attempt.error = attempt.canceled ? kCanceled : "write: " + write_error.message();
    co_return attempt;
  }
  bool any_reply = false;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(kHeaderLimit);
    if (head) parser->skip(true);
    auto [read_error, read] =
        co_await bhttp::async_read(stream, conn.buffer, *parser,
                                   asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      attempt.canceled = read_error == asio::error::operation_aborted;
      attempt.nothing_received = !any_reply && !parser->got_some() && conn.buffer.size() == 0 &&
                                 (read_error == bhttp::error::end_of_stream ||
                                  read_error == asio::error::eof ||
                                  read_error == asio::error::connection_reset ||
                                  read_error == ssl::error::stream_truncated);
      if (attempt.canceled) {
        attempt.error = kCanceled;
      } else if (read_error == bhttp::error::end_of_stream ||
                 (attempt.nothing_received && read_error == ssl::error::stream_truncated)) {
        attempt.error = "server closed the connection before replying";
      } else if (read_error == bhttp::error::partial_message) {
        attempt.error = "unexpected EOF while reading the reply";
      } else {
        attempt.error = "read: " + read_error.message();
      }
      co_return attempt;
    }
    any_reply = true;
    // Interim replies (100 Continue, 103 Early Hints) precede the real one.
    if (parser->status >= 100 && parser->status < 200 && parser->status != 101) continue;
    break;
  }
  attempt.ok = true;
  attempt.reusable = parser->keep_alive() && !parser->need_eof() && parser->status != 101 &&
                     conn.buffer.size() == 0;
  co_return attempt;
}

}  // namespace

// The client's one TLS context, made at its first https connection: loading
// the trusted roots takes tens of milliseconds and a megabyte, which a client
// that only ever speaks plain http should not pay.
struct PrometheusClient::Tls {
  // The context, or null with *error set when OpenSSL cannot make it.
  ssl::context* Get(std::string* error) {
    std::call_once(once, [this] {
      try {
        ssl::context made(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION) != 1) {
          throw boost::system::system_error(asio::error::invalid_argument,
                                            "setting the minimum TLS version");
        }
        made.set_default_verify_paths();
        made.set_verify_mode(ssl::verify_peer);
        context.emplace(std::move(made));
      } catch (const boost::system::system_error& e) {
        failure = std::string("tls: ") + e.what();
      }
    });
    if (!context) *error = failure;
    return context ? &*context : nullptr;
  }

  std::once_flag once;
  std::optional<ssl::context> context;
  std::string failure;
};

struct PrometheusClient::Exchange {
  PrometheusReply reply;
  bool has_location = false;
  std::string location;
};

std::unique_ptr<PrometheusClient> PrometheusClient::Create(std::string_view endpoint,
                                                           std::string* error) {
  return Create(endpoint, Options{}, error);
}

std::unique_ptr<PrometheusClient> PrometheusClient::Create(std::string_view endpoint,
                                                           Options options,
                                                           std::string* error) {
  std::optional<Url> url = ParseUrl(endpoint, error);
  if (!url) return nullptr;
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  url->SetPath(std::move(path));
  if (!options.proxy) options.proxy = ProxySettings::FromEnvironment();
  return std::unique_ptr<PrometheusClient>(
      new PrometheusClient(std::move(*url), std::move(options), std::make_unique<Tls>()));
}

PrometheusClient::PrometheusClient(Url endpoint, Options options, std::unique_ptr<Tls> tls)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      proxy_(*options_.proxy),
      id_(next_client_id.fetch_add(1, std::memory_order_relaxed)),
      tls_(std::move(tls)) {}

PrometheusClient::~PrometheusClient() = default;

Url PrometheusClient::EndpointFor(std::string_view path) const {
  Url url = endpoint_;
  url.SetPath(http::JoinPath(endpoint_.path, path));
  return url;
}

asio::awaitable<PrometheusReply> PrometheusClient::Perform(std::string_view method_in,
                                                           const Url& target) const {
  std::string method(method_in);
  Url redirected;
  const Url* current = &target;
  try {
    for (int requests = 1;; ++requests) {
      Exchange exchange = co_await RoundTrip(method, *current);
      const int status = exchange.reply.status;
      if (!exchange.reply.ok || !IsRedirect(status) || !exchange.has_location ||
          exchange.location.empty()) {
        co_return std::move(exchange.reply);
      }
      std::string parse_error;
      std::optional<Url> location = ParseUrl(exchange.location, &parse_error);
      if (!location) {
        co_return PrometheusReply{false, 0, {},
                                  "failed to parse Location header " +
                                      QuoteString(exchange.location) + ": " + parse_error};
      }
      if (requests >= kMaxRequests) {
        co_return PrometheusReply{false, 0, {}, "stopped after 10 redirects"};
      }
      Url next = current->ResolveReference(*location);
      redirected = std::move(next);
      current = &redirected;
      if (status == 301 || status == 302 || status == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
      }
    }
  } catch (const boost::system::system_error& e) {
    // An operation started after the coroutine was cancelled throws.
    co_return PrometheusReply{
        false, 0, {}, e.code() == asio::error::operation_aborted ? kCanceled : e.what()};
  }
}

asio::awaitable<PrometheusClient::Exchange> PrometheusClient::RoundTrip(std::string_view method,
                                                                        const Url& url) const {
  Exchange exchange;
  auto fail = [&exchange](std::string error) -> Exchange&& {
    exchange.reply.error = std::move(error);
    return std::move(exchange);
  };
  const bool tls = url.scheme == "https";
  if (!tls && url.scheme != "http") {
    co_return fail("unsupported protocol scheme " + QuoteString(url.scheme));
  }
  if (url.host.empty()) co_return fail("http: no Host in request URL");
  if (!ValidMethod(method)) co_return fail("net/http: invalid method " + QuoteString(method));
  if (!PrintableWithoutBlanks(url.host)) {
    co_return fail("http: invalid Host header " + QuoteString(url.host));
  }

  std::string proxy_error;
  const std::optional<Url> proxy = proxy_.ProxyFor(url, &proxy_error);
  if (!proxy_error.empty()) co_return fail(std::move(proxy_error));
  const Url& via = proxy ? *proxy : url;
  const std::string host(via.Hostname());
  std::string port(via.Port());
  if (port.empty()) port = tls && !proxy ? "443" : "80";
  // The pool key. Host names and IPv6 literals hold no blank, so a plain
  // key "host port" never equals a TLS one, which has more fields:
  // "tls host port", or "tls proxyhost proxyport host port" for a tunnel.
  std::string address;
  std::string tls_host;  // the name the certificate must carry
  std::string tls_port;
  if (tls) {
    tls_host = url.Hostname();
    tls_port = url.Port();
    if (tls_port.empty()) tls_port = "443";
    address = "tls ";
  }
  address.append(host);
  address.push_back(' ');
  address.append(port);
  if (tls && proxy) address.append(" ").append(tls_host).append(" ").append(tls_port);

  auto executor = co_await asio::this_coro::executor;
  PoolService& pool =
      asio::use_service<PoolService>(asio::query(executor, asio::execution::context));
  std::unique_ptr<Connection> conn = pool.Take(id_, address, options_.idle_timeout);
  bool pooled = conn != nullptr;
  const bool head = method == "HEAD";

  for (;;) {
    if (!conn) {
      ConnectResult connected = co_await Connect(host, port, options_);
      if (!connected.socket) co_return fail(std::move(connected.error));
      if (!tls) {
        conn = std::make_unique<Connection>(std::move(*connected.socket));
      } else {
        std::string error;
        ssl::context* context = tls_->Get(&error);
        if (!context) co_return fail(std::move(error));
        const std::string authority = JoinHostPort(tls_host, tls_port);
        if (proxy) {
          error = co_await OpenTunnel(*connected.socket, authority, proxy->user,
                                      options_.connect_timeout);
          if (!error.empty()) co_return fail(std::move(error));
        }
        TlsStream stream(std::move(*connected.socket), *context);
        error = co_await Handshake(stream, tls_host, authority, options_.tls_handshake_timeout);
        if (!error.empty()) co_return fail(std::move(error));
        conn = std::make_unique<Connection>(std::move(stream));
      }
    }

    // The whole request goes out in one write.
    std::string& req = conn->request;
    req.clear();
    req.append(method).push_back(' ');
    const std::size_t target_begin = req.size();
    // Only plain requests are sent to the proxy itself; a tunnel carries the
    // origin-form request, and the proxy's credentials stay out of it.
    const bool to_proxy = proxy && !tls;
    if (to_proxy) {
      // Through a proxy the target is in absolute form.
      req.append(url.scheme).append("://").append(url.host);
    }
    url.AppendRequestUri(&req);
    if (!PrintableWithoutBlanks(std::string_view(req).substr(target_begin))) {
      co_return fail("net/http: invalid request target " +
                     QuoteString(std::string_view(req).substr(target_begin)));
    }
    req.append(" HTTP/1.1\r\nHost: ").append(url.host).append("\r\nUser-Agent: vantrel\r\n");
    if (to_proxy && proxy->user) {
      std::string credentials = proxy->user->username;
      credentials.push_back(':');
      credentials.append(proxy->user->password);
      req.append("Proxy-Authorization: Basic ").append(Base64(credentials)).append("\r\n");
    }
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      req.append("Content-Length: 0\r\n");
    }
    req.append("\r\n");

    std::optional<ReplyParser> parser;
    Attempt attempt;
    if (auto* plain = std::get_if<tcp::socket>(&conn->stream)) {
      attempt = co_await SendAndRead(*plain, *conn, parser, head);
    } else {
      attempt = co_await SendAndRead(std::get<TlsStream>(conn->stream), *conn, parser, head);
    }
    if (!attempt.ok) {
      conn->Close();
      conn.reset();
      if (pooled && attempt.nothing_received && !attempt.canceled) {
        // The server closed the idle connection; one more try, fresh.
        pooled = false;
        continue;
      }
      co_return fail(std::move(attempt.error));
    }
    exchange.reply.ok = true;
    exchange.reply.status = parser->status;
    exchange.reply.body = std::move(parser->body);
    exchange.has_location = parser->has_location;
    exchange.location = std::move(parser->location);
    if (attempt.reusable) {
      pool.Put(id_, address, std::move(conn), options_.max_idle_per_host);
    }
    co_return std::move(exchange);
  }
}

}  // namespace vantrel::upstream
