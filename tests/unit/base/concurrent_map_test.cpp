/*
 * Checks the return values through which a ConcurrentMap caller learns what an operation did:
 * whether an insert won, which value was displaced or removed, how many entries were dropped. An
 * absent key reads as std::nullopt or false, so no stored value has to double as a missing marker.
 * The single-threaded tests settle these results first, and the last test then races threads over
 * one key.
 */
#include "base/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace monitor {
namespace {

TEST(ConcurrentMapTest, InsertIfAbsentKeepsTheFirstValue) {
  ConcurrentMap<std::string, int> map;
  EXPECT_TRUE(map.InsertIfAbsent("a", 1));
  EXPECT_FALSE(map.InsertIfAbsent("a", 2));
  EXPECT_EQ(map.Load("a"), 1);
  // The empty key is a key like any other.
  EXPECT_TRUE(map.InsertIfAbsent("", 3));
  EXPECT_EQ(map.Load(""), 3);
  EXPECT_EQ(map.Size(), 2u);
}

TEST(ConcurrentMapTest, RemoveReportsTheHeldValueOnce) {
  ConcurrentMap<std::string, std::string> map;
  map.Store("k", "1");
  EXPECT_EQ(map.Remove("k"), "1");
  EXPECT_EQ(map.Remove("k"), std::nullopt);
  EXPECT_FALSE(map.Contains("k"));
}

TEST(ConcurrentMapTest, StoreSwapEraseAndClear) {
  ConcurrentMap<std::string, int> map;
  EXPECT_EQ(map.Load("x"), std::nullopt);
  EXPECT_EQ(map.Swap("x", 1), std::nullopt);
  EXPECT_EQ(map.Swap("x", 2), 1);
  map.Store("x", 3);
  EXPECT_EQ(map.Load("x"), 3);
  EXPECT_TRUE(map.Erase("x"));
  EXPECT_FALSE(map.Erase("x"));
  map.Store("y", 1);
  map.Store("z", 2);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
}

TEST(ConcurrentMapTest, EraseIfRemovesOnlyWhenThePredicateHolds) {
  ConcurrentMap<std::string, int> map;
  EXPECT_FALSE(map.EraseIf("k", [](int) { return true; }));
  map.Store("k", 5);
  // The held value is 5 and 5 > 5 is false, so the entry must survive with its value intact.
  EXPECT_FALSE(map.EraseIf("k", [](int v) { return v > 5; }));
  EXPECT_EQ(map.Load("k"), 5);
  EXPECT_TRUE(map.EraseIf("k", [](int v) { return v == 5; }));
  EXPECT_FALSE(map.Contains("k"));
}

TEST(ConcurrentMapTest, RetainKeysRemovesTheOthersAndCountsThem) {
  ConcurrentMap<std::string, int> map;
  EXPECT_EQ(map.RetainKeys([](const std::string&) { return false; }), 0u);
  map.Store("a", 1);
  map.Store("b", 2);
  map.Store("c", 3);
  // The predicate names the keys to keep and the result counts those removed: "a" and "c" pass,
  // "b" goes, giving 1.
  EXPECT_EQ(map.RetainKeys([](const std::string& k) { return k != "b"; }), 1u);
  EXPECT_EQ(map.Load("a"), 1);
  EXPECT_FALSE(map.Contains("b"));
  EXPECT_EQ(map.Load("c"), 3);
  EXPECT_EQ(map.RetainKeys([](const std::string&) { return false; }), 2u);
  EXPECT_EQ(map.Size(), 0u);
}

// Many tasks race on one key: exactly one insert and exactly one removal win.
TEST(ConcurrentMapTest, RacingTasksGetExactlyOneWinnerPerDecision) {
  ConcurrentMap<std::string, int> map;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> inserted{0};
    std::atomic<int> removed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop changes it while earlier threads may still be
      // reading it.
      tasks.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        if (map.InsertIfAbsent("no", t)) inserted.fetch_add(1);
      });
    }
    // Threads spin until this store, so they reach the map together instead of one by one as they
    // are created.
    go.store(true, std::memory_order_release);
    for (auto& task : tasks) task.join();
    tasks.clear();
    // The gate must close before the second group is created, or the first removers would run
    // ahead of the rest.
    go.store(false);
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        if (map.Remove("no").has_value()) removed.fetch_add(1);
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& task : tasks) task.join();
    ASSERT_EQ(inserted.load(), 1) << "round " << round;
    ASSERT_EQ(removed.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace monitor
