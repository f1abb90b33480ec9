// SingleFlight: runs a coroutine routine once for all callers that present
// the same key while it runs, and hands every caller the same result.
//
// The first caller with a key enters a call in a table and starts the
// routine as a task of its own on that caller's executor (detached: no
// cancellation reaches it), so it runs to its end even when the first
// caller's request is cancelled, and its result still reaches the other
// callers and whatever the routine stores on its way. Every caller, the
// first included, then waits for the call; its completion posts the shared
// result to each waiter's own executor. The key is forgotten in the same
// locked step that marks the call finished, so a later caller starts a new
// call (which normally finds the routine's effects, e.g. a filled cache).
//
// A waiter that is cancelled (through the per-operation cancellation slot of
// its coroutine) stops waiting at once with the failure result "canceled";
// the routine and the other waiters are not disturbed. A routine that throws,
// or that is destroyed unfinished (its executor shut down), completes its
// call with a failure result, so no waiter is ever left waiting.
//
// Thread safety: Do may be called from any thread and any executor at once.
// One mutex guards the table; it is held only to enter, look up or finish a
// call, never while a routine runs or a result is delivered. The object must
// outlive every call in flight. A caller's executor must run its handlers
// one at a time (an io_context run by one thread, or a strand), because the
// caller's cancellation slot is used from it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::auth {

template <typename Result>
class SingleFlight {
 public:
  using Routine = std::function<boost::asio::awaitable<Result>()>;
  // Makes the result for a caller that gets none from the routine: "canceled"
  // for a cancelled waiter, "routine failed: ..." or "routine abandoned".
  using Failure = std::function<Result(std::string_view why)>;

  explicit SingleFlight(Failure failure) : failure_(std::move(failure)) {}

  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `routine` unless a call with `key` is in flight, and returns the
  // result of the call it joined. `routine` must not refer to anything that
  // may end before the routine does (such as the caller's request): copy
  // what it needs into it. Completes on the caller's executor.
  boost::asio::awaitable<Result> Do(std::string key, Routine routine) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        [this](auto handler, std::string key, Routine routine) {
          Join(std::move(handler), std::move(key), std::move(routine));
        },
        boost::asio::use_awaitable, std::move(key), std::move(routine));
  }

  // The number of keys with a call in flight.
  std::size_t InFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  // One caller waiting for a call. `deliver` posts the result (or, when it is
  // null, the cancellation failure) to the caller's executor.
  struct Waiter {
    bool claimed = false;  // guarded by mu_: the result is on its way
    std::function<void(std::shared_ptr<const Result>)> deliver;
  };

  struct Call {
    std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by mu_
  };

  template <typename Handler>
  void Join(Handler handler, std::string key, Routine routine) {
    namespace asio = boost::asio;
    using Executor = asio::associated_executor_t<Handler>;
    struct Op {
      Handler handler;
      asio::executor_work_guard<Executor> work;
    };
    Executor executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(Op{std::move(handler), asio::make_work_guard(executor)});

    auto waiter = std::make_shared<Waiter>();
    // Called once per waiter (see `claimed`). The work is given up by the
    // delivering thread once post has returned: were it given up by the
    // handler, the caller's event loop could run out of work and be
    // destroyed while post, on another thread, is still waking it.
    waiter->deliver = [this, op](std::shared_ptr<const Result> result) {
      asio::executor_work_guard<Executor> work = std::move(op->work);
      asio::post(work.get_executor(), [this, op, result = std::move(result)]() {
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(op->handler);
        std::move(h)(result ? Result(*result) : failure_("canceled"));
      });
    };

    // Assigned before the waiter is registered, so that the completion
    // (which clears the slot on the caller's executor) always finds it in
    // place. The slot belongs to the caller's thread, where this initiation
    // runs and where the cancellation is emitted.
    if (slot.is_connected()) {
      slot.assign([this, waiter](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (waiter->claimed) return;
          waiter->claimed = true;
        }
        waiter->deliver(nullptr);
      });
    }

    std::shared_ptr<Call> call;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        first = true;
      } else {
        call = it->second;
      }
      call->waiters.push_back(waiter);
    }

    if (first) {
      asio::co_spawn(executor, Run(this, std::move(key), std::move(call), std::move(routine)),
                     asio::detached);
    }
  }

  // Finishes the call on every way out of Run, including the destruction of
  // its unfinished frame.
  struct Finisher {
    SingleFlight* self;
    const std::string& key;
    const std::shared_ptr<Call>& call;
    bool finished = false;

    void Finish(std::shared_ptr<const Result> result) {
      finished = true;
      self->Complete(key, call, std::move(result));
    }
    ~Finisher() {
      if (!finished) {
        try {
          self->Complete(key, call, std::make_shared<const Result>(self->failure_("routine abandoned")));
        } catch (...) {
          // Out of memory while tearing down: nothing more can be done.
        }
      }
    }
  };

  static boost::asio::awaitable<void> Run(SingleFlight* self, std::string key,
                                          std::shared_ptr<Call> call, Routine routine) {
    Finisher finisher{self, key, call};
    std::optional<Result> result;
    std::string failure;
    try {
      result.emplace(co_await routine());
    } catch (const std::exception& e) {
      failure = std::string("routine failed: ") + e.what();
    } catch (...) {
      failure = "routine failed";
    }
    if (!result) result.emplace(self->failure_(failure));
    finisher.Finish(std::make_shared<const Result>(std::move(*result)));
  }

  void Complete(const std::string& key, const std::shared_ptr<Call>& call,
                std::shared_ptr<const Result> result) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
      for (auto& waiter : call->waiters) {
        if (!waiter->claimed) {
          waiter->claimed = true;
          waiters.push_back(std::move(waiter));
        }
      }
      call->waiters.clear();
    }
    for (auto& waiter : waiters) waiter->deliver(result);
  }

  const Failure failure_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

}  // namespace vantrel::auth
