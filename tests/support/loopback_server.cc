/*
 * Accepts connections on one io_context driven by one thread and spawns a coroutine per
 * connection. TLS connections first complete a handshake and capture the client's server name,
 * then share the same session loop as plain ones. Each session reads requests one after another,
 * records them under mu_, asks the handler for raw reply bytes, writes them unchanged, and then
 * keeps reading, closes, or waits for the peer to leave. Counters are atomics, so tests on other
 * threads can poll them with WaitFor while sessions run.
 */
#include "tests/support/loopback_server.h"

#include <chrono>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantrel::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string LoopbackServer::Seen::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  // A sentinel rather than an empty string, so a header sent with an empty value can be told apart
  // from one never sent.
  return "<none>";
}

LoopbackServer::LoopbackServer(Handler handler, ssl::context* tls)
    : handler_(std::move(handler)),
      tls_(tls),
      acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // The accept loop is queued before the thread starts running ctx_, so it is the first thing the
  // thread picks up.
  asio::co_spawn(ctx_, Accept(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() abandons suspended coroutines without resuming them, which is how open connections get
  // dropped.
  ctx_.stop();
  thread_.join();
}

std::vector<LoopbackServer::Seen> LoopbackServer::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

bool LoopbackServer::WaitFor(const std::function<bool()>& done) {
  // 2000 polls with 5 ms sleeps is about ten seconds; the final check lets a condition that became
  // true during the last sleep still count.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

asio::awaitable<void> LoopbackServer::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Any accept error ends the loop for good; no later connection is taken.
    if (ec) co_return;
    if (tls_) {
      // The pre-increment numbers connections 1, 2, 3, ... in accept order, matching
      // Seen::connection.
      asio::co_spawn(ctx_, TlsSession(std::move(socket), ++connections_), asio::detached);
    } else {
      asio::co_spawn(ctx_, Session(std::move(socket), ++connections_, ""), asio::detached);
    }
  }
}

asio::awaitable<void> LoopbackServer::TlsSession(tcp::socket socket, int connection) {
  ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  // A failed handshake drops the connection without recording anything.
  if (ec) co_return;
  // Null when the client sent no server name, which is recorded as an empty string.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await Session(std::move(stream), connection, sni ? sni : "");
}

template <typename Stream>
asio::awaitable<void> LoopbackServer::Session(Stream socket, int connection, std::string sni) {
  // The buffer outlives each request so bytes read past one request stay available for the next
  // one on the connection.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, req,
                                              asio::as_tuple(asio::use_awaitable));
    // End of stream or a parse error ends the session silently.
    if (ec) co_return;
    Seen seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    seen.body = req.body();
    seen.connection = connection;
    seen.sni = sni;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so seen() already holds the request while the handler
      // decides the reply.
      seen_.push_back(seen);
    }
    Reply reply = handler_(seen);
    // A write error is ignored; the After action below still applies.
    co_await asio::async_write(socket, asio::buffer(reply.raw),
                               asio::as_tuple(asio::use_awaitable));
    if (reply.after == After::kClose) {
      boost::system::error_code ignored;
      // Acts on the TCP socket beneath any TLS layer, so a TLS peer sees the connection drop
      // without close_notify.
      beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(socket).close(ignored);
      ++server_closed_;
      co_return;
    }
    if (reply.after == After::kStall) {
      ++stalled_;
      char byte;
      // The single byte is read only to learn when the peer acts; any completion, data or error,
      // is counted as the peer closing.
      co_await socket.async_read_some(asio::buffer(&byte, 1),
                                      asio::as_tuple(asio::use_awaitable));
      ++peer_closed_while_stalled_;
      co_return;
    }
  }
}

}  // namespace vantrel::test_support
