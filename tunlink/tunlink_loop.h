#ifndef TUNLINK_LOOP_H
#define TUNLINK_LOOP_H

/*
 * One event loop per context: an epoll set, a timer per item and a queue
 * other threads post items to. Every local socket of the context belongs to
 * it; an item's run function is called on the loop's thread only, when its
 * socket is ready, its time has come or someone posted it.
 */

#include <stdint.h>

typedef struct tl_loop tl_loop_t;

typedef struct tl_loop_item {
    /* Called on the loop's thread: events are the socket's epoll events
     * since the last call (0 when woken by a post or the timer). */
    void (*run)(struct tl_loop_item* it, uint32_t events, uint64_t now_us);
    /* A post holds the owner alive until its run. */
    void (*retain)(struct tl_loop_item* it);
    void (*release)(struct tl_loop_item* it);
    int fd;           /* watched socket, -1 none */
    uint64_t due_us;  /* loop thread: when the timer fires, 0 none */
    uint8_t posted;   /* atomic: on the post queue */
    uint8_t watching; /* loop thread: fd is in the epoll set */
    uint32_t seen;    /* loop thread: events gathered for the next run */
    struct tl_loop_item* next_posted;
} tl_loop_item_t;

/* NULL when the system refuses an epoll set or a thread. */
tl_loop_t* tl_loop_create(const char* thread_name);
/* The loop ends once no item is watched or timed any more, and frees
 * itself; callable from any thread, also the loop's own. */
void tl_loop_shutdown(tl_loop_t* loop);
/* Any thread: run the item soon on the loop's thread. */
void tl_loop_post(tl_loop_t* loop, tl_loop_item_t* it);
/* True on the loop's own thread. */
bool tl_loop_is_current(const tl_loop_t* loop);

/* Loop thread only. Watches fd for input and output (edge triggered);
 * 0, or -1 when epoll refuses it. */
int tl_loop_watch(tl_loop_t* loop, tl_loop_item_t* it);
void tl_loop_unwatch(tl_loop_t* loop, tl_loop_item_t* it);
/* Sets the item's timer (0: none). */
void tl_loop_set_due(tl_loop_t* loop, tl_loop_item_t* it, uint64_t at_us);
/* Items run so far and wake-ups of the loop (tests, benchmarks). */
void tl_loop_counts(const tl_loop_t* loop, uint64_t* runs, uint64_t* wakeups);

#endif
