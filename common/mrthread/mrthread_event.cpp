/*
 * Lets threads sleep until chosen bits of a shared flag word are set. Each waiting thread links a
 * record from its own stack, with its own condition variable, into the event's list; a sender
 * walks that list and signals the records whose mask matches. The receive calls turn their
 * time-outs into an absolute monotonic deadline and share one wait loop. The flags and the list
 * are touched under the event's mutex, which is also what keeps a stack record alive while a
 * sender looks at it.
 */
#include "common/mrthread/mrthread_event.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "common/common_assert.h"

mrt_event_t* mrt_event_create(void)
{
    mrt_event_t* ev = (mrt_event_t*)calloc(1, sizeof *ev);
    if (ev == NULL)
        return NULL;
    pthread_mutex_init(&ev->mutex, NULL);
    ev->flags = 0;
    return ev;
}

void mrt_event_delete(mrt_event_t* ev)
{
    if (ev == NULL)
        return;
    // Waiter records point back into this event's list and their threads sleep on its mutex, so
    // nobody may be inside a wait here.
    TL_ASSERT(ev->waiters == NULL);
    pthread_mutex_destroy(&ev->mutex);
    free(ev);
}

struct mrt_waiter {
    uint32_t mask;
    pthread_cond_t cond;
    struct mrt_waiter* next;
};

void mrt_event_send(mrt_event_t* ev, uint32_t mask)
{
    pthread_mutex_lock(&ev->mutex);
    /* A bit already set woke its waiters when it was set. */
    uint32_t fresh = mask & ~ev->flags;
    ev->flags |= mask;
    for (struct mrt_waiter* w = ev->waiters; fresh != 0 && w != NULL; w = w->next) {
        // The signal is a hint, not a grant: the woken thread tests the flags again, and may find
        // that another receiver has cleared the bit.
        if (w->mask & fresh)
            pthread_cond_signal(&w->cond);
    }
    pthread_mutex_unlock(&ev->mutex);
}

static void waiter_enter(mrt_event_t* ev, struct mrt_waiter* w, uint32_t mask)
{
    /* Deadlines are measured on the monotonic clock so that setting the wall
   * clock can neither stretch nor cut a wait. */
    pthread_condattr_t attr;
    // Called with the event's mutex held, as is waiter_leave, since both change the list.
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &attr);
    pthread_condattr_destroy(&attr);
    w->mask = mask;
    w->next = ev->waiters;
    ev->waiters = w;
}

static void waiter_leave(mrt_event_t* ev, struct mrt_waiter* w)
{
    // Walking the link pointers makes removing the head the same as removing any other record. The
    // loop has no end test, so w must be in the list.
    struct mrt_waiter** p = &ev->waiters;
    while (*p != w)
        p = &(*p)->next;
    *p = w->next;
    pthread_cond_destroy(&w->cond);
}

/* forever: no deadline; otherwise `deadline` is absolute on the monotonic
 * clock (it may lie in the past). */
static uint32_t event_wait(mrt_event_t* ev, uint32_t set_mask, uint32_t options, bool forever,
                           bool test_only, const struct timespec* deadline)
{
    uint32_t got = 0;
    struct mrt_waiter self;
    bool waiting = false;
    pthread_mutex_lock(&ev->mutex);
    for (;;) {
        got = ev->flags & set_mask;
        // With flags 0x1 and mask 0x3, a plain wait returns 0x1 at once, while one with MRT_EV_ALL
        // sleeps until 0x2 is set too.
        if (got != 0 && (!(options & MRT_EV_ALL) || got == set_mask)) {
            if (options & MRT_EV_CLEAR)
                ev->flags &= ~got;
            break;
        }
        // A partial match must not leak out as a result when the wait ends unsatisfied.
        got = 0;
        if (test_only)
            break;
        // Enrolled once, however many wake-ups follow. The mutex is held from the test to the
        // wait, so no send can slip in between.
        if (!waiting) {
            waiter_enter(ev, &self, set_mask);
            waiting = true;
        }
        if (forever) {
            pthread_cond_wait(&self.cond, &ev->mutex);
        } else {
            int ret = pthread_cond_timedwait(&self.cond, &ev->mutex, deadline);
            /* Only a plain wake-up re-tests; a time-out (or a refused deadline,
       * which would otherwise spin) ends the wait. */
            if (ret != 0)
                break;
        }
    }
    if (waiting)
        waiter_leave(ev, &self);
    pthread_mutex_unlock(&ev->mutex);
    return got;
}

uint32_t mrt_event_recv(mrt_event_t* ev, uint32_t set_mask, uint32_t options, uint32_t timeout_sec)
{
    TL_ASSERT(set_mask != 0);
    bool forever = timeout_sec == MRT_WAITING_FOREVER;
    struct timespec deadline = {0, 0};
    // Zero skips the clock because event_wait leaves before it would read the deadline.
    if (!forever && timeout_sec != 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += (time_t)timeout_sec;
    }
    return event_wait(ev, set_mask, options, forever, timeout_sec == 0, &deadline);
}

uint32_t mrt_event_recv_msec(mrt_event_t* ev, uint32_t set_mask, uint32_t options,
                             int32_t timeout_ms)
{
    TL_ASSERT(set_mask != 0);
    bool forever = timeout_ms == -1;
    struct timespec deadline = {0, 0};
    if (!forever && timeout_ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
        deadline.tv_sec += timeout_ms / 1000;
        // The nanoseconds must stay below one second or the timed wait refuses the deadline. With
        // 1500 ms at 10.6 s, 600000000 + 500000000 gives 1100000000, which becomes 12 s and
        // 100000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    /* Other negative time-outs only test, like 0: a deadline in the past. */
    return event_wait(ev, set_mask, options, forever, !forever && timeout_ms <= 0, &deadline);
}

uint32_t mrt_event_recv_usec(mrt_event_t* ev, uint32_t set_mask, uint32_t options,
                             uint32_t timeout_us)
{
    // No value here means forever: the largest time-out, 4294967295, is a wait of about 71
    // minutes.
    TL_ASSERT(set_mask != 0);
    struct timespec deadline = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += (long)(timeout_us % 1000000u) * 1000L;
    deadline.tv_sec += timeout_us / 1000000u;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return event_wait(ev, set_mask, options, false, timeout_us == 0, &deadline);
}
