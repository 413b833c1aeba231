/*
 * Passes heap buffers from producers to a consumer in the order they were pushed. Each push wraps
 * its buffer in a small list item and signals the condition; a pop unlinks the oldest item, frees
 * the wrapper and hands the buffer over. The list and its count change together under the mutex.
 */
#include "common/mrthread/mrthread_mq.h"

#include <stdlib.h>

#include "common/common_assert.h"

mrt_mq_t* mrt_mq_create(void)
{
    mrt_mq_t* mq = (mrt_mq_t*)calloc(1, sizeof *mq);
    if (mq == NULL)
        return NULL;
    list_init(&mq->list);
    mq->count = 0;
    pthread_mutex_init(&mq->mutex, NULL);
    pthread_cond_init(&mq->cond, NULL);
    return mq;
}

int mrt_mq_push(mrt_mq_t* mq, void* buf, uint32_t len)
{
    // A null buffer is refused because a null from pop already means that nothing was taken.
    TL_ASSERT(buf != NULL && len != 0);
    struct mrt_mq_item* item = (struct mrt_mq_item*)malloc(sizeof *item);
    if (item == NULL)
        return -1;
    item->buf = buf;
    item->len = len;
    pthread_mutex_lock(&mq->mutex);
    list_add_tail(&item->link, &mq->list);
    mq->count++;
    pthread_cond_signal(&mq->cond);
    pthread_mutex_unlock(&mq->mutex);
    return 0;
}

void* mrt_mq_pop(mrt_mq_t* mq, uint32_t* len)
{
    void* buf = NULL;
    pthread_mutex_lock(&mq->mutex);
    /* A single wait: the consumer decides after a null whether to stop. */
    if (list_isempty(&mq->list))
        pthread_cond_wait(&mq->cond, &mq->mutex);
    if (!list_isempty(&mq->list)) {
        struct mrt_mq_item* imsg = list_entry(mq->list.next, struct mrt_mq_item, link);
        // Only the wrapper is freed below; the buffer leaves with the caller.
        TL_ASSERT(imsg != NULL);
        list_del(&imsg->link);
        mq->count--;
        buf = imsg->buf;
        if (len != NULL)
            *len = imsg->len;
        free(imsg);
    }
    pthread_mutex_unlock(&mq->mutex);
    return buf;
}

void mrt_mq_pushnull(mrt_mq_t* mq)
{
    pthread_mutex_lock(&mq->mutex);
    // Nothing is queued, so the signal reaches only a thread that is already waiting and is not
    // kept for a later pop.
    pthread_cond_signal(&mq->cond);
    pthread_mutex_unlock(&mq->mutex);
}

int32_t mrt_mq_len(mrt_mq_t* mq)
{
    pthread_mutex_lock(&mq->mutex);
    // A snapshot: other threads may push or pop as soon as the mutex is released.
    int32_t count = mq->count;
    pthread_mutex_unlock(&mq->mutex);
    return count;
}

void mrt_mq_free(mrt_mq_t* mq)
{
    if (mq == NULL)
        return;
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &mq->list)
    {
        // The safe form of the loop is needed because the item holding the link is freed here.
        struct mrt_mq_item* item = list_entry(pos, struct mrt_mq_item, link);
        list_del(pos);
        free(item->buf);
        free(item);
    }
    pthread_cond_destroy(&mq->cond);
    pthread_mutex_destroy(&mq->mutex);
    free(mq);
}
