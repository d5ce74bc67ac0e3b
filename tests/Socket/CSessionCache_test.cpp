#include "Socket/Tls/CSessionCache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

using Darazad::Quorix::CSessionCache;

namespace {

// A session made now with `lifetime` seconds, owned by the caller.
SSL_SESSION* new_session(long lifetime = 300, long age = 0) {
    SSL_SESSION* s = SSL_SESSION_new();
    // Moves the creation time into the past: lifetime 10 with age 100 gives a session that ran out
    // 90 seconds ago.
    SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(s, lifetime);
    return s;
}

} // namespace

TEST(CSessionCache, NewIndexStartsAtOne) {
    CSessionCache cache;
    EXPECT_EQ(1u, cache.NewIndex());
    EXPECT_EQ(2u, cache.NewIndex());
}

TEST(CSessionCache, GetHandsOutAnExtraReference) {
    CSessionCache cache;
    SSL_SESSION* s = new_session();
    cache.SaveSession(s, "127.0.0.1:443");
    SSL_SESSION_free(s); // the cache keeps its own
    SSL_SESSION* got = cache.GetSession("127.0.0.1:443");
    ASSERT_EQ(s, got);
    SSL_SESSION_free(got);
    // Finding the session again after the first result was freed shows that the free gave up the
    // extra reference and not the cache's own.
    SSL_SESSION* again = cache.GetSession("127.0.0.1:443");
    EXPECT_EQ(s, again);
    SSL_SESSION_free(again);
    EXPECT_EQ(nullptr, cache.GetSession("127.0.0.1:444")); // exact keys
}

TEST(CSessionCache, SaveReplacesAndRemoveDrops) {
    CSessionCache cache;
    SSL_SESSION* a = new_session();
    SSL_SESSION* b = new_session();
    cache.SaveSession(a, "k");
    cache.SaveSession(b, "k");
    SSL_SESSION* got = cache.GetSession("k");
    EXPECT_EQ(b, got);
    SSL_SESSION_free(got);
    EXPECT_EQ(1u, cache.Size());
    cache.RemoveSession("k");
    EXPECT_EQ(nullptr, cache.GetSession("k"));
    // The caller's references outlast both replacement and removal, so they are still owed a free
    // here.
    SSL_SESSION_free(a);
    SSL_SESSION_free(b);
}

TEST(CSessionCache, ExpiredSessionsAreDropped) {
    CSessionCache cache;
    SSL_SESSION* old = new_session(10, 100);
    SSL_SESSION* fresh = new_session(300, 0);
    cache.SaveSession(old, "old");
    cache.SaveSession(fresh, "fresh");
    SSL_SESSION_free(old);
    SSL_SESSION_free(fresh);
    EXPECT_EQ(nullptr, cache.GetSession("old"));
    // The expired entry no longer counts either, so it was really removed and not just withheld.
    EXPECT_EQ(1u, cache.Size());
}

TEST(CSessionCache, CapacityEvictsTheOldest) {
    // With room for three, saving k3 pushes out k0 and saving k4 pushes out k1.
    CSessionCache cache(3);
    for (int i = 0; i < 5; ++i) {
        SSL_SESSION* s = new_session();
        cache.SaveSession(s, ("k" + std::to_string(i)).c_str());
        SSL_SESSION_free(s);
    }
    EXPECT_EQ(3u, cache.Size());
    EXPECT_EQ(nullptr, cache.GetSession("k0"));
    EXPECT_EQ(nullptr, cache.GetSession("k1"));
    for (const char* key : {"k2", "k3", "k4"}) {
        SSL_SESSION* s = cache.GetSession(key);
        EXPECT_NE(nullptr, s) << key;
        SSL_SESSION_free(s);
    }
}

TEST(CSessionCache, ConcurrentUse) {
    CSessionCache cache(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                // 80 keys for 64 places keep eviction busy, and the offset t makes the threads
                // meet on the same keys.
                const std::string key = "k" + std::to_string((i + t) % 80);
                SSL_SESSION* s = new_session();
                cache.SaveSession(s, key.c_str());
                SSL_SESSION_free(s);
                // Null is a normal result, since another thread may have evicted the key since the
                // save.
                if (SSL_SESSION* got = cache.GetSession(key.c_str()))
                    SSL_SESSION_free(got);
                cache.NewIndex();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_LE(cache.Size(), 64u);
    cache.Clear();
    EXPECT_EQ(0u, cache.Size());
}
