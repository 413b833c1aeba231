#ifndef TUNLINK_CONTEXT_H
#define TUNLINK_CONTEXT_H

/*
 * One login: the rendezvous client, the host's callbacks and the peers.
 * Contexts, peers and sessions are reference counted: the creator holds
 * the first reference, every container, thread and look-up one more, and
 * the object's release function runs on whichever thread drops the last.
 */

#include <stddef.h>
#include <stdint.h>

#include "common/common_assert.h"
#include "common/map/map.h"
#include "tunlink.h"
#include "tunlink/tunlink_transport.h"

/* Gives back one reference; the last one runs the object's release. */
#define TL_RELEASE(obj)                                                              \
    do {                                                                             \
        uint32_t tl_old_ = __atomic_fetch_sub(&(obj)->refcnt, 1, __ATOMIC_ACQ_REL);  \
        if (tl_old_ == 0)                                                            \
            tl_assert_fail("(" #obj ")->refcnt != 0", __FILE__, __LINE__, __func__); \
        if (tl_old_ == 1)                                                            \
            (obj)->release(obj);                                                     \
    } while (0)

struct tunlink_context {
    void* cli;
    const tunlink_transport_t* tp;
    uint32_t refcnt;
    void (*release)(struct tunlink_context* context);
    void* usrdata;
    /* Callbacks are read by library threads; set and read atomically. */
    tunlink_exit_cb exit_cb;
    tunlink_p2p_connect_cb p2p_connect_cb;
    tunlink_session_close_cb session_close_cb;
    tunlink_session_p2r_cb session_p2r_cb;
    tunlink_session_r2p_cb session_r2p_cb;
    tunlink_accept_cb accept_cb; /* NULL: serve nobody */
    uint32_t max_sessions;       /* per peer, of those it opened; atomic */
    tunlink_peer_auth_cb peer_auth_cb;
    struct tunlink_secure* sec; /* set once with the identity; atomic */
    map_t* map;                 /* peers by name */
    struct tl_loop* loop;       /* every local socket and session sender */
};

void context_create(tunlink_context_t* ctx, void* cli, const tunlink_transport_t* tp,
                    tunlink_exit_cb exit_cb, void* usrdata);
int context_attach(tunlink_context_t* ctx);
/* 1 when this call removed it from the registry, else 0. */
int context_detach(tunlink_context_t* ctx);
void context_destroy(tunlink_context_t* ctx);
tunlink_context_t* g_map_retain_context(tunlink_context_t* ctx);
void context_retain(tunlink_context_t* context);
void context_release(tunlink_context_t* context);

/*
 * Marks the current thread as one of the rendezvous client's while a
 * handler runs: a context whose last reference goes there is freed on a
 * helper thread, because freeing the client waits for its own threads.
 */
void context_enter_client_thread(void);
void context_leave_client_thread(void);
/* Number of context releases handed to helper threads so far (tests). */
uint32_t context_deferred_releases(void);

/* The context's peer of that name, retained; NULL if none. */
struct tunlink_peer* context_retain_peer(tunlink_context_t* ctx, const char* name);

#define CALLBACK_LOAD(p)     __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define CALLBACK_STORE(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)

#endif
