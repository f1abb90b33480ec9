#include "upstream/identity_client.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/token.h"
#include "upstream/url.h"

namespace vantrel::upstream {
namespace {

namespace asio = boost::asio;

// Ten requests in a chain: the first and at most nine redirects.
constexpr long kMaxRedirectsFollowed = 9;

// A value may hold any byte but the control characters (tab excepted): a
// CR or LF would let the value end the header and start another one.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The URL for messages: passwords hidden when it parses, as given otherwise.
std::string UrlForMessage(const std::string& url) {
  if (auto parsed = ParseUrl(url, nullptr)) return parsed->Redacted();
  return url;
}

std::string ErrorPrefix(const std::string& url) {
  return "Get " + QuoteString(UrlForMessage(url)) + ": ";
}

size_t AppendBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

std::once_flag curl_global_once;
CURLcode curl_global_result = CURLE_OK;

}  // namespace

// Owns the curl multi handle and the one thread that drives it.
class IdentityClient::Worker {
 public:
  Worker(const Options& options, std::string ca_file, std::string ca_dir)
      : options_(options), ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir)) {}

  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  bool Init(std::string* error) {
    multi_ = curl_multi_init();
    if (!multi_) {
      *error = "curl_multi_init failed";
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  std::uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void Start(std::uint64_t id, IdentityRequest req, std::function<void(IdentityReply)> done) {
    Enqueue(Command{Command::kStart, id, std::move(req), std::move(done)});
  }

  void Cancel(std::uint64_t id) { Enqueue(Command{Command::kCancel, id, {}, {}}); }

 private:
  struct Command {
    enum Kind { kStart, kCancel } kind;
    std::uint64_t id;
    IdentityRequest req;
    std::function<void(IdentityReply)> done;
  };

  // One request in flight; lives on the client thread.
  struct Transfer {
    std::uint64_t id = 0;
    std::string url;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::function<void(IdentityReply)> done;

    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
    }
  };

  void Enqueue(Command command) {
    bool accepted = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(command));
        accepted = true;
      }
    }
    if (accepted) {
      curl_multi_wakeup(multi_);
    } else if (command.kind == Command::kStart) {
      // Too late: the client is shutting down.
      command.done(IdentityReply{false, 0, {}, ErrorPrefix(command.req.url) + "client closed"});
    }
  }

  void Run() {
    std::vector<Command> commands;
    for (;;) {
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands.swap(queue_);
        stopping = stopping_;
      }
      for (Command& command : commands) {
        if (stopping) {
          if (command.kind == Command::kStart) {
            command.done(
                IdentityReply{false, 0, {}, ErrorPrefix(command.req.url) + "client closed"});
          }
        } else if (command.kind == Command::kStart) {
          Begin(command.id, std::move(command.req), std::move(command.done));
        } else {
          Abandon(command.id, "request canceled");
        }
      }
      commands.clear();
      if (stopping) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, transfer] : active_) ids.push_back(id);
    for (std::uint64_t id : ids) Abandon(id, "client closed");
  }

  void Begin(std::uint64_t id, IdentityRequest req, std::function<void(IdentityReply)> done) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->url = std::move(req.url);
    auto fail = [&](const std::string& why) {
      done(IdentityReply{false, 0, {}, ErrorPrefix(t->url) + why});
    };
    // Checked here too, so that a URL without scheme is not guessed at and
    // the messages match the URL parser's.
    std::string parse_error;
    const std::optional<Url> parsed = ParseUrl(t->url, &parse_error);
    if (!parsed) return done(IdentityReply{false, 0, {}, parse_error});
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail("unsupported protocol scheme " + QuoteString(parsed->scheme));
    }
    if (parsed->host.empty()) return fail("http: no Host in request URL");
    for (const auto& [name, value] : req.headers) {
      if (!http::IsToken(name)) {
        return fail("invalid header field name " + QuoteString(name));
      }
      if (!ValidHeaderValue(value)) {
        return fail("invalid header field value for " + QuoteString(name));
      }
      // "Name;" is curl's way of sending a header with an empty value;
      // "Name:" would remove it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(t->headers, line.c_str());
      if (!grown) {
        return fail("out of memory");
      }
      t->headers = grown;
    }
    t->easy = curl_easy_init();
    if (!t->easy) {
      return fail("curl_easy_init failed");
    }
    CURL* e = t->easy;
    bool set = true;
    auto opt = [&](CURLoption option, auto value) {
      set = set && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, t->url.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, kMaxRedirectsFollowed);
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // An empty proxy disables the proxy environment variables as well.
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) opt(CURLOPT_CAINFO, ca_file_.c_str());
    if (!ca_dir_.empty()) opt(CURLOPT_CAPATH, ca_dir_.c_str());
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_USERAGENT, "vantrel");
    opt(CURLOPT_WRITEFUNCTION, &AppendBody);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t->body));
    opt(CURLOPT_ERRORBUFFER, t->error_buffer);
    opt(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    if (t->headers) opt(CURLOPT_HTTPHEADER, t->headers);
    if (!set) {
      return fail("cannot set up the request");
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      return fail("cannot start the request");
    }
    t->done = std::move(done);
    active_.emplace(id, std::move(t));
  }

  void Finish(CURL* easy, CURLcode result) {
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* raw = static_cast<Transfer*>(priv);
    auto it = active_.find(raw->id);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);

    IdentityReply reply;
    if (result == CURLE_OK) {
      reply.ok = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
      reply.body = std::move(t->body);
    } else if (result == CURLE_TOO_MANY_REDIRECTS) {
      reply.error = ErrorPrefix(t->url) + "stopped after 10 redirects";
    } else {
      const char* why = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(result);
      reply.error = ErrorPrefix(t->url) + why;
    }
    t->done(std::move(reply));
  }

  void Abandon(std::uint64_t id, const char* why) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->done(IdentityReply{false, 0, {}, ErrorPrefix(t->url) + why});
  }

  const Options options_;
  const std::string ca_file_;
  const std::string ca_dir_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mu_;
  std::vector<Command> queue_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_

  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // client thread
};

std::unique_ptr<IdentityClient> IdentityClient::Create(std::string* error) {
  return Create(Options{}, error);
}

std::unique_ptr<IdentityClient> IdentityClient::Create(const Options& options,
                                                       std::string* error) {
  std::call_once(curl_global_once, [] { curl_global_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (curl_global_result != CURLE_OK) {
    *error = std::string("curl_global_init: ") + curl_easy_strerror(curl_global_result);
    return nullptr;
  }
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  const char* ca_dir = std::getenv("SSL_CERT_DIR");
  auto worker = std::make_unique<Worker>(options, ca_file ? ca_file : "", ca_dir ? ca_dir : "");
  if (!worker->Init(error)) return nullptr;
  return std::unique_ptr<IdentityClient>(new IdentityClient(std::move(worker)));
}

IdentityClient::IdentityClient(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

IdentityClient::~IdentityClient() = default;

std::uint64_t IdentityClient::Start(IdentityRequest req,
                                    std::function<void(IdentityReply)> done) {
  const std::uint64_t id = worker_->NextId();
  worker_->Start(id, std::move(req), std::move(done));
  return id;
}

void IdentityClient::Cancel(std::uint64_t id) { worker_->Cancel(id); }

namespace {

// Runs one request for an asynchronous operation's handler: the completion
// is posted back to the handler's executor, and a cancellation arriving
// through the handler's slot is forwarded to the client thread.
template <typename Handler, typename Worker>
void InitiateGet(Handler handler, Worker* worker, IdentityRequest req) {
  using Executor = asio::associated_executor_t<Handler>;
  struct Op {
    Handler handler;
    asio::executor_work_guard<Executor> work;
  };
  auto slot = asio::get_associated_cancellation_slot(handler);
  Executor ex = asio::get_associated_executor(handler);
  auto op = std::make_shared<Op>(Op{std::move(handler), asio::make_work_guard(ex)});
  const std::uint64_t id = worker->NextId();
  // Assigned before the request is queued, so that the completion (which
  // clears the slot on the handler's executor) always finds it in place.
  if (slot.is_connected()) {
    slot.assign([worker, id](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) worker->Cancel(id);
    });
  }
  worker->Start(id, std::move(req), [op = std::move(op)](IdentityReply reply) mutable {
    // The work is given up here, on the client thread, only once post has
    // returned: were it given up by the handler, the caller's event loop
    // could run out of work and be destroyed while post is still waking it.
    asio::executor_work_guard<Executor> work = std::move(op->work);
    asio::post(work.get_executor(), [op = std::move(op), reply = std::move(reply)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(op->handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(op->handler);
      std::move(h)(std::move(reply));
    });
  });
}

}  // namespace

asio::awaitable<IdentityReply> IdentityClient::Get(IdentityRequest req) {
  Worker* worker = worker_.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(IdentityReply)>(
      [worker](auto handler, IdentityRequest r) {
        InitiateGet(std::move(handler), worker, std::move(r));
      },
      asio::use_awaitable, std::move(req));
}

}  // namespace vantrel::upstream
