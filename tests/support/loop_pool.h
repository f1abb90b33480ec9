// LoopPool is a set of Asio event loops, each run by a thread of its own
// until the pool is destroyed. at() and size() may be called from any
// thread; Drain() must not be called from one of the pool's own threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel::test_support {

class LoopPool {
 public:
  // Starts `n` loops (n >= 1), each with a concurrency hint of 1.
  explicit LoopPool(int n);
  // Lets the loops run out of work and joins their threads.
  ~LoopPool();

  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop numbered `i` modulo the pool's size.
  boost::asio::io_context& at(int i) { return *contexts_[i % contexts_.size()]; }
  int size() const { return static_cast<int>(contexts_.size()); }

  // Returns once every handler queued on every loop before the call has run.
  void Drain();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::test_support
