#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include "common/mrthread/mrthread_event.h"

/* Records the deadline that timed waits hand to the C library, then waits
 * for real. */
static struct timespec g_last_deadline;

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* abstime)
{
    using fn_t = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    static fn_t real = reinterpret_cast<fn_t>(
        dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
    g_last_deadline = *abstime;
    return real(cond, mutex, abstime);
}

namespace {

double seconds(const timespec& ts)
{
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Deadlines live on the monotonic clock, so that setting the wall clock
 * cannot stretch or cut a wait. */
TEST(EventClock, DeadlinesAreMeasuredOnTheMonotonicClock)
{
    mrt_event_t* ev = mrt_event_create();
    enum { SEC, MSEC, USEC };
    struct Case {
        int unit;
        int32_t timeout;
        double expect_s;
    } cases[] = {{MSEC, 20, 0.02},
                 {MSEC, 1999, 1.999},
                 {SEC, 1, 1.0},
                 {USEC, 250, 0.00025},
                 {USEC, 999999, 0.999999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        timespec before;
        clock_gettime(CLOCK_MONOTONIC, &before);
        g_last_deadline = {0, 0};
        /* A set bit outside the mask keeps the wait from returning early. */
        mrt_event_send(ev, 0x1);
        uint32_t got = c.unit == MSEC   ? mrt_event_recv_msec(ev, 0x2, 0, c.timeout)
                       : c.unit == USEC ? mrt_event_recv_usec(ev, 0x2, 0, (uint32_t)c.timeout)
                                        : mrt_event_recv(ev, 0x2, 0, (uint32_t)c.timeout);
        EXPECT_EQ(0u, got);
        ASSERT_NE(0, g_last_deadline.tv_sec);
        EXPECT_LT(g_last_deadline.tv_nsec, 1000000000L);
        double offset = seconds(g_last_deadline) - seconds(before);
        EXPECT_GE(offset, c.expect_s - 0.001);
        EXPECT_LT(offset, c.expect_s + 1.0);
        /* Not rounded up to a millisecond (a pacer's waits are shorter). */
        if (c.unit == USEC) {
            EXPECT_LT(offset, c.expect_s + 0.05);
        }
    }
    mrt_event_delete(ev);
}

}  // namespace
