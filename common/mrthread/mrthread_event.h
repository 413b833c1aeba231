#ifndef MRTHREAD_EVENT_H
#define MRTHREAD_EVENT_H

#include <pthread.h>
#include <stdint.h>

/* Event flags: threads wake each other and report their exit by setting
 * bits. A send wakes only the waiters whose mask holds a bit it newly set:
 * several threads share one event, and waking all of them for every bit cost
 * more context switches than the data they move. */

#define MRT_EV_ALL   1 /* wait until all bits of the mask are set */
#define MRT_EV_CLEAR 2 /* clear the bits that are returned */

/* Wait without limit: 4294967295 seconds, or -1 milliseconds. */
#define MRT_WAITING_FOREVER 0xFFFFFFFFu

struct mrt_waiter;

typedef struct mrt_event {
    uint32_t flags;
    pthread_mutex_t mutex;
    struct mrt_waiter* waiters; /* threads inside a wait, under mutex */
} mrt_event_t;

mrt_event_t* mrt_event_create(void);
void mrt_event_delete(mrt_event_t* ev);
void mrt_event_send(mrt_event_t* ev, uint32_t mask);
/* The bits of flags & set_mask that satisfied the wait, or 0 on time-out.
 * A time-out of 0 only tests. */
uint32_t mrt_event_recv(mrt_event_t* ev, uint32_t set_mask, uint32_t options, uint32_t timeout_sec);
uint32_t mrt_event_recv_msec(mrt_event_t* ev, uint32_t set_mask, uint32_t options,
                             int32_t timeout_ms);
/* As mrt_event_recv_msec, for waits shorter than the millisecond (a pacer's). */
uint32_t mrt_event_recv_usec(mrt_event_t* ev, uint32_t set_mask, uint32_t options,
                             uint32_t timeout_us);

#endif
