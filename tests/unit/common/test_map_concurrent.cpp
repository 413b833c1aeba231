/*
 * Races one writer, which keeps replacing elements, against three readers, for the string map and
 * the integer map alike. Two adapters give both maps the same add, get, del and shutdown calls, so
 * one template drives them. A lookup retains the element through a callback and the reader drops
 * that reference later; whoever drops the last one deletes the object and counts it. Created and
 * freed objects must match at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/common_assert.h"
#include "common/map/map.h"

namespace {

/* A reference-counted element as the library's objects use them: the map
 * holds one reference, each finder takes one inside the lock. */
struct Obj {
    uint32_t refcnt;
    uint32_t key;
};

std::atomic<int> g_freed {0};

void obj_retain(void* e)
{
    Obj* obj = static_cast<Obj*>(e);
    RETAIN(obj);
}

void obj_put(void* e)
{
    Obj* obj = static_cast<Obj*>(e);
    if (DROP_REF(obj)) {
        obj->key = 0xdeadbeef; /* a late reader would see this */
        delete obj;
        g_freed++;
    }
}

struct StringKeys {
    map_t* m = map_init();
    ~StringKeys() { map_free(m); }
    static std::string name(uint32_t k) { return "peer-" + std::to_string(k); }
    // The temporary strings live until the end of the full expression, so the key bytes stay valid
    // during the call.
    int add(uint32_t k, Obj* o) { return map_add(m, name(k).data(), name(k).size(), o); }
    int get(uint32_t k, void** out)
    {
        return map_get_and_cb(m, name(k).data(), name(k).size(), out, obj_retain);
    }
    int del(uint32_t k, Obj* o) { return map_del_specified(m, name(k).data(), name(k).size(), o); }
    void shutdown() { map_shutdown(m, obj_put); }
};

struct U32Keys {
    u32map_t* m = u32map_init();
    ~U32Keys() { u32map_free(m); }
    int add(uint32_t k, Obj* o) { return u32map_add(m, k, o); }
    int get(uint32_t k, void** out) { return u32map_get_and_cb(m, k, out, obj_retain); }
    int del(uint32_t k, Obj* o) { return u32map_del_specified(m, k, o); }
    void shutdown() { u32map_shutdown(m, obj_put); }
};

/* One writer replaces elements while readers look them up and drop their
 * references; a found element must never be freed under its finder. */
template <class Keys>
void run_replace_under_readers()
{
    Keys keys;
    constexpr uint32_t kKeys = 8;
    constexpr int kRounds = 4000;
    g_freed = 0;
    std::atomic<bool> stop {false};
    std::atomic<long> hits {0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            uint32_t k = (uint32_t)r;
            while (!stop.load()) {
                k = (k + 1) % kKeys;
                void* out = nullptr;
                if (keys.get(k, &out) == 0) {
                    Obj* o = static_cast<Obj*>(out);
                    // The object stores its round number: key 3 holds 3, 11, 19 and so on, all 3
                    // modulo 8.
                    EXPECT_EQ(k, o->key % kKeys);
                    obj_put(o);
                    hits++;
                }
            }
        });
    }
    Obj* current[kKeys] = {};
    int created = 0;
    for (int i = 0; i < kRounds; i++) {
        uint32_t k = (uint32_t)i % kKeys;
        if (current[k] != nullptr) {
            ASSERT_EQ(1, keys.del(k, current[k]));
            // Drops the reference the map held; a reader may still hold its own.
            obj_put(current[k]);
        }
        // The initial count of 1 is the reference of the map.
        current[k] = new Obj {1, (uint32_t)i};
        created++;
        ASSERT_EQ(0, keys.add(k, current[k]));
    }
    while (hits.load() < 1000) /* make sure the readers really raced */
        std::this_thread::yield();
    stop = true;
    for (auto& t : readers)
        t.join();
    // Comes after the joins, so the references of the map are the last. It frees the final 8
    // objects, after 3992 were replaced.
    keys.shutdown();
    EXPECT_EQ(created, g_freed.load());
}

TEST(MapConcurrent, FoundElementsOutliveTheirRemoval)
{
    run_replace_under_readers<StringKeys>();
}

TEST(U32MapConcurrent, FoundElementsOutliveTheirRemoval)
{
    run_replace_under_readers<U32Keys>();
}

}  // namespace
