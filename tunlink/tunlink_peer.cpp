/*
 * Keeps the record of one remote end: a counted object with its name, its session maps by kind and
 * the host's release callback. A peer starts with one reference, attaching it to the context's map
 * takes another, and detaching gives that one back. Destroying it ends the sessions and drops the
 * caller's reference but does not take it off the context's map; the last release calls the host
 * and frees the memory.
 */
#include "tunlink/tunlink_peer.h"

#include <stdlib.h>
#include <string.h>

#include "common/common_log.h"
#include "common/common_ptrvec.h"
#include "tunlink/tunlink_secure.h"
#include "tunlink/tunlink_session.h"

// Runs on the last release. The callback is copied out under the lock and called after the lock is
// gone, so the host is not called with it held.
static void peer_release_fn(tunlink_peer_t* peer)
{
    pthread_mutex_lock(&peer->start_lock);
    tunlink_release_cb cb = peer->release_cb;
    void* arg = peer->release_arg;
    pthread_mutex_unlock(&peer->start_lock);
    pthread_mutex_destroy(&peer->start_lock);
    if (cb != NULL)
        cb(arg);
    for (int k = 0; k < SS_TYPE_NUM; k++)
        u32map_free(peer->sessions[k]);
    free(peer->name);
    // Saved before the peer is freed: the context reference taken at creation goes last.
    tunlink_context_t* context = peer->context;
    free(peer);
    context_release(context);
}

static tunlink_peer_t* peer_create_mtu(tunlink_context_t* context, const char* name,
                                       uint32_t session, tunlink_release_cb release_cb,
                                       void* release_arg, int32_t txmtu)
{
    tunlink_peer_t* peer = (tunlink_peer_t*)calloc(1, sizeof(*peer));
    TL_ASSERT(peer != NULL);
    RETAIN(context);
    peer->context = context;
    peer->name = strdup(name);
    TL_ASSERT(peer->name != NULL);
    peer->session = session;
    peer->refcnt = 1;
    peer->release = peer_release_fn;
    peer->release_arg = release_arg;
    peer->release_cb = release_cb;
    for (int k = 0; k < SS_TYPE_NUM; k++) {
        peer->sessions[k] = u32map_init();
        TL_ASSERT(peer->sessions[k] != NULL);
    }
    pthread_mutex_init(&peer->start_lock, NULL);
    peer->txmtu = txmtu;
    peer->p2p = PEER_P2P_UNTESTED;
    return peer;
}

tunlink_peer_t* peer_create(tunlink_context_t* context, const char* name, uint32_t session,
                            tunlink_release_cb release_cb, void* release_arg)
{
    int32_t txmtu = secure_p2p_txmtu(context, name, session);
    return peer_create_mtu(context, name, session, release_cb, release_arg, txmtu);
}

void peer_retain(tunlink_peer_t* peer)
{
    RETAIN(peer);
}

void peer_release(tunlink_peer_t* peer)
{
    TL_RELEASE(peer);
}

static void peer_retain_cb(void* e)
{
    peer_retain((tunlink_peer_t*)e);
}

int peer_attach(tunlink_peer_t* peer)
{
    // The map's reference is taken before the peer becomes visible; otherwise another thread could
    // detach it and release a reference not yet taken.
    peer_retain(peer);
    if (map_add(peer->context->map, peer->name, strlen(peer->name), peer) != 0) {
        peer_release(peer);
        return -1;
    }
    return 0;
}

void peer_detach(tunlink_peer_t* peer)
{
    if (map_del_specified(peer->context->map, peer->name, strlen(peer->name), peer) == 1)
        peer_release(peer);
}

void peer_destroy(tunlink_peer_t* peer)
{
    /* Sessions end outside the maps' locks: their release calls the host. */
    ptrvec_t sessions = {NULL, 0, 0};
    // ptrvec_collect_cb is passed without a target of its own, so the vector is set here and unset
    // again after the shutdowns, before it goes out of scope.
    ptrvec_collect_into(&sessions);
    for (int k = 0; k < SS_TYPE_NUM; k++)
        u32map_shutdown(peer->sessions[k], ptrvec_collect_cb);
    ptrvec_collect_into(NULL);
    for (size_t i = 0; i < sessions.n; i++)
        session_destroy((tunlink_session_t*)sessions.v[i]);
    ptrvec_free(&sessions);
    peer_release(peer);
}

static void session_retain_cb(void* e)
{
    session_retain((tunlink_session_t*)e);
}

tunlink_session_t* peer_retain_session(tunlink_peer_t* peer, uint32_t key, uint8_t type)
{
    if (type >= SS_TYPE_NUM)
        return NULL;
    void* out = NULL;
    // The retain goes into the lookup as a callback; retaining the returned pointer afterwards
    // would leave a gap in which the last reference could be dropped.
    if (u32map_get_and_cb(peer->sessions[type], key, &out, session_retain_cb) != 0)
        return NULL;
    return (tunlink_session_t*)out;
}

int peer_is_started(tunlink_peer_t* peer)
{
    pthread_mutex_lock(&peer->start_lock);
    int started = peer->release_cb != NULL;
    pthread_mutex_unlock(&peer->start_lock);
    return started;
}

int peer_set_started(tunlink_peer_t* peer, tunlink_release_cb release_cb, void* release_arg)
{
    int ret = -1;
    pthread_mutex_lock(&peer->start_lock);
    // The first caller wins; a later one gets -1 and its callback is not stored. The mark is the
    // callback itself, so it must not be NULL.
    if (peer->release_cb == NULL) {
        peer->release_cb = release_cb;
        peer->release_arg = release_arg;
        ret = 0;
    }
    pthread_mutex_unlock(&peer->start_lock);
    return ret;
}

struct peer_create_args {
    tunlink_context_t* ctx;
    const char* name;
    uint32_t session;
    tunlink_release_cb release_cb;
    void* release_arg;
    int32_t txmtu;
};

/* Runs under the map's write lock, so it calls nothing outside. */
static void* peer_create_cb(void* arg)
{
    peer_create_args* a = (peer_create_args*)arg;
    return peer_create_mtu(a->ctx, a->name, a->session, a->release_cb, a->release_arg, a->txmtu);
}

tunlink_peer_t* context_retain_f_peer(tunlink_context_t* ctx, const char* name, uint32_t session,
                                      tunlink_release_cb release_cb, void* release_arg)
{
    // Worked out before the map is locked, because peer_create_cb may call nothing outside. It
    // serves a new peer only, like the other creation arguments.
    int32_t txmtu = secure_p2p_txmtu(ctx, name, session);
    peer_create_args a = {ctx, name, session, release_cb, release_arg, txmtu};
    void* out = NULL;
    if (map_get_or_add_cb(ctx->map, name, strlen(name), &out, peer_retain_cb, peer_create_cb, &a) !=
            0 ||
        out == NULL)
        return NULL;
    return (tunlink_peer_t*)out;
}
