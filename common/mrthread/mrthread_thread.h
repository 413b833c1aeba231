#ifndef MRTHREAD_THREAD_H
#define MRTHREAD_THREAD_H

/* Detached thread with a small stack (the library's threads keep their
 * buffers on the heap); 0, or -1 with the cause logged. */
int mrt_thread_spawn(void* (*fn)(void*), void* arg);

#endif
