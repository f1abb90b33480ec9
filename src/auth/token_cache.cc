#include "auth/token_cache.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::auth {
namespace {

constexpr std::size_t kShards = 16;

// Longer times to live are stored as "never": a steady_clock time point
// holds only about 292 years of nanoseconds.
constexpr std::chrono::seconds kMaxTTL{100LL * 366 * 24 * 3600};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    return std::hash<std::string_view>{}(key);
  }
};

struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// What the request threads tell the background thread about one key. Each
// store gets a new version, so that a late promotion or an eviction cannot
// act on a newer entry of the same key. `sequence` orders the events of all
// shards as they happened, so the recency order is exact.
struct Event {
  enum class Kind : std::uint8_t { kStore, kPromote, kDelete };
  Kind kind;
  std::uint64_t version;
  std::uint64_t sequence;
  std::size_t shard;
  std::string key;
};

struct Item {
  std::string value;
  TokenCache::Clock::time_point expiry;
  std::uint64_t version;
  std::uint32_t hits;  // unexpired lookups since the store
};

}  // namespace

// One part of the cache. Events are appended under the same lock as the map
// change they describe, so the events of one key reach the background thread
// in the order the changes were made.
struct alignas(64) TokenCache::Shard {
  mutable std::mutex mu;
  std::unordered_map<std::string, Item, KeyHash, KeyEqual> items;
  std::vector<Event> events;
  std::size_t index = 0;  // position in the shard array
  std::size_t pending_promotions = 0;
  std::uint64_t next_version = 0;
};

// The recency order, kept by the background thread alone.
struct TokenCache::Bookkeeper {
  struct Record {
    std::string key;
    std::uint64_t version;
    std::size_t shard;
  };
  using Order = std::list<Record>;

  Order order;  // most recently used first
  std::unordered_map<std::string_view, Order::iterator> index;  // keys live in `order`
  std::vector<Event> batch;               // drained, not yet applied
  std::vector<Event> taken[kShards];      // swapped out of each shard

  void Apply(const Event& event) {
    auto it = index.find(event.key);
    switch (event.kind) {
      case Event::Kind::kStore:
        if (it != index.end()) {
          it->second->version = event.version;
          order.splice(order.begin(), order, it->second);
        } else {
          order.push_front(Record{event.key, event.version, event.shard});
          index.emplace(order.front().key, order.begin());
        }
        break;
      case Event::Kind::kPromote:
        if (it != index.end() && it->second->version == event.version) {
          order.splice(order.begin(), order, it->second);
        }
        break;
      case Event::Kind::kDelete:
        if (it != index.end() && it->second->version == event.version) {
          Order::iterator record = it->second;
          index.erase(it);
          order.erase(record);
        }
        break;
    }
  }
};

TokenCache::TokenCache(int64_t max_size) : TokenCache(Options{.max_size = max_size}) {}

TokenCache::TokenCache(Options options)
    : options_(options),
      shards_(new Shard[kShards]),
      bookkeeper_(std::make_unique<Bookkeeper>()) {
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].index = i;
  thread_ = std::thread([this] { Run(); });
}

TokenCache::~TokenCache() {
  stopping_.store(true);
  Wake();
  thread_.join();
}

TokenCache::Shard& TokenCache::ShardFor(std::string_view key) const {
  return shards_[KeyHash{}(key) % kShards];
}

std::uint64_t TokenCache::NextSequence() {
  // Sequentially consistent, like the wake flag: see Run.
  return sequence_.fetch_add(1);
}

void TokenCache::Wake() {
  if (wake_.exchange(1) == 0) wake_.notify_one();
}

std::optional<TokenCache::Entry> TokenCache::Lookup(std::string_view key) {
  Shard& shard = ShardFor(key);
  std::optional<Entry> entry;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return std::nullopt;
    Item& item = it->second;
    entry.emplace(item.value, item.expiry);
    if (Clock::now() < item.expiry) {
      ++item.hits;
      const std::uint32_t every =
          static_cast<std::uint32_t>(std::max(1, options_.promote_every));
      if (item.hits % every == 0 &&
          shard.pending_promotions < kMaxPendingPromotions) {
        shard.events.push_back(Event{Event::Kind::kPromote, item.version,
                                     NextSequence(), shard.index, std::string(key)});
        ++shard.pending_promotions;
        queued = true;
      }
    }
  }
  if (queued) Wake();
  return entry;
}

void TokenCache::Delete(std::string_view key) {
  Shard& shard = ShardFor(key);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return;
    shard.events.push_back(Event{Event::Kind::kDelete, it->second.version,
                                 NextSequence(), shard.index, std::string(key)});
    shard.items.erase(it);
  }
  Wake();
}

void TokenCache::Set(std::string_view key, std::string value, std::chrono::seconds ttl) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point expiry =
      ttl > kMaxTTL ? Clock::time_point::max() : now + std::max(ttl, std::chrono::seconds(0));
  Shard& shard = ShardFor(key);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    const std::uint64_t version = ++shard.next_version;
    shard.events.push_back(
        Event{Event::Kind::kStore, version, NextSequence(), shard.index, std::string(key)});
    Item item{std::move(value), expiry, version, 0};
    auto it = shard.items.find(key);
    if (it != shard.items.end()) {
      it->second = std::move(item);
    } else {
      shard.items.emplace(std::string(key), std::move(item));
    }
  }
  Wake();
}

std::size_t TokenCache::Size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mu);
    total += shards_[i].items.size();
  }
  return total;
}

void TokenCache::WaitForBookkeeping() {
  std::unique_lock<std::mutex> lock(flush_mu_);
  const std::uint64_t ticket = ++flush_requested_;
  Wake();
  flush_cv_.wait(lock, [&] { return flush_done_ >= ticket; });
}

void TokenCache::Run() {
  Bookkeeper& books = *bookkeeper_;
  const std::size_t batch = static_cast<std::size_t>(std::max(1, options_.evict_batch));
  for (;;) {
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> lock(flush_mu_);
      ticket = flush_requested_;
    }
    // Cleared before the shards are drained: an event queued after a
    // shard's drain sets it again, so the wait below cannot miss it.
    wake_.store(0);
    // Every event numbered below `cut` is in its shard's queue by the time
    // that shard is drained (numbers are taken under the shard's lock).
    // Events numbered from `cut` on may be missing from shards drained
    // earlier, so they wait for the next round: the recency order then
    // follows the order of the operations exactly.
    const std::uint64_t cut = sequence_.load();

    // Each shard's lock is held only to swap its queue with an empty one.
    for (std::size_t i = 0; i < kShards; ++i) {
      Shard& shard = shards_[i];
      std::vector<Event>& taken = books.taken[i];
      {
        std::lock_guard<std::mutex> lock(shard.mu);
        taken.swap(shard.events);
        shard.pending_promotions = 0;
      }
      std::move(taken.begin(), taken.end(), std::back_inserter(books.batch));
      taken.clear();  // keeps its capacity for the shard's next swap
    }
    std::sort(books.batch.begin(), books.batch.end(),
              [](const Event& a, const Event& b) { return a.sequence < b.sequence; });
    auto later = std::partition_point(books.batch.begin(), books.batch.end(),
                                      [cut](const Event& e) { return e.sequence < cut; });
    for (auto it = books.batch.begin(); it != later; ++it) books.Apply(*it);
    books.batch.erase(books.batch.begin(), later);

    // Drop the least recently used entries while the bound is exceeded. An
    // entry stored again meanwhile has a newer version and stays: its store
    // event is still queued and makes it the most recently used.
    while (!books.index.empty() &&
           static_cast<int64_t>(books.index.size()) > options_.max_size) {
      for (std::size_t n = std::min(batch, books.index.size()); n > 0; --n) {
        Bookkeeper::Record& victim = books.order.back();
        {
          Shard& shard = shards_[victim.shard];
          std::lock_guard<std::mutex> lock(shard.mu);
          auto it = shard.items.find(victim.key);
          if (it != shard.items.end() && it->second.version == victim.version) {
            shard.items.erase(it);
          }
        }
        books.index.erase(victim.key);
        books.order.pop_back();
      }
    }

    {
      std::lock_guard<std::mutex> lock(flush_mu_);
      flush_done_ = ticket;
    }
    flush_cv_.notify_all();

    if (stopping_.load()) return;
    wake_.wait(0);
  }
}

}  // namespace vantrel::auth
