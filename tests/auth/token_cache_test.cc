#include "auth/token_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::auth {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Present(TokenCache& cache, const std::vector<std::string>& keys) {
  std::vector<std::string> present;
  for (const std::string& key : keys) {
    if (cache.Lookup(key)) present.push_back(key);
  }
  return present;
}

TEST(TokenCacheTest, LookupGivesStoredEntriesExpiredOrNot) {
  TokenCache cache(100);
  EXPECT_FALSE(cache.Lookup("missing"));

  const auto before = TokenCache::Clock::now();
  cache.Set("live", "p1", 3600s);
  const auto after = TokenCache::Clock::now();
  auto live = cache.Lookup("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Value(), "p1");
  EXPECT_FALSE(live->Expired());
  EXPECT_GE(live->Expiry(), before + 3600s);
  EXPECT_LE(live->Expiry(), after + 3600s);

  // A time to live of zero (or less) gives an entry that is expired at once,
  // but still handed out for the caller to judge.
  cache.Set("zero", "", 0s);
  cache.Set("negative", "p2", -5s);
  for (const char* key : {"zero", "negative"}) {
    auto entry = cache.Lookup(key);
    ASSERT_TRUE(entry) << key;
    EXPECT_TRUE(entry->Expired()) << key;
  }
  EXPECT_EQ(cache.Lookup("zero")->Value(), "");

  // Times to live too long for the clock mean "never", without overflow.
  cache.Set("forever", "p3", std::chrono::seconds(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(cache.Lookup("forever")->Expired());
}

TEST(TokenCacheTest, SetReplacesAndDeleteRemoves) {
  TokenCache cache(100);
  cache.Set("k", "old", 0s);
  cache.Set("k", "new", 3600s);
  auto entry = cache.Lookup("k");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Value(), "new");
  EXPECT_FALSE(entry->Expired());
  EXPECT_EQ(cache.Size(), 1u);

  cache.Delete("k");
  cache.Delete("k");
  cache.Delete("never stored");
  EXPECT_FALSE(cache.Lookup("k"));
  cache.WaitForBookkeeping();
  EXPECT_EQ(cache.Size(), 0u);

  // Keys are compared as bytes: separators and NUL bytes are ordinary.
  const std::string with_nul("a\0b", 3);
  cache.Set(with_nul, "x", 60s);
  EXPECT_FALSE(cache.Lookup("a"));
  EXPECT_EQ(cache.Lookup(with_nul)->Value(), "x");
}

// Stores a, b and c in a cache with room for three, looks keys up, stores d
// and reports which keys the eviction left.
struct EvictionCase {
  const char* name;
  int promote_every;
  std::vector<std::string> lookups;   // between the first stores and d
  std::vector<std::string> expected;  // what is left of a, b, c, d
};

class TokenCacheEvictionTest : public testing::TestWithParam<EvictionCase> {};

TEST_P(TokenCacheEvictionTest, DropsTheLeastRecentlyUsed) {
  const EvictionCase& c = GetParam();
  TokenCache cache(
      TokenCache::Options{.max_size = 3, .evict_batch = 1, .promote_every = c.promote_every});
  cache.Set("a", "A", 3600s);
  cache.Set("b", "B", 3600s);
  cache.Set("c", "C", 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(cache.Size(), 3u);
  for (const std::string& key : c.lookups) cache.Lookup(key);
  cache.Set("d", "D", 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(Present(cache, {"a", "b", "c", "d"}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCacheEvictionTest,
    testing::Values(
        EvictionCase{"StoreOrder", 3, {}, {"b", "c", "d"}},
        EvictionCase{"EveryLookupPromotes", 1, {"a"}, {"a", "c", "d"}},
        // Promoted at every third unexpired lookup only.
        EvictionCase{"TwoLookupsAreNotEnough", 3, {"a", "a"}, {"b", "c", "d"}},
        EvictionCase{"ThirdLookupPromotes", 3, {"a", "a", "a"}, {"a", "c", "d"}},
        EvictionCase{"MissingKeyChangesNothing", 1, {"zzz"}, {"b", "c", "d"}}),
    [](const testing::TestParamInfo<EvictionCase>& info) { return info.param.name; });

TEST(TokenCacheTest, ExpiredLookupsDoNotCountAsUse) {
  TokenCache cache(TokenCache::Options{.max_size = 2, .evict_batch = 1, .promote_every = 1});
  cache.Set("stale", "S", 0s);
  cache.Set("fresh", "F", 3600s);
  for (int i = 0; i < 3; ++i) cache.Lookup("stale");
  cache.Set("new", "N", 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(Present(cache, {"stale", "fresh", "new"}), (std::vector<std::string>{"fresh", "new"}));
}

TEST(TokenCacheTest, StoringAgainMakesAnEntryRecent) {
  TokenCache cache(TokenCache::Options{.max_size = 2, .evict_batch = 1, .promote_every = 3});
  cache.Set("a", "1", 3600s);
  cache.Set("b", "2", 3600s);
  cache.Set("a", "3", 3600s);  // replaced before the bookkeeping saw it
  cache.Set("c", "4", 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(Present(cache, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.Lookup("a")->Value(), "3");
}

TEST(TokenCacheTest, DropsUpTo500OldestAtOnce) {
  TokenCache cache(1000);
  std::vector<std::string> keys;
  for (int i = 0; i < 1001; ++i) keys.push_back("key" + std::to_string(i));
  for (const std::string& key : keys) cache.Set(key, key, 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(cache.Size(), 501u);
  EXPECT_FALSE(cache.Lookup("key499"));
  EXPECT_TRUE(cache.Lookup("key500"));
  EXPECT_TRUE(cache.Lookup("key1000"));
}

TEST(TokenCacheTest, BoundsOfZeroOrLessKeepNothing) {
  for (int64_t max_size : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    TokenCache cache(max_size);
    cache.Set("k", "v", 3600s);
    cache.WaitForBookkeeping();
    EXPECT_FALSE(cache.Lookup("k")) << max_size;
    EXPECT_EQ(cache.Size(), 0u);
  }
}

TEST(TokenCacheTest, HugeBoundKeepsEverything) {
  TokenCache cache(std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 2000; ++i) cache.Set(std::to_string(i), "v", 3600s);
  cache.WaitForBookkeeping();
  EXPECT_EQ(cache.Size(), 2000u);
}

// Many threads store, look up and delete overlapping keys at once. Values
// always match their keys, and once the bookkeeping has caught up the bound
// holds.
TEST(TokenCacheTest, ConcurrentUseKeepsEntriesWholeAndTheBound) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 20000;
  constexpr int kKeys = 3000;
  TokenCache cache(500);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string key = "k" + std::to_string(random() % kKeys);
        switch (random() % 8) {
          case 0:
            cache.Delete(key);
            break;
          case 1:
          case 2:
            cache.Set(key, "v" + key, random() % 4 == 0 ? 0s : 3600s);
            break;
          default:
            if (auto entry = cache.Lookup(key); entry && entry->Value() != "v" + key) {
              mismatches++;
            }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  cache.WaitForBookkeeping();
  EXPECT_EQ(mismatches, 0);
  EXPECT_LE(cache.Size(), 500u);
}

}  // namespace
}  // namespace vantrel::auth
