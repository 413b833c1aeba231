#ifndef MRTHREAD_MQ_H
#define MRTHREAD_MQ_H

#include <pthread.h>
#include <stdint.h>

#include "common/common_list.h"

/* Blocking message queue, many producers and one consumer. The queue owns a
 * pushed heap buffer until it is popped; the popper then frees it. */

struct mrt_mq_item {
    void* buf;
    uint32_t len;
    struct list_head link;
};

typedef struct mrt_mq {
    struct list_head list; /* oldest first */
    int32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} mrt_mq_t;

mrt_mq_t* mrt_mq_create(void);
/* 0, or -1 when no item could be allocated (the buffer stays the caller's). */
int mrt_mq_push(mrt_mq_t* mq, void* buf, uint32_t len);
/* Waits once when empty: NULL after mrt_mq_pushnull or a spurious wake-up,
 * so consumers re-check their stop condition and pop again. */
void* mrt_mq_pop(mrt_mq_t* mq, uint32_t* len);
/* Wakes a waiting popper, which then gets NULL. */
void mrt_mq_pushnull(mrt_mq_t* mq);
int32_t mrt_mq_len(mrt_mq_t* mq);
/* Frees queued items with their buffers. Nobody may be waiting in it. */
void mrt_mq_free(mrt_mq_t* mq);

#endif
