/*
 * Runs one single-threaded io_context per thread; work guards keep each run() alive until the
 * destructor drops them and joins every thread.
 */
#include "tests/support/loop_pool.h"

#include <future>

#include <boost/asio/post.hpp>

namespace vantrel::test_support {

namespace asio = boost::asio;

LoopPool::LoopPool(int n) {
  for (int i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& io : contexts_) threads_.emplace_back([&io = *io] { io.run(); });
}

LoopPool::~LoopPool() {
  // With the guards gone, each run() returns once its queue is empty, which is what lets the joins
  // below finish.
  guards_.clear();
  for (auto& thread : threads_) thread.join();
}

void LoopPool::Drain() {
  for (auto& io : contexts_) {
    std::promise<void> done;
    // Posted last on that loop, this handler runs only after everything queued there earlier, so
    // waiting on it drains that loop.
    asio::post(*io, [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

}  // namespace vantrel::test_support
