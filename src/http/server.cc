#include "http/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/path.h"
#include "http/status.h"
#include "http/token.h"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long a closing connection keeps reading (and discarding) what the client
// still sends, so that the reply is not destroyed by a reset.
constexpr std::chrono::milliseconds kLingerOnClose{500};

// ---------------------------------------------------------------------------
// Addresses and errors

// The system's reason in the usual lower-case form ("address already in use").
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string Reason(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return Reason(ec.value());
  }
  return ec.message();
}

std::string EndpointText(const tcp::endpoint& endpoint, bool any_host) {
  std::string port = std::to_string(endpoint.port());
  if (any_host) return ":" + port;
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + port;
  }
  return endpoint.address().to_string() + ":" + port;
}

struct ListenTarget {
  tcp::endpoint endpoint;
  bool any_host = false;  // no host given: every interface, IPv6 and IPv4
};

// Splits "host:port" and resolves it; on failure returns the error text.
std::optional<ListenTarget> ResolveListenAddress(std::string_view address,
                                                 std::string* error) {
  std::string text(address.empty() ? std::string_view(":80") : address);
  std::string host, port;
  auto fail = [&](std::string_view why) {
    *error = "listen tcp: address " + text + ": " + std::string(why);
    return std::nullopt;
  };
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    if (text[close + 1] != ':') {
      return fail(text.find(':', close + 1) == std::string::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return fail("too many colons in address");
    }
  }
  if (port.find_first_of("[]") != std::string::npos ||
      host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }

  ListenTarget target;
  unsigned port_number = 0;
  if (port.empty()) {
    port_number = 0;
  } else if (std::all_of(port.begin(), port.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
    auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (ec != std::errc() || port_number > 65535) return fail("invalid port");
  } else {
    struct servent entry;
    struct servent* found = nullptr;
    char buffer[1024];
    getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer,
                    &found);
    if (found == nullptr) {
      *error = "listen tcp: lookup tcp/" + port + ": unknown port";
      return std::nullopt;
    }
    port_number = ntohs(static_cast<uint16_t>(found->s_port));
  }

  if (host.empty()) {
    target.any_host = true;
    target.endpoint = tcp::endpoint(tcp::v6(), port_number);
    return target;
  }
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    target.endpoint = tcp::endpoint(literal, port_number);
    return target;
  }
  // A host name: the first IPv4 address it resolves to, else the first one.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    *error = "listen tcp: lookup " + host + ": " +
             (rc == EAI_NONAME || rc == EAI_NODATA || list == nullptr
                  ? std::string("no such host")
                  : std::string(gai_strerror(rc)));
    if (list) freeaddrinfo(list);
    return std::nullopt;
  }
  const struct addrinfo* chosen = list;
  for (const struct addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      chosen = p;
      break;
    }
  }
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  endpoint.resize(chosen->ai_addrlen);
  endpoint.port(static_cast<unsigned short>(port_number));
  freeaddrinfo(list);
  target.endpoint = endpoint;
  return target;
}

// Opens and binds one socket for `endpoint`; `share_port` lets the other
// I/O threads bind the same port.
bool OpenBound(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
               bool any_host, bool share_port, std::string* failed_op,
               error_code* ec) {
  acceptor.open(endpoint.protocol(), *ec);
  if (*ec) {
    *failed_op = "socket";
    return false;
  }
  if (any_host) acceptor.set_option(asio::ip::v6_only(false), *ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), *ec);
  if (share_port) {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one,
                     sizeof one) != 0) {
      *ec = error_code(errno, boost::system::system_category());
      *failed_op = "setsockopt";
      return false;
    }
  }
  acceptor.bind(endpoint, *ec);
  if (*ec) {
    *failed_op = "bind";
    return false;
  }
  return true;
}

bool IsRetriableAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: retrying at once would spin.
bool NeedsBackoff(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Replies

// "Date" value of the current second, formatted once per second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                            "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = now;
  }
  return std::string_view(text, length);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// Whether the comma-separated `value` holds `token`, letter case ignored.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether a read failed because the request broke the protocol (as opposed
// to the client closing or the network failing).
bool IsMalformed(const error_code& ec) {
  static const boost::system::error_category& http_category =
      bhttp::make_error_code(bhttp::error::end_of_stream).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out.append(digits, end);
  } else {
    out += text;
  }
  out += "\r\n";
}

// Writes the header block of `response` into `out`. Handler headers with
// invalid names are dropped and line breaks in values become blanks, so no
// handler can split the reply; the framing headers are the server's own.
// `*keep_alive` turns false when the handler asked to close.
void SerializeHead(const Response& response, int version, bool* keep_alive,
                   std::string& out) {
  out.clear();
  AppendStatusLine(out, response.status);
  bool has_date = false;
  for (const HeaderField& field : response.headers) {
    if (!IsToken(field.name)) continue;
    if (EqualsIgnoreCase(field.name, "Content-Length") ||
        EqualsIgnoreCase(field.name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(field.name, "Connection")) {
      if (HasToken(field.value, "close")) *keep_alive = false;
      continue;
    }
    if (EqualsIgnoreCase(field.name, "Date")) has_date = true;
    out += field.name;
    out += ": ";
    for (char c : field.value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += CurrentDate();
    out += "\r\n";
  }
  if (BodyAllowed(response.status)) {
    out += "Content-Length: ";
    char digits[24];
    auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, response.body.size());
    out.append(digits, end);
    out += "\r\n";
  }
  if (!*keep_alive && version >= 11) {
    out += "Connection: close\r\n";
  } else if (*keep_alive && version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Splits the request-target into path, query and flags. Returns false when
// the target is not an origin-form path, an absolute URL or "*", or when its
// path does not decode.
bool ParseTarget(std::string_view target, Request& request) {
  if (target.empty()) return false;
  if (target == "*") {
    request.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form, as sent to proxies: scheme "://" authority path.
    std::size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !(i > 0 && other)) return false;
    }
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view()
                                                : rest.substr(path_start);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    request.query_marked = true;
    request.raw_query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  std::optional<std::string> path = UnescapePath(rest);
  if (!path) return false;
  request.path = std::move(*path);
  return true;
}

// ---------------------------------------------------------------------------
// Connections

// What a connection shares with the watcher that notices a departed client.
struct ConnectionState {
  asio::cancellation_signal cancel;  // bound to the connection's coroutine
  int fd = -1;
  std::uint64_t generation = 0;  // one per handler run
  bool handler_running = false;
  bool watch_armed = false;
  bool client_gone = false;
};

// Waits until the socket turns readable while the handler runs. End of
// stream or an error means the client went away: the handler is cancelled.
// Data means a pipelined request; the client is there, so stop watching.
void ArmWatch(const std::shared_ptr<ConnectionState>& state,
              tcp::socket* socket, std::uint64_t generation) {
  if (!state->handler_running || state->generation != generation ||
      state->watch_armed) {
    return;
  }
  state->watch_armed = true;
  socket->async_wait(
      tcp::socket::wait_read,
      [state, socket, generation](const error_code& ec) {
        if (state->generation != generation || !state->handler_running) {
          return;
        }
        state->watch_armed = false;
        if (ec) return;
        char byte;
        ssize_t n = ::recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK ||
                      errno == EINTR)) {
          ArmWatch(state, socket, generation);
          return;
        }
        state->client_gone = true;
        state->cancel.emit(asio::cancellation_type::terminal);
      });
}

}  // namespace

struct Server::Impl {
  struct Worker {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
  };

  Handler handler;
  std::string listen_text;  // the address as shown in accept failures
  std::uint16_t port = 0;
  std::mutex mu;
  std::string failure;  // guarded by mu
  std::atomic<bool> stopping{false};
  // Declared last: destroyed first, while `handler` still exists, because
  // destroying an event loop destroys the coroutines suspended in it.
  std::vector<std::unique_ptr<Worker>> workers;

  ~Impl() { workers.clear(); }

  void Fail(std::string reason) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (failure.empty()) failure = std::move(reason);
    }
    StopAll();
  }

  void StopAll() {
    stopping = true;
    for (auto& worker : workers) worker->io.stop();
  }

  asio::awaitable<void> AcceptLoop(Worker* worker);
  asio::awaitable<void> ServeConnection(
      tcp::socket socket, std::shared_ptr<ConnectionState> state);
};

namespace {

asio::awaitable<void> DrainInput(tcp::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                   kUseTuple);
    if (ec) co_return;
  }
}

// Ends the sending side, then reads and drops what the client still sends
// until it closes or kLingerOnClose passes: closing a socket with unread
// input resets the connection, which can destroy the reply before the client
// has read it.
asio::awaitable<void> CloseAfterLinger(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(socket.get_executor(), kLingerOnClose);
  co_await (DrainInput(socket) || linger.async_wait(kUseTuple));
}

// Sends a short text reply and closes the connection after a short linger that
// swallows what the client still sends.
asio::awaitable<void> ReplyAndClose(tcp::socket& socket, int status,
                                    std::string_view body) {
  std::string reply;
  AppendStatusLine(reply, status);
  reply += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  reply += "Date: ";
  reply += CurrentDate();
  reply += "\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\n\r\n";
  reply += body;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply),
                                            kUseTuple);
  if (ec) co_return;
  co_await CloseAfterLinger(socket);
}

}  // namespace

asio::awaitable<void> Server::Impl::AcceptLoop(Worker* worker) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await worker->acceptor.async_accept(kUseTuple);
    if (stopping) co_return;
    if (ec) {
      if (!IsRetriableAcceptError(ec)) {
        Fail("accept tcp " + listen_text + ": accept4: " + Reason(ec));
        co_return;
      }
      if (NeedsBackoff(ec)) {
        backoff = backoff.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(worker->io, backoff);
        co_await timer.async_wait(kUseTuple);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto state = std::make_shared<ConnectionState>();
    state->fd = socket.native_handle();
    asio::co_spawn(
        worker->io, ServeConnection(std::move(socket), state),
        asio::bind_cancellation_slot(state->cancel.slot(),
                                     [state](std::exception_ptr) {}));
  }
}

asio::awaitable<void> Server::Impl::ServeConnection(
    tcp::socket socket, std::shared_ptr<ConnectionState> state) {
  beast::flat_buffer buffer;
  Request request;
  Response response;
  std::string head;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the body loop below enforces the limit

    auto [read_ec, header_bytes] =
        co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
    if (read_ec) {
      if (read_ec == bhttp::error::header_limit) {
        co_await ReplyAndClose(socket, 431,
                               "431 Request Header Fields Too Large");
      } else if (IsMalformed(read_ec)) {
        co_await ReplyAndClose(socket, 400, "400 Bad Request");
      }
      co_return;  // end of stream or a network failure: just close
    }

    auto& message = parser.get();
    const int version = message.version();
    if (version / 10 != 1) {
      co_await ReplyAndClose(socket, 505, "unsupported protocol version");
      co_return;
    }
    request.Reset();
    request.method.assign(message.method_string());
    request.target.assign(message.target());
    for (const auto& field : message) {
      request.headers.push_back(
          {std::string(field.name_string()), std::string(field.value())});
    }
    const std::size_t hosts = message.count(bhttp::field::host);
    if (version >= 11 && hosts == 0) {
      co_await ReplyAndClose(socket, 400,
                             "400 Bad Request: missing required Host header");
      co_return;
    }
    if (hosts > 1) {
      co_await ReplyAndClose(socket, 400,
                             "400 Bad Request: too many Host headers");
      co_return;
    }
    // A transfer coding other than chunked leaves the body's end unknown.
    if (!parser.chunked() &&
        message.find(bhttp::field::transfer_encoding) != message.end()) {
      co_await ReplyAndClose(socket, 501, "Unsupported transfer encoding");
      co_return;
    }
    if (!ParseTarget(request.target, request)) {
      co_await ReplyAndClose(socket, 400, "400 Bad Request");
      co_return;
    }
    bool keep_alive = message.keep_alive();

    // Expectations: only "100-continue" is known; it is answered just before
    // the body is read, and only when there is a body to read.
    bool send_continue = false;
    if (auto expect = message.find(bhttp::field::expect);
        expect != message.end()) {
      if (HasToken(expect->value(), "100-continue")) {
        send_continue = version >= 11 && !parser.is_done();
      } else {
        co_await ReplyAndClose(socket, 417, "");
        co_return;
      }
    }

    // The body, up to kMaxFormBody + 1 bytes; beyond that it stays unread and
    // the connection closes after the reply.
    bool body_unread = false;
    if (!parser.is_done()) {
      if (send_continue) {
        static constexpr std::string_view kContinue =
            "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(kContinue.data(), kContinue.size()),
            kUseTuple);
        if (ec) co_return;
      }
      constexpr std::size_t kLimit = kMaxFormBody + 1;
      std::string& body = request.body;
      std::size_t used = 0;
      auto length = parser.content_length();
      body.resize(length ? std::min<std::uint64_t>(*length, kLimit)
                         : std::min<std::size_t>(4096, kLimit));
      while (!parser.is_done()) {
        if (used == body.size()) {
          if (used == kLimit) {
            body_unread = true;
            break;
          }
          body.resize(std::min(kLimit, std::max<std::size_t>(used * 2, 4096)));
        }
        parser.get().body().data = body.data() + used;
        parser.get().body().size = body.size() - used;
        auto [ec, n] =
            co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
        used = body.size() - parser.get().body().size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          if (IsMalformed(ec)) {
            co_await ReplyAndClose(socket, 400, "400 Bad Request");
          }
          co_return;
        }
      }
      body.resize(used);
      request.body_too_large = used > kMaxFormBody;
    }
    if (body_unread) keep_alive = false;

    response.status = 200;
    response.headers.clear();
    response.body.clear();

    if (request.path == "*" && request.method == "OPTIONS") {
      // Server-wide OPTIONS: nothing to route.
    } else {
      // Watch the client only when no further request is already buffered:
      // a client that pipelined requests and then half-closed still wants
      // its replies. The watch is armed from a posted step, so a handler
      // that finishes without suspending costs no socket operation.
      const std::uint64_t generation = ++state->generation;
      state->handler_running = true;
      state->client_gone = false;
      if (buffer.size() == 0) {
        asio::post(socket.get_executor(),
                   [state, socket_ptr = &socket, generation] {
                     ArmWatch(state, socket_ptr, generation);
                   });
      }
      std::exception_ptr failure;
      try {
        co_await handler(request, response);
      } catch (...) {
        failure = std::current_exception();
      }
      state->handler_running = false;
      if (state->watch_armed) {
        state->watch_armed = false;
        error_code ignored;
        socket.cancel(ignored);
      }
      if (state->client_gone) co_return;  // nobody to answer
      if (failure) {
        response.status = 500;
        response.headers.clear();
        response.body.clear();
      }
      if (response.status < 100 || response.status > 999) {
        response.status = 500;
        response.headers.clear();
        response.body.clear();
      }
    }

    SerializeHead(response, version, &keep_alive, head);
    const bool send_body =
        request.method != "HEAD" && BodyAllowed(response.status);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head),
        send_body ? asio::buffer(response.body) : asio::const_buffer()};
    auto [write_ec, written] =
        co_await asio::async_write(socket, buffers, kUseTuple);
    if (write_ec) co_return;

    if (!keep_alive) {
      if (body_unread || buffer.size() > 0) {
        co_await CloseAfterLinger(socket);
      } else {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    // Release large buffers instead of keeping them for the connection's
    // lifetime: idle connections should cost little memory.
    if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
    if (request.body.capacity() > 64 * 1024) std::string().swap(request.body);
    if (response.body.capacity() > 64 * 1024) {
      std::string().swap(response.body);
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::Listen(std::string_view address,
                                       Handler handler, int threads,
                                       std::string* error) {
  std::optional<ListenTarget> target = ResolveListenAddress(address, error);
  if (!target) return nullptr;
  if (threads <= 0) {
    threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  tcp::endpoint endpoint = target->endpoint;
  bool any_host = target->any_host;
  std::string failed_op;
  error_code ec;

  // First bind without sharing the port: it fails when anyone else holds the
  // port, even a process that shares it too, so that two servers never
  // silently split the connections of one address. It also settles port 0.
  {
    asio::io_context probe_io;
    tcp::acceptor probe(probe_io);
    if (!OpenBound(probe, endpoint, any_host, false, &failed_op, &ec)) {
      if (any_host && failed_op == "socket") {
        // No IPv6 on this host: every IPv4 interface instead.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        any_host = true;
        probe.close(ec);
        ec.clear();
        if (!OpenBound(probe, endpoint, false, false, &failed_op, &ec)) {
          *error = "listen tcp " + EndpointText(endpoint, true) + ": " +
                   failed_op + ": " + Reason(ec);
          return nullptr;
        }
      } else {
        *error = "listen tcp " + EndpointText(endpoint, any_host) + ": " +
                 failed_op + ": " + Reason(ec);
        return nullptr;
      }
    }
    endpoint.port(probe.local_endpoint(ec).port());
  }

  impl->port = endpoint.port();
  impl->listen_text = EndpointText(endpoint, any_host);
  const bool dual_stack = any_host && endpoint.protocol() == tcp::v6();
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Impl::Worker>();
    if (!OpenBound(worker->acceptor, endpoint, dual_stack, true, &failed_op,
                   &ec)) {
      *error = "listen tcp " + impl->listen_text + ": " + failed_op + ": " +
               Reason(ec);
      return nullptr;
    }
    worker->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = "listen tcp " + impl->listen_text + ": listen: " + Reason(ec);
      return nullptr;
    }
    impl->workers.push_back(std::move(worker));
  }
  for (auto& worker : impl->workers) {
    asio::co_spawn(worker->io, impl->AcceptLoop(worker.get()),
                   asio::detached);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::Run() {
  auto run = [](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A failure escaping a completion handler ends only that handler;
        // the loop goes on serving the other connections.
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->workers.size(); ++i) {
    threads.emplace_back([&run, &io = impl_->workers[i]->io] { run(io); });
  }
  run(impl_->workers[0]->io);
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failure;
}

void Server::Stop() { impl_->StopAll(); }

}  // namespace vantrel::http
