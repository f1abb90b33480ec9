// Integration tests of the server over real loopback sockets.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/router.h"

namespace vantrel::http {
namespace {

// A blocking loopback client. Every read has a generous receive timeout so a
// broken server fails the test instead of hanging it.
class Client {
 public:
  // A failed connect is only recorded in connected_, so callers check connected() or see their
  // reads fail.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The 20-second timeouts make a stuck recv or send return -1, which ends the read or send
    // instead of blocking the test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }

  bool connected() const { return connected_; }

  // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns writing to a closed
  // peer into an error return rather than SIGPIPE. Any error stops sending silently.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // After a half-close the server reads end of stream, while this side can still receive replies.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Resets fd_ so that a second Close, such as the destructor's after an explicit one, does
  // nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `text` has arrived; returns what arrived up to and
  // including it (empty on close or timeout).
  std::string ReadUntil(std::string_view text) {
    for (;;) {
      // Buffered bytes are searched first, so replies that arrived together with an earlier read
      // are used before receiving more.
      std::size_t at = pending_.find(text);
      if (at != std::string::npos) {
        // Whatever follows the match stays in pending_ for the next read.
        std::string out = pending_.substr(0, at + text.size());
        pending_.erase(0, at + text.size());
        return out;
      }
      if (!Fill()) return {};
    }
  }

  struct Reply {
    int status = 0;
    std::string head;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  // Reads one reply; a reply to HEAD has no body whatever its length says.
  std::optional<Reply> Read(bool head_request = false) {
    std::string head = ReadUntil("\r\n\r\n");
    if (head.empty()) return std::nullopt;
    Reply reply;
    reply.head = head;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // The status line reads "HTTP/1.1 NNN reason", so the three digits start at offset 9.
    reply.status = std::atoi(line.substr(9, 3).c_str());
    // getline drops the "\n" but keeps the "\r", so the blank line ending the head reads as "\r".
    while (std::getline(lines, line) && line != "\r") {
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      // Skips the colon and exactly one space after it, then strips the trailing "\r".
      std::string value = line.substr(colon + 2);
      if (!value.empty() && value.back() == '\r') value.pop_back();
      // A repeated header keeps only its last value.
      reply.headers[name] = value;
    }
    std::size_t length = 0;
    if (auto it = reply.headers.find("content-length");
        it != reply.headers.end()) {
      length = std::stoul(it->second);
    }
    // A HEAD reply's Content-Length describes a body that is not sent, and reading that many bytes
    // would swallow the next reply.
    if (head_request) length = 0;
    // Part or all of the body may already sit in pending_ from the head read, so only the missing
    // bytes are received.
    while (pending_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // True when the server closed the connection (end of stream or reset)
  // with nothing more to read.
  bool ServerClosed() {
    // Unread buffered bytes mean the server sent more, so the connection does not count as closed.
    if (!pending_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    // This is a blocking one-byte recv. 0 means an orderly close and ECONNRESET a reset. A
    // received byte or a timeout returns false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Appends at most one recv of up to 64 KiB. It returns false on close, error or timeout, and
  // callers give up on false.
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// What the slow handler observed; shared with the test thread.
struct SlowHandlerLog {
  // Every flag is written under mu and followed by a notify on cv. The handler runs on a server
  // thread while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  bool finished = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // All routes are registered before Listen and before Run starts on the runner thread.
  void SetUp() override {
    router_.Add("GET", "/echo", Echo);
    router_.Add("POST", "/echo", Echo);
    router_.Add("PUT", "/echo", Echo);
    // started is signalled before the wait so the test knows the request reached the handler. The
    // one-hour timer can only end early through cancellation.
    router_.Add("GET", "/slow", [this](Request&, Response& response)
                                    -> HandlerResult {
      {
        std::lock_guard<std::mutex> lock(slow_.mu);
        slow_.started = true;
      }
      slow_.cv.notify_all();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::hours(1));
      bool cancelled = false;
      try {
        co_await timer.async_wait(boost::asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // An error other than operation_aborted leaves cancelled false.
        cancelled = e.code() == boost::asio::error::operation_aborted;
      }
      {
        std::lock_guard<std::mutex> lock(slow_.mu);
        slow_.cancelled = cancelled;
        slow_.finished = true;
      }
      slow_.cv.notify_all();
      response.body = "done";
    });
    // The 50 ms wait lets further requests on the same connection arrive while this one is still
    // pending.
    router_.Add("GET", "/nap", [](Request&, Response& response)
                                   -> HandlerResult {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(50));
      co_await timer.async_wait(boost::asio::use_awaitable);
      response.body = "rested";
    });
    // The co_return makes the lambda a coroutine, so the throw happens inside it. The tests expect
    // a 500 with an empty body, so the "partial" body is dropped.
    router_.Add("GET", "/throw", [](Request&, Response& response)
                                     -> HandlerResult {
      response.body = "partial";
      throw std::runtime_error("handler failure");
      co_return;
    });
    // The body is the ID of the thread that ran the handler, which lets a test count distinct
    // server threads.
    router_.Add("GET", "/thread", [](Request&, Response& response)
                                      -> HandlerResult {
      std::ostringstream id;
      id << std::this_thread::get_id();
      response.body = id.str();
      co_return;
    });
    std::string error;
    // Port 0 lets the OS pick a free port, read back through port(). The 2 matches the two
    // distinct handler threads that ConnectionsAreSpreadOverTheIoThreads expects.
    server_ = Server::Listen(
        "127.0.0.1:0",
        [this](Request& request, Response& response) {
          return router_.Serve(request, response);
        },
        2, &error);
    ASSERT_NE(server_, nullptr) << error;
    // Run blocks until Stop, so it runs on its own thread, and its error text is kept for
    // TearDown.
    runner_ = std::thread([this] { run_result_ = server_->Run(); });
  }

  void TearDown() override {
    // Stop comes first, otherwise join would wait on a Run that never returns. An empty result
    // means Run ended without error.
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
    EXPECT_EQ(run_result_, "");
  }

  // Answers with what the server made of the request.
  static HandlerResult Echo(Request& request, Response& response) {
    // The fields are joined by "|": method, path, raw query, form value of q, body size and the
    // too-large flag. The body itself is appended only under 100 bytes, so huge bodies are not
    // echoed back.
    response.SetHeader("Content-Type", "text/plain");
    response.body = request.method + "|" + request.path + "|" +
                    request.raw_query + "|q=" + request.FormValue("q") +
                    "|size=" + std::to_string(request.body.size()) +
                    "|too_large=" + (request.body_too_large ? "1" : "0");
    if (request.body.size() < 100) response.body += "|body=" + request.body;
    co_return;
  }

  uint16_t port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  std::string run_result_;
  SlowHandlerLog slow_;
};

// Three requests share one socket. A 29-character Date matches the fixed-width IMF-fixdate form.
// No Connection header appears while the connection stays open.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    client.Send("GET /echo?q=" + std::to_string(i) +
                " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET|/echo|q=" + std::to_string(i) + "|q=" +
                               std::to_string(i) + "|size=0|too_large=0|body=");
    EXPECT_EQ(reply->headers["content-type"], "text/plain");
    EXPECT_EQ(reply->headers["content-length"],
              std::to_string(reply->body.size()));
    EXPECT_EQ(reply->headers["date"].size(), 29u) << reply->headers["date"];
    EXPECT_EQ(reply->headers.count("connection"), 0u);
  }
  // "Connection: close" is honoured and announced.
  client.Send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers["connection"], "close");
  // Once the server has announced close, it must end the stream after the reply.
  EXPECT_TRUE(client.ServerClosed());
}

// HTTP/1.0 closes by default. An explicit keep-alive is echoed and honoured once, and the next
// request without it is answered and then the socket is closed.
TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  Client keep(port());
  keep.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto reply = keep.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers["connection"], "keep-alive");
  keep.Send("GET /echo?q=2 HTTP/1.0\r\n\r\n");
  reply = keep.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(keep.ServerClosed());
}

// All four requests go out in one write, and the 3-byte body runs straight into the next request
// line. Replies must keep request order even though /nap finishes later than an immediate reply
// would.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  client.Send(
      "GET /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nq=2"
      "GET /nap HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo?q=4 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The POST has no query string, so its q comes from the body.
  const std::string want[] = {
      "GET|/echo|q=1|q=1|size=0|too_large=0|body=",
      "POST|/echo||q=2|size=3|too_large=0|body=q=2",
      "rested",
      "GET|/echo|q=4|q=4|size=0|too_large=0|body=",
  };
  for (const std::string& body : want) {
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }
}

TEST_F(ServerTest, RequestArrivingWhileHandlerWaitsDoesNotCancelIt) {
  Client client(port());
  client.Send("GET /nap HTTP/1.1\r\nHost: x\r\n\r\n");
  // The 10 ms pause lets /nap start waiting before the second request arrives. Reading that
  // request must not cancel the waiting handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client.Send("GET /echo?q=after HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "rested");
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET|/echo|q=after|q=after|size=0|too_large=0|body=");
}

// The chunk sizes are hex (2 and 5). The ";ext=1" extension is ignored and the trailer after the
// zero chunk is consumed. That gives the 7-byte body "q=chunk", whose q wins over the URL's.
TEST_F(ServerTest, ChunkedBodyIsDecoded) {
  Client client(port());
  client.Send(
      "POST /echo?q=url HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "2\r\nq=\r\n5;ext=1\r\nchunk\r\n0\r\nTrailer: t\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body,
            "POST|/echo|q=url|q=chunk|size=7|too_large=0|body=q=chunk");
  // The connection stays usable.
  client.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.Read());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client client(port());
  client.Send(
      "PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5\r\n\r\n");
  // The interim 100 reply must arrive while only the head has been sent, before the client sends
  // its body.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("q=abc");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "PUT|/echo||q=abc|size=5|too_large=0|body=q=abc");
}

// /echo has no HEAD route, so the router's 405 applies. The Content-Length of 19 is the size of
// "Method Not Allowed\n", which is not sent.
TEST_F(ServerTest, HeadRepliesWithoutBody) {
  Client client(port());
  client.Send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.Read(/*head_request=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
  EXPECT_EQ(reply->headers["allow"], "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(reply->headers["content-length"], "19");
  // Had a body been sent, it would now be read as the next reply's start.
  client.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, RouterAnswersGoOutAsWritten) {
  Client client(port());
  // Upper case and a trailing slash redirect to the registered path with the query kept.
  client.Send("GET /ECHO/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 301);
  EXPECT_NE(reply->head.find("HTTP/1.1 301 Moved Permanently\r\n"),
            std::string::npos);
  EXPECT_EQ(reply->headers["location"], "/echo?a=1");
  client.Send("OPTIONS /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["allow"], "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(reply->headers["content-length"], "0");
  // The router tests expect a 404 for "*", so this 200 comes from the server rather than the
  // router.
  client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  client.Send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "404 page not found\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  // The cases are, in order: a bad request line, a header without a colon, a bad percent escape, a
  // target without a leading slash, a missing Host, two Host headers, conflicting Content-Length
  // values and a non-hex chunk size.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET echo HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /echo HTTP/1.1\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
      "Content-Length: 2\r\n\r\nxx",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "zz\r\n",
  };
  for (const std::string& request : cases) {
    // Each case needs a fresh connection, because the 400 closes it.
    Client client(port());
    client.Send(request);
    auto reply = client.Read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_EQ(reply->headers["connection"], "close") << request;
    EXPECT_TRUE(client.ServerClosed()) << request;
  }
}

// Requests the server cannot serve: answered with their status, then the
// connection is closed (what follows on it cannot be trusted).
TEST_F(ServerTest, RefusedRequestsGetTheirStatusAndClose) {
  // The cases are 417 for an Expect other than 100-continue, 501 for an unknown transfer coding
  // (the GET behind it must not be served) and 431 for one header of kMaxHeaderBytes bytes.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n"
       "Content-Length: 1\r\n\r\nx",
       417},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       501},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " +
           std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.Send(c.request);
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.status;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.ServerClosed()) << c.status;
  }
}

TEST_F(ServerTest, LongHeaderWithinLimitIsAccepted) {
  Client client(port());
  // A request line over 200 KiB must still be within the header limit.
  const std::string query = "q=" + std::string(200 * 1024, 'x');
  client.Send("GET /echo?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, OversizedBodyIsCutAndTheConnectionClosedAfterTheReply) {
  Client client(port());
  // The handler sees kMaxFormBody + 1 bytes, one more than the limit, with body_too_large set, so
  // q comes from the URL. The unread rest of the body makes the connection unusable, so it closes
  // after the reply.
  const std::size_t size = kMaxFormBody + 100;
  client.Send(
      "POST /echo?q=url HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(size) + "\r\n\r\n");
  // The 7 bytes of "q=body&" plus size - 7 filler bytes make a body of exactly size bytes.
  client.Send("q=body&" + std::string(size - 7, 'a'));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST|/echo|q=url|q=url|size=" +
                             std::to_string(kMaxFormBody + 1) +
                             "|too_large=1");
  EXPECT_EQ(reply->headers["connection"], "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(ServerTest, BodyOfExactlyTheLimitIsRead) {
  Client client(port());
  // "q=ok&" is 5 bytes, so the body is exactly kMaxFormBody bytes. That is not too large, and the
  // connection stays open.
  std::string body = "q=ok&" + std::string(kMaxFormBody - 5, 'a');
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST|/echo||q=ok|size=" +
                             std::to_string(kMaxFormBody) + "|too_large=0");
  EXPECT_EQ(reply->headers.count("connection"), 0u);
}

TEST_F(ServerTest, ClientGoneCancelsTheHandlerAndNothingIsSent) {
  {
    Client client(port());
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // wait_for releases the lock while waiting, so the handler can set started.
    std::unique_lock<std::mutex> lock(slow_.mu);
    ASSERT_TRUE(slow_.cv.wait_for(lock, std::chrono::seconds(20),
                                  [this] { return slow_.started; }));
  }  // the client closes its socket here
  std::unique_lock<std::mutex> lock(slow_.mu);
  // Closing the socket while /slow waits must cancel the handler, which then records
  // operation_aborted through slow_.
  ASSERT_TRUE(slow_.cv.wait_for(lock, std::chrono::seconds(20),
                                [this] { return slow_.finished; }));
  EXPECT_TRUE(slow_.cancelled);
}

TEST_F(ServerTest, HalfClosedClientWithPipelinedRequestsStillGetsReplies) {
  Client client(port());
  client.Send(
      "GET /nap HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo?q=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  // After SHUT_WR the server reads end of input but must still answer both buffered requests
  // before closing.
  client.ShutdownWrite();
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "rested");
  ASSERT_TRUE(client.Read());
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(ServerTest, HandlerFailureAnswers500AndKeepsServing) {
  Client client(port());
  // The handler throws after setting a body. The reply must be a 500 with an empty body, and the
  // connection must keep serving.
  client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  client.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, ConnectionsAreSpreadOverTheIoThreads) {
  std::set<std::string> threads;
  std::vector<std::unique_ptr<Client>> clients;
  // All 32 connections are opened before any reply is read, so they overlap. The set collects
  // handler thread IDs, and two distinct IDs show that both server threads took connections.
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& client : clients) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    threads.insert(reply->body);
  }
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ServerListenTest, Failures) {
  auto noop = [](Request&, Response&) -> HandlerResult { co_return; };
  std::string error;
  // This first server holds a port, so the "taken" case fails in bind.
  auto first = Server::Listen("127.0.0.1:0", noop, 1, &error);
  ASSERT_NE(first, nullptr) << error;
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());

  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:nosuchservice",
       "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    error.clear();
    // Each failure returns nullptr and writes the message through the error pointer, which is
    // cleared before each case.
    EXPECT_EQ(Server::Listen(c.address, noop, 2, &error), nullptr)
        << c.address;
    EXPECT_EQ(error, c.want);
  }
}

TEST(ServerListenTest, AddressFormsAndStop) {
  auto noop = [](Request&, Response&) -> HandlerResult { co_return; };
  // ":0" has an empty host and "localhost" has to be resolved. Calling Stop before Run makes Run
  // return at once with an empty result.
  for (const char* address : {":0", "127.0.0.1:0", "localhost:0"}) {
    std::string error;
    auto server = Server::Listen(address, noop, 1, &error);
    ASSERT_NE(server, nullptr) << address << ": " << error;
    EXPECT_NE(server->port(), 0) << address;
    server->Stop();
    EXPECT_EQ(server->Run(), "");
  }
  std::string error;
  auto v6 = Server::Listen("[::1]:0", noop, 1, &error);
  // The test is skipped rather than failed on machines without an IPv6 loopback.
  if (v6 == nullptr) GTEST_SKIP() << "no IPv6 loopback: " << error;
  EXPECT_NE(v6->port(), 0);
}

}  // namespace
}  // namespace vantrel::http
