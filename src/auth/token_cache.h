// TokenCache: a bounded in-memory map from a credential key to the project id
// confirmed for it, with an expiry instant per entry.
//
// Lookups hand out expired entries too: the caller decides what to do with
// them (normally Delete and validate again). The number of entries is bounded
// by `max_size`: when a store makes the count exceed it, the least recently
// used entries are dropped in batches, shortly after the store, by the
// cache's own background thread. An entry counts as used when it is stored
// and at lookups that find it unexpired; to keep lookups cheap, only every
// `promote_every`-th such lookup of an entry moves it to the front of the
// recency order.
//
// Thread safety: every public operation may be called from any thread at
// once. The entries live in 16 shards, each behind its own mutex; an
// operation locks one shard for a few map operations and never waits for the
// background thread's work: that thread takes a shard's lock only to swap
// the shard's event queue for an empty one, or to erase one evicted entry.
// Recency and eviction bookkeeping happen on the one background thread, fed
// through per-shard event queues that the request threads append to while
// they hold the shard's lock; a global sequence number orders the events of
// all shards, so the recency order is exact.
//
// Queue limits: stores and deletes are never dropped (losing one would let
// the bookkeeping forget an entry, and the bound could then be exceeded for
// good), so their queues grow if the background thread falls behind; each
// event costs one key copy, and the thread does O(1) work per event.
// Promotions are only hints: when more than kMaxPendingPromotions of a shard
// wait, further ones are dropped, which only makes the recency order
// coarser.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vantrel::auth {

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // The bound on the number of entries. Zero or less keeps nothing for
    // long: every store is dropped again shortly after it is made.
    int64_t max_size = 1000;
    // How many least recently used entries one eviction drops at most.
    int evict_batch = 500;
    // Every how many unexpired lookups of an entry it moves to the front.
    int promote_every = 3;
  };

  // Promotions waiting per shard beyond which new ones are dropped.
  static constexpr std::size_t kMaxPendingPromotions = 4096;

  // A copy of one entry as it was at the lookup.
  class Entry {
   public:
    Entry(std::string value, Clock::time_point expiry)
        : value_(std::move(value)), expiry_(expiry) {}

    // True once the expiry instant has been reached. An entry stored with a
    // time to live of zero is therefore never served as unexpired.
    bool Expired() const { return Clock::now() >= expiry_; }
    // The stored project id (the empty text means all projects).
    const std::string& Value() const { return value_; }
    Clock::time_point Expiry() const { return expiry_; }

   private:
    std::string value_;
    Clock::time_point expiry_;
  };

  // Starts the background thread.
  explicit TokenCache(Options options);
  explicit TokenCache(int64_t max_size);

  // Stops and joins the background thread. No other call may be in progress.
  ~TokenCache();

  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The entry of `key`, expired or not, or nothing.
  std::optional<Entry> Lookup(std::string_view key);

  // Removes the entry of `key`, if any.
  void Delete(std::string_view key);

  // Stores `value` under `key`, replacing any entry of that key; it expires
  // `ttl` from now. A negative `ttl` stores an already expired entry; a
  // `ttl` beyond about a century is taken as "never expires".
  void Set(std::string_view key, std::string value, std::chrono::seconds ttl);

  // The number of entries held now, expired ones included.
  std::size_t Size() const;

  // Blocks until the background thread has applied every event queued
  // before the call, with the evictions they cause. For tests and tools:
  // request threads must not call it.
  void WaitForBookkeeping();

 private:
  struct Shard;
  struct Bookkeeper;

  Shard& ShardFor(std::string_view key) const;
  std::uint64_t NextSequence();
  void Wake();
  void Run();

  const Options options_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Bookkeeper> bookkeeper_;  // background thread only

  // Set to 1 by a producer after queueing events; the background thread
  // sleeps on it (std::atomic wait) while it is 0. Only the producer that
  // turns it from 0 to 1 pays for the wake-up call.
  std::atomic<int> wake_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sequence_{0};

  // WaitForBookkeeping's tickets: requested by callers, done by the thread.
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  uint64_t flush_requested_ = 0;  // guarded by flush_mu_
  uint64_t flush_done_ = 0;       // guarded by flush_mu_

  std::thread thread_;  // started last, joined first
};

}  // namespace vantrel::auth
