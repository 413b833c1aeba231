/*
 * Starts a detached thread with a fixed stack size and turns any creation error into a logged -1.
 */
#include "common/mrthread/mrthread_thread.h"

#include <pthread.h>

#include "common/common_log.h"

#define MRT_THREAD_STACK (256 * 1024)

int mrt_thread_spawn(void* (*fn)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, MRT_THREAD_STACK);
    pthread_t tid;
    int r = pthread_create(&tid, &attr, fn, arg);
    // The new thread no longer needs the attributes once pthread_create has returned.
    pthread_attr_destroy(&attr);
    if (r != 0) {
        TL_LOG("[error]: pthread_create failed, ret = %d", r);
        return -1;
    }
    return 0;
}
