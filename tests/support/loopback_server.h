// LoopbackServer is a scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral
// port, running on a thread of its own. For every request it records what it
// saw and sends the raw bytes its handler returns, then keeps the connection,
// closes it, or stalls until the peer goes away. Given a TLS context it speaks
// https, and closing means dropping the TCP connection without a TLS
// close_notify. Its accessors may be called from any thread; the handler runs
// on the server's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vantrel::test_support {

class LoopbackServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::string sni;     // the TLS server name the client sent, if any

    // The value of the first header named `name` (any case), or "<none>".
    std::string Header(std::string_view name) const;
  };
  enum class After { kKeepOpen, kClose, kStall };
  struct Reply {
    std::string raw;
    After after = After::kKeepOpen;
  };
  using Handler = std::function<Reply(const Seen&)>;

  // Starts listening at once; `tls`, when given, must outlive the server.
  explicit LoopbackServer(Handler handler, boost::asio::ssl::context* tls = nullptr);
  // Stops the server thread; open connections are dropped.
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return connections_; }
  int server_closed() const { return server_closed_; }
  int stalled() const { return stalled_; }
  int peer_closed_while_stalled() const { return peer_closed_while_stalled_; }
  // Every request seen so far, in order of arrival.
  std::vector<Seen> seen() const;

  // Waits until `done` holds, polling; gives up after ten seconds. Returns
  // whether `done` held.
  static bool WaitFor(const std::function<bool()>& done);

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> TlsSession(boost::asio::ip::tcp::socket socket, int connection);
  template <typename Stream>
  boost::asio::awaitable<void> Session(Stream socket, int connection, std::string sni);

  Handler handler_;
  boost::asio::ssl::context* tls_;
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> server_closed_{0};
  std::atomic<int> stalled_{0};
  std::atomic<int> peer_closed_while_stalled_{0};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace vantrel::test_support
