// Server: a plain-HTTP/1.x server that hands every request to one Handler.
//
// Each I/O thread runs an event loop of its own with its own listening socket
// on the shared port (SO_REUSEPORT), so a connection, its coroutine and
// everything its handler awaits stay on one thread and need no strands. An
// idle or slow connection costs memory, not a thread. No time limits are set
// on reading requests, writing replies or idle connections.
//
// While a handler runs, the server watches the client's socket; when the
// client closes the connection, the handler's pending operations are
// cancelled (terminal cancellation, operation_aborted) and no reply is sent.
//
// Thread safety: Listen and Run are called on the start-up thread; Stop and
// port may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vantrel::http {

// The largest request line plus header block accepted; a larger one is
// answered with 431.
inline constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;

class Server {
 public:
  // Opens the listeners on `address`, "host:port": an empty host (":8080")
  // means every interface, IPv6 hosts go in brackets ("[::1]:8080"), and an
  // empty address means port 80 on every interface. Port 0 picks a free port.
  // `threads` I/O threads serve the connections; 0 or less means one per
  // processor. On failure returns nullptr and sets *error to the listen
  // operation and the system's reason, e.g.
  // "listen tcp 0.0.0.0:80: bind: address already in use".
  static std::unique_ptr<Server> Listen(std::string_view address,
                                        Handler handler, int threads,
                                        std::string* error);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  std::uint16_t port() const;

  // Serves on the calling thread plus threads-1 others. Returns only when
  // accepting connections fails for good (the reason, e.g. "accept tcp
  // 0.0.0.0:3101: accept4: invalid argument") or after Stop (empty text).
  std::string Run();

  // Makes Run return soon; connections in progress are dropped. Safe to call
  // more than once and before Run.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
