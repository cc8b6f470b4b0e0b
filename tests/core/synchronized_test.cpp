/*
 * Tests for Synchronized, which keeps a value behind a mutex, reached through withLock or read by
 * copy. Writes from several threads must all arrive, withLock must return its callback's result,
 * and copy must be a snapshot that later changes leave alone. With std::shared_mutex, a const
 * Synchronized must let readers hold the lock together.
 */
#include "core/synchronized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Synchronized, WritersFromSeveralThreadsLoseNothing) {
    ks::Synchronized<std::vector<int>> values;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) values.withLock([&](std::vector<int>& v) { v.push_back(t * kEach + i); });
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> all = values.copy();
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // Each thread's values keep their order among the others'.
    std::vector<int> next(kThreads, 0);
    // Each value encodes its writer and index as t * kEach + i. For example, 7003 is thread 1's
    // item 2003, so v % kEach must rise by one for each value seen from that thread.
    for (int v : all) {
        const int t = v / kEach;
        EXPECT_EQ(v % kEach, next[t]++);
    }
}

TEST(Synchronized, ResultsAndSnapshotsAreValues) {
    ks::Synchronized<std::string> text(std::string("abc"));
    const size_t size = text.withLock([](std::string& s) {
        s += "d";
        return s.size();
    });
    EXPECT_EQ(size, 4u);
    std::string snapshot = text.copy();
    text.withLock([](std::string& s) { s.clear(); });
    EXPECT_EQ(snapshot, "abcd");
    // Through a const reference, withLock gives the callback a const string.
    const auto& readOnly = text;
    EXPECT_TRUE(readOnly.withLock([](const std::string& s) { return s.empty(); }));
}

TEST(Synchronized, ReadersShareASharedMutex) {
    // Both readers must be inside the lock at once: with an exclusive lock the first
    // would wait for the second until its deadline and report false.
    const ks::Synchronized<int, std::shared_mutex> value(7);
    std::atomic<int> inside{0};
    auto reader = [&] {
        return value.withLock([&](const int& v) {
            inside.fetch_add(1);
            // The deadline makes a non-shared lock fail the test after 20 seconds rather than hang
            // it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            return inside.load() >= 2 && v == 7;
        });
    };
    bool other = false;
    std::thread t([&] { other = reader(); });
    const bool mine = reader();
    t.join();
    EXPECT_TRUE(mine);
    EXPECT_TRUE(other);
}

}  // namespace
