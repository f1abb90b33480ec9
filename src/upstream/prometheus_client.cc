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
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/path.h"

namespace vantrel::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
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
struct Connection {
  // Reads take up to the buffer's free capacity, so a roomy buffer means few
  // receive calls per reply (a fresh flat_buffer would read 512 bytes at a time).
  static constexpr std::size_t kReadBufferSize = 64 << 10;

  explicit Connection(tcp::socket s) : socket(std::move(s)) { buffer.reserve(kReadBufferSize); }
  tcp::socket socket;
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

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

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
  std::unique_ptr<Connection> conn;
  std::string error;
};

// Opens a connection to host:port within `timeout`. Names are resolved by
// Asio's resolver, which runs getaddrinfo off the I/O thread.
asio::awaitable<ConnectResult> Connect(const std::string& host, const std::string& port,
                                       const PrometheusClient::Options& options) {
  ConnectResult result;
  const std::string address = host.find(':') != std::string::npos
                                  ? "[" + host + "]:" + port
                                  : host + ":" + port;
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
  result.conn = std::make_unique<Connection>(stream.release_socket());
  SetSocketOptions(result.conn->socket, options.tcp_keepalive);
  co_return result;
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

// Sends conn.request and reads the reply into `parser`.
asio::awaitable<Attempt> SendAndRead(Connection& conn, std::optional<ReplyParser>& parser,
                                     bool head) {
  Attempt attempt;
  auto [write_error, written] = co_await asio::async_write(
      conn.socket, asio::buffer(conn.request), asio::as_tuple(asio::use_awaitable));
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
        co_await bhttp::async_read(conn.socket, conn.buffer, *parser,
                                   asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      attempt.canceled = read_error == asio::error::operation_aborted;
      attempt.nothing_received = !any_reply && !parser->got_some() && conn.buffer.size() == 0 &&
                                 (read_error == bhttp::error::end_of_stream ||
                                  read_error == asio::error::eof ||
                                  read_error == asio::error::connection_reset);
      if (attempt.canceled) {
        attempt.error = kCanceled;
      } else if (read_error == bhttp::error::end_of_stream) {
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
  return std::unique_ptr<PrometheusClient>(new PrometheusClient(std::move(*url), std::move(options)));
}

PrometheusClient::PrometheusClient(Url endpoint, Options options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      proxy_(*options_.proxy),
      id_(next_client_id.fetch_add(1, std::memory_order_relaxed)) {}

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
  if (url.scheme != "http") co_return fail("unsupported protocol scheme " + QuoteString(url.scheme));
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
  if (port.empty()) port = "80";
  std::string address = host;
  address.push_back(' ');  // host names and IPv6 literals hold no blank
  address.append(port);

  auto executor = co_await asio::this_coro::executor;
  PoolService& pool =
      asio::use_service<PoolService>(asio::query(executor, asio::execution::context));
  std::unique_ptr<Connection> conn = pool.Take(id_, address, options_.idle_timeout);
  bool pooled = conn != nullptr;
  const bool head = method == "HEAD";

  for (;;) {
    if (!conn) {
      ConnectResult connected = co_await Connect(host, port, options_);
      if (!connected.conn) co_return fail(std::move(connected.error));
      conn = std::move(connected.conn);
    }

    // The whole request goes out in one write.
    std::string& req = conn->request;
    req.clear();
    req.append(method).push_back(' ');
    const std::size_t target_begin = req.size();
    if (proxy) {
      // Through a proxy the target is in absolute form.
      req.append(url.scheme).append("://").append(url.host);
    }
    url.AppendRequestUri(&req);
    if (!PrintableWithoutBlanks(std::string_view(req).substr(target_begin))) {
      co_return fail("net/http: invalid request target " +
                     QuoteString(std::string_view(req).substr(target_begin)));
    }
    req.append(" HTTP/1.1\r\nHost: ").append(url.host).append("\r\nUser-Agent: vantrel\r\n");
    if (proxy && proxy->user) {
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
    Attempt attempt = co_await SendAndRead(*conn, parser, head);
    if (!attempt.ok) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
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
