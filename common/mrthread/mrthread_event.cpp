#include "common/mrthread/mrthread_event.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "common/common_assert.h"

mrt_event_t *mrt_event_create(void) {
  mrt_event_t *ev = (mrt_event_t *)calloc(1, sizeof *ev);
  if (ev == NULL)
    return NULL;
  /* Deadlines are measured on the monotonic clock so that setting the wall
   * clock can neither stretch nor cut a wait. */
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&ev->cond, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&ev->mutex, NULL);
  ev->flags = 0;
  return ev;
}

void mrt_event_delete(mrt_event_t *ev) {
  if (ev == NULL)
    return;
  int ret = pthread_cond_destroy(&ev->cond);
  TL_ASSERT(ret == 0);
  pthread_mutex_destroy(&ev->mutex);
  free(ev);
}

void mrt_event_send(mrt_event_t *ev, uint32_t mask) {
  pthread_mutex_lock(&ev->mutex);
  ev->flags |= mask;
  pthread_cond_broadcast(&ev->cond);
  pthread_mutex_unlock(&ev->mutex);
}

/* forever: no deadline; otherwise `deadline` is absolute on the monotonic
 * clock (it may lie in the past). */
static uint32_t event_wait(mrt_event_t *ev, uint32_t set_mask, uint32_t options, bool forever,
                           bool test_only, const struct timespec *deadline) {
  uint32_t got = 0;
  pthread_mutex_lock(&ev->mutex);
  for (;;) {
    got = ev->flags & set_mask;
    if (got != 0 && (!(options & MRT_EV_ALL) || got == set_mask)) {
      if (options & MRT_EV_CLEAR)
        ev->flags &= ~got;
      break;
    }
    got = 0;
    if (forever) {
      pthread_cond_wait(&ev->cond, &ev->mutex);
    } else if (test_only) {
      break;
    } else {
      int ret = pthread_cond_timedwait(&ev->cond, &ev->mutex, deadline);
      /* Only a plain wake-up re-tests; a time-out (or a refused deadline,
       * which would otherwise spin) ends the wait. */
      if (ret != 0)
        break;
    }
  }
  pthread_mutex_unlock(&ev->mutex);
  return got;
}

uint32_t mrt_event_recv(mrt_event_t *ev, uint32_t set_mask, uint32_t options, uint32_t timeout_sec) {
  TL_ASSERT(set_mask != 0);
  bool forever = timeout_sec == MRT_WAITING_FOREVER;
  struct timespec deadline = {0, 0};
  if (!forever && timeout_sec != 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)timeout_sec;
  }
  return event_wait(ev, set_mask, options, forever, timeout_sec == 0, &deadline);
}

uint32_t mrt_event_recv_msec(mrt_event_t *ev, uint32_t set_mask, uint32_t options, int32_t timeout_ms) {
  TL_ASSERT(set_mask != 0);
  bool forever = timeout_ms == -1;
  struct timespec deadline = {0, 0};
  if (!forever && timeout_ms > 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    deadline.tv_sec += timeout_ms / 1000;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  /* Other negative time-outs only test, like 0: a deadline in the past. */
  return event_wait(ev, set_mask, options, forever, !forever && timeout_ms <= 0, &deadline);
}
