#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/common_time.h"
#include "common/mrthread/mrthread_event.h"
#include "common/mrthread/mrthread_mq.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Polls `done` until it holds or 10 s pass, running `poke` in between. */
template <class Done, class Poke>
bool poll_until(Done done, Poke poke)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct EventTest : ::testing::Test {
    mrt_event_t* ev = mrt_event_create();
    ~EventTest() override { mrt_event_delete(ev); }
};

TEST_F(EventTest, ZeroTimeoutOnlyTests)
{
    EXPECT_EQ(0u, mrt_event_recv(ev, 0x6, 0, 0));
    EXPECT_EQ(0u, mrt_event_recv_msec(ev, 0x6, 0, 0));
    mrt_event_send(ev, 0x5);
    EXPECT_EQ(0x4u, mrt_event_recv(ev, 0x6, 0, 0));
    EXPECT_EQ(0u, mrt_event_recv(ev, 0x6, MRT_EV_ALL, 0));
    EXPECT_EQ(0x5u, mrt_event_recv_msec(ev, 0x5, MRT_EV_ALL, 0));
}

TEST_F(EventTest, ClearConsumesBitsWithoutClearTheyStay)
{
    mrt_event_send(ev, 0x3);
    EXPECT_EQ(0x1u, mrt_event_recv(ev, 0x1, 0, MRT_WAITING_FOREVER));
    EXPECT_EQ(0x1u, mrt_event_recv(ev, 0x1, 0, MRT_WAITING_FOREVER)); /* still set */
    EXPECT_EQ(0x3u, mrt_event_recv_msec(ev, 0x3, MRT_EV_CLEAR, -1));
    EXPECT_EQ(0u, mrt_event_recv(ev, 0x3, 0, 0));
    /* Only the returned bits are cleared. */
    mrt_event_send(ev, 0xf);
    EXPECT_EQ(0x6u, mrt_event_recv(ev, 0x6, MRT_EV_CLEAR, 0));
    EXPECT_EQ(0x9u, mrt_event_recv(ev, 0xf, 0, 0));
}

TEST_F(EventTest, TimedWaitsGiveZeroAfterTheirDeadline)
{
    struct Case {
        const char* name;
        uint32_t options;
        int32_t ms; /* < 0: the seconds variant with 1 s */
    } cases[] = {{"msec any", 0, 30}, {"msec all, one bit set", MRT_EV_ALL, 1030}, {"sec", 0, -1}};
    mrt_event_send(ev, 0x1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        uint32_t got = c.ms < 0 ? mrt_event_recv(ev, 0x6 | (c.options & MRT_EV_ALL), c.options, 1)
                                : mrt_event_recv_msec(ev, 0x6 | (c.options & MRT_EV_ALL), c.options,
                                                      c.ms);
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(0u, got);
        EXPECT_GE(waited, c.ms < 0 ? 1000 : c.ms); /* it really waited */
    }
}

TEST_F(EventTest, AllWaitsForEveryBitAcrossThreads)
{
    std::atomic<uint32_t> result {0};
    std::thread waiter(
        [&] { result = mrt_event_recv(ev, 0x3, MRT_EV_ALL | MRT_EV_CLEAR, MRT_WAITING_FOREVER); });
    mrt_event_send(ev, 0x1);
    /* Bit 1 alone does not satisfy an all-wait (tested here without a race). */
    EXPECT_EQ(0u, mrt_event_recv_msec(ev, 0x3, MRT_EV_ALL, 20));
    mrt_event_send(ev, 0x2);
    waiter.join();
    EXPECT_EQ(0x3u, result.load());
    EXPECT_EQ(0u, mrt_event_recv(ev, 0x3, 0, 0)); /* the waiter cleared them */
}

TEST_F(EventTest, OneSendWakesEveryWaiterOfItsBits)
{
    constexpr int kWaiters = 6;
    std::vector<std::thread> threads;
    std::atomic<int> woke {0};
    for (int i = 0; i < kWaiters; i++) {
        threads.emplace_back([&, i] {
            uint32_t bit = 1u << i;
            if (mrt_event_recv_msec(ev, bit, MRT_EV_CLEAR, 20000) == bit)
                woke++;
        });
    }
    /* One thread's exit bits arrive in one send, as the owners wait for them. */
    mrt_event_send(ev, (1u << kWaiters) - 1);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(kWaiters, woke.load());
    EXPECT_EQ(0u, mrt_event_recv(ev, 0xffffffffu, 0, 0));
}

TEST_F(EventTest, PingPongOnOneEventLosesNoWakeUp)
{
    /* Two threads hand a turn back and forth on bits 1 and 2; every answer also
   * re-sends bit 8, which stays set, and a third thread waits for bits 4 and
   * 8 together. A wake-up given to the wrong waiter, or skipped because a
   * send also carried a bit already set, stalls a round. */
    constexpr int kRounds = 20000;
    std::atomic<int> stalls {0};
    std::thread bystander([&] {
        if (mrt_event_recv_msec(ev, 0xC, MRT_EV_ALL | MRT_EV_CLEAR, 60000) != 0xC)
            stalls++;
    });
    std::thread pong([&] {
        for (int i = 0; i < kRounds; i++) {
            if (mrt_event_recv_msec(ev, 0x1, MRT_EV_CLEAR, 10000) != 0x1) {
                stalls++;
                return;
            }
            mrt_event_send(ev, 0x2 | 0x8);
        }
    });
    for (int i = 0; i < kRounds && stalls == 0; i++) {
        mrt_event_send(ev, 0x1);
        if (mrt_event_recv_msec(ev, 0x2, MRT_EV_CLEAR, 10000) != 0x2)
            stalls++;
    }
    pong.join();
    mrt_event_send(ev, 0x4);
    bystander.join();
    EXPECT_EQ(0, stalls.load());
}

TEST_F(EventTest, OwnerCollectsExitBitsOfDetachedThreads)
{
    constexpr int kThreads = 5;
    for (int i = 0; i < kThreads; i++) {
        std::thread([ev = ev, i] { mrt_event_send(ev, 1u << i); }).detach();
    }
    uint32_t all = (1u << kThreads) - 1;
    EXPECT_EQ(all, mrt_event_recv(ev, all, MRT_EV_ALL | MRT_EV_CLEAR, MRT_WAITING_FOREVER));
}

struct MqTest : ::testing::Test {
    mrt_mq_t* mq = mrt_mq_create();
    ~MqTest() override { mrt_mq_free(mq); }
    static void* msg(const char* text) { return strdup(text); }
};

TEST_F(MqTest, PopsInPushOrderAndCounts)
{
    ASSERT_EQ(0, mrt_mq_push(mq, msg("one"), 4));
    ASSERT_EQ(0, mrt_mq_push(mq, msg("two"), 4));
    EXPECT_EQ(2, mrt_mq_len(mq));
    uint32_t len = 0;
    char* a = static_cast<char*>(mrt_mq_pop(mq, &len));
    EXPECT_STREQ("one", a);
    EXPECT_EQ(4u, len);
    char* b = static_cast<char*>(mrt_mq_pop(mq, &len));
    EXPECT_STREQ("two", b);
    EXPECT_EQ(0, mrt_mq_len(mq));
    free(a);
    free(b);
    /* Items left behind are freed with the queue (the leak checker sees it). */
    ASSERT_EQ(0, mrt_mq_push(mq, msg("left"), 5));
}

TEST_F(MqTest, PushNullWakesAWaitingPopperWithNull)
{
    std::atomic<bool> done {false};
    void* got = reinterpret_cast<void*>(1);
    std::thread consumer([&] {
        uint32_t len = 0;
        got = mrt_mq_pop(mq, &len);
        done = true;
    });
    /* The wake-up is not stored: repeat it until the consumer was waiting. */
    EXPECT_TRUE(poll_until([&] { return done.load(); }, [&] { mrt_mq_pushnull(mq); }));
    consumer.join();
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(0, mrt_mq_len(mq));
}

TEST_F(MqTest, ManyProducersOneConsumerLoseNothing)
{
    constexpr int kProducers = 3;
    constexpr int kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([this, p] {
            for (int i = 0; i < kEach; i++) {
                int* v = static_cast<int*>(malloc(2 * sizeof(int)));
                v[0] = p;
                v[1] = i;
                ASSERT_EQ(0, mrt_mq_push(mq, v, 2 * sizeof(int)));
            }
        });
    }
    int next[kProducers] = {};
    int received = 0;
    while (received < kProducers * kEach) {
        uint32_t len = 0;
        int* v = static_cast<int*>(mrt_mq_pop(mq, &len));
        if (v == nullptr)
            continue; /* a spurious wake-up: pop again */
        ASSERT_EQ(2 * sizeof(int), len);
        EXPECT_EQ(next[v[0]], v[1]); /* each producer's order is kept */
        next[v[0]]++;
        received++;
        free(v);
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(0, mrt_mq_len(mq));
}

TEST(Clocks, PastMsecTruncatesTheNanosecondDifference)
{
    struct Case {
        grtc_time_t a, b;
        int32_t ms;
    } cases[] = {
        {{0, 0}, {1, 999500000}, 1999},
        {{0, 500000000}, {2, 499500000}, 2000},
        {{5, 0}, {5, 999999}, 0},
        {{10, 0}, {9, 0}, -1000},
        {{3, 999000000}, {3, 0}, -999},
        {{-2, 0}, {2, 1000000}, 4001}, /* a counter that wrapped into negative seconds */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_nsec << " -> " << c.b.tv_sec
                                        << "." << c.b.tv_nsec);
        EXPECT_EQ(c.ms, grtc_pastmsec2(&c.a, &c.b));
    }
}

TEST(Clocks, MonotonicReadingsOnlyGrow)
{
    grtc_time_t start;
    grtc_get(&start);
    uint32_t sec = grtc_getsec();
    EXPECT_GE(grtc_pastmsec(&start), 0);
    EXPECT_LT(grtc_pastsec(sec), 5u);
    /* Seconds wrap as unsigned values: a start just before the wrap. */
    uint32_t now = grtc_getsec();
    uint32_t past = grtc_pastsec(0xfffffff6u);
    EXPECT_TRUE(past == now + 10u || past == now + 11u) << now << " " << past;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_LE(start.tv_sec, ts.tv_sec);
}

}  // namespace
