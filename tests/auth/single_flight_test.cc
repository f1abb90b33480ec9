#include "auth/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/support/loop_pool.h"

namespace vantrel::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
  int value = 0;
  std::string error;
};

Outcome Failed(std::string_view why) { return Outcome{0, std::string(why)}; }

using Pool = test_support::LoopPool;

// A gate that routines wait at until the test opens it; they poll a timer on
// their own executor, so no thread blocks.
class Gate {
 public:
  void Open() { open_ = true; }
  asio::awaitable<void> Pass() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open_) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::atomic<bool> open_{false};
};

// Collects the outcomes of callers as they finish.
class Results {
 public:
  void Add(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.push_back(std::move(outcome));
    cv_.notify_all();
  }
  std::vector<Outcome> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

class SingleFlightTest : public testing::Test {
 protected:
  // Starts one caller of `key` on `io`; its outcome goes to `results`.
  void Call(asio::io_context& io, const std::string& key, SingleFlight<Outcome>::Routine routine,
            Results& results, asio::cancellation_signal* cancel = nullptr) {
    if (cancel) {
      asio::co_spawn(io, Caller(group_, key, routine, results),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, Caller(group_, key, routine, results), asio::detached);
    }
  }

  // A free coroutine with its arguments by value: a lambda coroutine would
  // refer to a lambda object that is gone once the call has been spawned.
  static asio::awaitable<void> Caller(SingleFlight<Outcome>& group, std::string key,
                                      SingleFlight<Outcome>::Routine routine, Results& results) {
    results.Add(co_await group.Do(key, routine));
  }

  SingleFlight<Outcome> group_{Failed};
};

// A routine that counts its runs and finishes with `outcome` once `gate` opens.
SingleFlight<Outcome>::Routine Counted(std::atomic<int>& runs, Gate& gate, Outcome outcome) {
  return [&runs, &gate, outcome]() -> asio::awaitable<Outcome> {
    runs++;
    co_await gate.Pass();
    co_return outcome;
  };
}

TEST_F(SingleFlightTest, SameKeyOnManyThreadsRunsOnceAndSharesTheResult) {
  for (const Outcome& expected : {Outcome{7, ""}, Outcome{0, "refused"}}) {
    SCOPED_TRACE(expected.error);
    Pool pool(4);
    Gate gate;
    std::atomic<int> runs{0};
    Results results;
    constexpr int kCallers = 64;
    for (int i = 0; i < kCallers; ++i) {
      Call(pool.at(i), "key", Counted(runs, gate, expected), results);
    }
    pool.Drain();  // every caller has joined the call
    EXPECT_EQ(group_.InFlight(), 1u);
    gate.Open();
    for (const Outcome& got : results.WaitFor(kCallers)) {
      EXPECT_EQ(got.value, expected.value);
      EXPECT_EQ(got.error, expected.error);
    }
    EXPECT_EQ(runs, 1);
    pool.Drain();
    EXPECT_EQ(group_.InFlight(), 0u);
  }
}

TEST_F(SingleFlightTest, KeysAreForgottenWhenTheRoutineEnds) {
  Pool pool(2);
  Gate gate;
  gate.Open();
  std::atomic<int> runs{0};
  Results results;
  Call(pool.at(0), "a", Counted(runs, gate, {1, ""}), results);
  results.WaitFor(1);
  Call(pool.at(1), "a", Counted(runs, gate, {2, ""}), results);
  auto got = results.WaitFor(2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got[1].value, 2);
}

TEST_F(SingleFlightTest, DifferentKeysRunApart) {
  Pool pool(2);
  Gate gate;
  std::atomic<int> runs{0};
  Results results;
  Call(pool.at(0), "a", Counted(runs, gate, {1, ""}), results);
  Call(pool.at(1), "b", Counted(runs, gate, {2, ""}), results);
  pool.Drain();
  EXPECT_EQ(group_.InFlight(), 2u);
  gate.Open();
  auto got = results.WaitFor(2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got[0].value + got[1].value, 3);
}

TEST_F(SingleFlightTest, CancelledWaiterStopsWaitingAlone) {
  Pool pool(2);
  Gate gate;
  std::atomic<int> runs{0};
  Results first, cancelled;
  asio::cancellation_signal cancel;
  Call(pool.at(0), "k", Counted(runs, gate, {5, ""}), first);
  pool.Drain();
  Call(pool.at(1), "k", Counted(runs, gate, {6, ""}), cancelled, &cancel);
  pool.Drain();
  asio::post(pool.at(1), [&] { cancel.emit(asio::cancellation_type::terminal); });

  // The cancelled caller returns while the routine is still held at the gate.
  auto got = cancelled.WaitFor(1);
  EXPECT_EQ(got[0].error, "canceled");
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(group_.InFlight(), 1u);

  gate.Open();
  EXPECT_EQ(first.WaitFor(1)[0].value, 5);
  EXPECT_EQ(runs, 1);
  pool.Drain();
  EXPECT_EQ(cancelled.Count(), 1u);  // delivered once only
}

TEST_F(SingleFlightTest, CancelledFirstCallerLeavesTheRoutineRunning) {
  Pool pool(2);
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<int> stored{0};
  Results first, waiter;
  asio::cancellation_signal cancel;
  auto routine = [&]() -> asio::awaitable<Outcome> {
    runs++;
    co_await gate.Pass();
    stored = 9;  // stands for the cache the real routine fills
    co_return Outcome{9, ""};
  };
  Call(pool.at(0), "k", routine, first, &cancel);
  pool.Drain();
  Call(pool.at(1), "k", routine, waiter);
  pool.Drain();
  asio::post(pool.at(0), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(first.WaitFor(1)[0].error, "canceled");

  gate.Open();
  EXPECT_EQ(waiter.WaitFor(1)[0].value, 9);
  EXPECT_EQ(stored, 9);
  EXPECT_EQ(runs, 1);
  pool.Drain();
  EXPECT_EQ(group_.InFlight(), 0u);
}

TEST_F(SingleFlightTest, ThrowingRoutineGivesEveryCallerTheFailure) {
  Pool pool(2);
  Gate gate;
  Results results;
  auto routine = [&gate]() -> asio::awaitable<Outcome> {
    co_await gate.Pass();
    throw std::runtime_error("boom");
  };
  for (int i = 0; i < 4; ++i) Call(pool.at(i), "k", routine, results);
  pool.Drain();
  gate.Open();
  for (const Outcome& got : results.WaitFor(4)) {
    EXPECT_EQ(got.error, "routine failed: boom");
  }
}

TEST_F(SingleFlightTest, AbandonedRoutineReleasesWaitersOnOtherLoops) {
  Pool pool(1);
  Results results;
  {
    // The routine runs on a loop that is destroyed before it finishes.
    asio::io_context doomed(1);
    auto routine = []() -> asio::awaitable<Outcome> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
      co_return Outcome{1, ""};
    };
    Call(doomed, "k", routine, results);
    doomed.run_for(10ms);  // the caller joins and the routine starts
    Call(pool.at(0), "k", routine, results);
    pool.Drain();
  }
  // The first caller's own frame went down with its loop; the other caller
  // gets the failure.
  auto got = results.WaitFor(1);
  EXPECT_EQ(got[0].error, "routine abandoned");
  EXPECT_EQ(group_.InFlight(), 0u);
}

}  // namespace
}  // namespace vantrel::auth
