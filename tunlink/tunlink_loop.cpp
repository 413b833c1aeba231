/*
 * Drives many items from one thread, calling each item's run when its descriptor has events, when
 * it was posted or when its timer is due. Every round waits in epoll, gathers events into the
 * items, turns ready items into posts, runs the posted list and then the due timers. Other threads
 * enter through the lock-free posted list and an eventfd that wakes the sleeping thread. Timers
 * have no lock and belong to the loop's thread. The loop itself is freed when both the thread and
 * the owner have dropped their references.
 */
#include "tunlink/tunlink_loop.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "common/common_log.h"
#include "common/common_time.h"
#include "common/mrthread/mrthread_thread.h"

#define LOOP_EVENTS_MAX 256

struct tl_loop {
    int ep;
    int wake_fd;
    pthread_t self; /* atomic: set by the loop's thread when it starts */
    uint32_t refs;  /* atomic: the thread's and the owner's */
    char name[16];
    uint8_t stop;           /* atomic */
    uint8_t sleeping;       /* atomic: in epoll_wait, a post must wake it */
    tl_loop_item_t* posted; /* atomic: pushed by any thread, newest first */
    // Ordered by time, then by pointer, so items due at the same microsecond can coexist. The set
    // holds bare pointers: an item must leave it before it is freed.
    std::set<std::pair<uint64_t, tl_loop_item_t*>> timers; /* loop thread */
    uint64_t runs;                                         /* atomic */
    uint64_t wakeups;                                      /* atomic */
};

// Drops one reference; whichever of the thread and the owner comes last closes the descriptors.
static void loop_free(tl_loop_t* loop)
{
    if (__atomic_sub_fetch(&loop->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    close(loop->ep);
    close(loop->wake_fd);
    delete loop;
}

// Zero means no timer. While an item is in the set, its due_us must equal the key there, because
// the erase looks it up by that value; hence the old entry goes before due_us changes.
void tl_loop_set_due(tl_loop_t* loop, tl_loop_item_t* it, uint64_t at_us)
{
    if (it->due_us == at_us)
        return;
    if (it->due_us != 0)
        loop->timers.erase({it->due_us, it});
    it->due_us = at_us;
    if (at_us != 0)
        loop->timers.insert({at_us, it});
}

int tl_loop_watch(tl_loop_t* loop, tl_loop_item_t* it)
{
    // An item without a descriptor also gives 0, so success does not mean it is being watched.
    if (it->watching || it->fd < 0)
        return 0;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    // Edge-triggered: an event is reported on a change, so run has to read or write until the call
    // would block, or it may wait for an edge that does not come.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = it;
    if (epoll_ctl(loop->ep, EPOLL_CTL_ADD, it->fd, &ev) != 0) {
        TL_LOG("[error]: epoll_ctl add fd=%d failed, errno = %d", it->fd, errno);
        return -1;
    }
    it->watching = 1;
    return 0;
}

// Ends events and the timer but does not take back a post, so the item may still run once
// afterwards. Call it before closing the descriptor, which the removal names.
void tl_loop_unwatch(tl_loop_t* loop, tl_loop_item_t* it)
{
    if (it->watching) {
        epoll_ctl(loop->ep, EPOLL_CTL_DEL, it->fd, NULL);
        it->watching = 0;
    }
    tl_loop_set_due(loop, it, 0);
}

void tl_loop_post(tl_loop_t* loop, tl_loop_item_t* it)
{
    // The flag lets an item be queued once at a time; further posts before its turn merge into
    // that one.
    uint8_t was = 0;
    if (!__atomic_compare_exchange_n(&it->posted, &was, (uint8_t)1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    // The reference must be taken before the push: once the item is visible, the loop may run and
    // release it at once.
    it->retain(it);
    tl_loop_item_t* head = __atomic_load_n(&loop->posted, __ATOMIC_ACQUIRE);
    do {
        // A failed exchange loads the new head, so the link has to be set again on each try.
        it->next_posted = head;
    } while (!__atomic_compare_exchange_n(&loop->posted, &head, it, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    /* The loop looks at the queue before it sleeps again: only a sleeping
     * loop, and only for the first item, needs the system call. */
    if (head == NULL && __atomic_load_n(&loop->sleeping, __ATOMIC_SEQ_CST) &&
        !tl_loop_is_current(loop)) {
        // The result can be ignored: a write that would overflow the counter means that the
        // eventfd is already readable.
        uint64_t one = 1;
        ssize_t w = write(loop->wake_fd, &one, sizeof(one));
        (void)w;
    }
}

bool tl_loop_is_current(const tl_loop_t* loop)
{
    return pthread_equal(pthread_self(), __atomic_load_n(&loop->self, __ATOMIC_ACQUIRE));
}

void tl_loop_counts(const tl_loop_t* loop, uint64_t* runs, uint64_t* wakeups)
{
    *runs = __atomic_load_n(&loop->runs, __ATOMIC_RELAXED);
    *wakeups = __atomic_load_n(&loop->wakeups, __ATOMIC_RELAXED);
}

static void loop_run_item(tl_loop_t* loop, tl_loop_item_t* it, uint64_t now_us)
{
    // Events are taken and cleared before the run, so later ones count for a new turn. An item run
    // only for a post or a timer sees 0.
    uint32_t ev = it->seen;
    it->seen = 0;
    __atomic_add_fetch(&loop->runs, 1, __ATOMIC_RELAXED);
    it->run(it, ev, now_us);
}

/* Items posted since the last look, oldest first; each run drops the
 * post's reference afterwards. */
static void loop_run_posted(tl_loop_t* loop)
{
    // Takes the whole list in one step; items posted during these runs wait for the next round.
    tl_loop_item_t* list = __atomic_exchange_n(&loop->posted, (tl_loop_item_t*)NULL,
                                               __ATOMIC_ACQ_REL);
    tl_loop_item_t* fifo = NULL;
    // Pushing puts the newest first, so the list is reversed: C, B, A becomes A, B, C.
    while (list != NULL) {
        tl_loop_item_t* next = list->next_posted;
        list->next_posted = fifo;
        fifo = list;
        list = next;
    }
    while (fifo != NULL) {
        tl_loop_item_t* it = fifo;
        fifo = it->next_posted;
        // Cleared after next_posted was read, as a new post may overwrite that link, and before
        // the run, so that a post made during it queues another turn.
        __atomic_store_n(&it->posted, 0, __ATOMIC_RELEASE);
        loop_run_item(loop, it, grtc_now_us());
        it->release(it);
    }
}

static void loop_run_due(tl_loop_t* loop, uint64_t now_us)
{
    while (!loop->timers.empty()) {
        // Looked up afresh each time, because a run may add or remove timers and leave a kept
        // iterator invalid.
        auto first = loop->timers.begin();
        if (first->first > now_us)
            return;
        tl_loop_item_t* it = first->second;
        loop->timers.erase(first);
        // With the entry gone and due_us 0, run can set any new time, even the same one. The loop
        // holds no reference here and does not touch the item after its run.
        it->due_us = 0;
        loop_run_item(loop, it, now_us);
    }
}

static void loop_wait(tl_loop_t* loop, struct epoll_event* evs, int* n)
{
    struct timespec ts;
    struct timespec* tsp = NULL;
    // The order matters: this side sets sleeping and then reads posted, while a poster pushes and
    // then reads sleeping. With sequentially consistent operations at least one sees the other, so
    // no post is slept through.
    __atomic_store_n(&loop->sleeping, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&loop->posted, __ATOMIC_SEQ_CST) != NULL) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
        tsp = &ts;
    } else if (!loop->timers.empty()) {
        // Sleeps until the earliest timer, or not at all if it is overdue: 2500000 us becomes 2 s
        // and 500000000 ns. With neither posts nor timers, tsp stays NULL and the wait has no
        // limit.
        uint64_t now = grtc_now_us();
        uint64_t at = loop->timers.begin()->first;
        uint64_t d = at > now ? at - now : 0;
        ts.tv_sec = (time_t)(d / 1000000u);
        ts.tv_nsec = (long)(d % 1000000u) * 1000;
        tsp = &ts;
    }
    *n = epoll_pwait2(loop->ep, evs, LOOP_EVENTS_MAX, tsp, NULL);
    // Only atomic operations follow the wait, so errno is still its own when loop_thread checks n.
    __atomic_store_n(&loop->sleeping, 0, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&loop->wakeups, 1, __ATOMIC_RELAXED);
}

static void* loop_thread(void* arg)
{
    tl_loop_t* loop = (tl_loop_t*)arg;
    __atomic_store_n(&loop->self, pthread_self(), __ATOMIC_RELEASE);
    pthread_setname_np(pthread_self(), loop->name);
    struct epoll_event evs[LOOP_EVENTS_MAX];
    while (!__atomic_load_n(&loop->stop, __ATOMIC_ACQUIRE)) {
        int n = 0;
        loop_wait(loop, evs, &n);
        // An interrupted wait is no failure: no events are gathered, but posts and timers still
        // get their turn.
        if (n < 0 && errno != EINTR) {
            TL_LOG("[error]: epoll_wait failed, errno = %d", errno);
            break;
        }
        /* Gather first: one item's run may end another. */
        tl_loop_item_t* ready[LOOP_EVENTS_MAX];
        int nready = 0;
        for (int i = 0; i < n; i++) {
            tl_loop_item_t* it = (tl_loop_item_t*)evs[i].data.ptr;
            if (it == NULL) {
                // A null pointer marks the eventfd. It is level-triggered, so without this read,
                // which resets the counter, every later wait would return at once.
                uint64_t v;
                ssize_t r = read(loop->wake_fd, &v, sizeof(v));
                (void)r;
                continue;
            }
            // Events add up in seen; an item enters the list only when seen was empty, so it is
            // listed once.
            if (it->seen == 0)
                ready[nready++] = it;
            it->seen |= evs[i].events;
        }
        /* A ready item is posted to itself, which holds it alive until its
         * turn even if an earlier run ends it. */
        for (int i = 0; i < nready; i++)
            tl_loop_post(loop, ready[i]);
        loop_run_posted(loop);
        // A posted item may have shut the loop down; due timers are then not run.
        if (__atomic_load_n(&loop->stop, __ATOMIC_ACQUIRE))
            break;
        loop_run_due(loop, grtc_now_us());
    }
    loop_free(loop);
    return NULL;
}

tl_loop_t* tl_loop_create(const char* thread_name)
{
    tl_loop_t* loop = new tl_loop_t();
    loop->ep = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    snprintf(loop->name, sizeof(loop->name), "%s", thread_name);
    // Both references must exist before the thread starts, as it drops its own when it ends.
    loop->refs = 2;
    pthread_t thread;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = NULL;
    // The thread is created last, so on any failure nobody else uses the loop and it can be
    // deleted directly, without counting references.
    if (loop->ep < 0 || loop->wake_fd < 0 ||
        epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0 ||
        pthread_create(&thread, NULL, loop_thread, loop) != 0) {
        TL_LOG("[error]: no event loop, errno = %d", errno);
        if (loop->ep >= 0)
            close(loop->ep);
        if (loop->wake_fd >= 0)
            close(loop->wake_fd);
        delete loop;
        return NULL;
    }
    pthread_detach(thread);
    return loop;
}

// Does not wait for the thread, which may still be finishing a run. The caller must not use the
// loop afterwards.
void tl_loop_shutdown(tl_loop_t* loop)
{
    if (loop == NULL)
        return;
    __atomic_store_n(&loop->stop, 1, __ATOMIC_RELEASE);
    // The wake-up has to come before the owner's reference is dropped, as the loop may be gone
    // after that. On the loop's own thread none is needed: it checks stop before it sleeps again.
    if (!tl_loop_is_current(loop)) {
        uint64_t one = 1;
        ssize_t w = write(loop->wake_fd, &one, sizeof(one));
        (void)w;
    }
    loop_free(loop);
}
