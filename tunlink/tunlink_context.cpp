/*
 * Keeps the life of a login context by reference count, from creation to the freeing of its
 * client, peer map and loop. context_create gives the creator the first reference and
 * context_attach adds one for the process-wide registry, which g_map_retain_context searches by
 * address. At the end context_detach gives back the registry's reference, and context_destroy ends
 * the peers and gives back the creator's. Whoever drops the last reference triggers the freeing,
 * which moves to a helper thread when that happens inside a client handler.
 */
#include "tunlink/tunlink_context.h"
#include "tunlink/tunlink_loop.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "common/common_log.h"
#include "common/common_ptrvec.h"
#include "common/mrthread/mrthread_thread.h"
#include "tunlink/tunlink_peer.h"
#include "tunlink/tunlink_secure.h"
#include "tunlink/tunlink_session.h"

static map_t* g_map;

/* Live contexts are keyed in g_map by their address. */
static uintptr_t ctx_key(const tunlink_context_t* ctx)
{
    return (uintptr_t)ctx;
}
static pthread_once_t g_map_once = PTHREAD_ONCE_INIT;
// A per-thread depth rather than a flag, so that leaving a nested handler (2 to 1) keeps the
// thread marked until the outer one returns.
static thread_local int g_client_thread_depth;
static uint32_t g_deferred_releases;

static void g_map_init(void)
{
    g_map = map_init();
    TL_ASSERT(g_map != NULL);
}

// The peer map must already be empty. The exit callback comes after the client is freed, and this
// code does not use usrdata again after it.
static void context_free(tunlink_context_t* context)
{
    TL_ASSERT(map_getfirst(context->map) == NULL);
    context->tp->free(context->cli);
    secure_free(context->sec);
    tunlink_exit_cb exit_cb = CALLBACK_LOAD(context->exit_cb);
    if (exit_cb != NULL)
        exit_cb(context->usrdata);
    map_free(context->map);
    /* No session is left to hold the loop: it ends after this run. */
    tl_loop_shutdown(context->loop);
    free(context);
}

static void* context_free_thread(void* arg)
{
    context_free((tunlink_context_t*)arg);
    return NULL;
}

static void context_release_fn(tunlink_context_t* context)
{
    if (g_client_thread_depth > 0) {
        __atomic_add_fetch(&g_deferred_releases, 1, __ATOMIC_RELAXED);
        if (mrt_thread_spawn(context_free_thread, context) == 0)
            return;
        /* No thread to hand it to: leaking beats waiting for ourselves. */
        TL_LOG("[error]: cannot free context %p off the client thread, leaked", (void*)context);
        return;
    }
    context_free(context);
}

void context_enter_client_thread(void)
{
    g_client_thread_depth++;
}

void context_leave_client_thread(void)
{
    g_client_thread_depth--;
}

uint32_t context_deferred_releases(void)
{
    return __atomic_load_n(&g_deferred_releases, __ATOMIC_RELAXED);
}

void context_create(tunlink_context_t* ctx, void* cli, const tunlink_transport_t* tp,
                    tunlink_exit_cb exit_cb, void* usrdata)
{
    pthread_once(&g_map_once, g_map_init);
    ctx->cli = cli;
    ctx->tp = tp;
    ctx->refcnt = 1;
    ctx->release = context_release_fn;
    ctx->usrdata = usrdata;
    ctx->exit_cb = exit_cb;
    ctx->p2p_connect_cb = NULL;
    ctx->session_close_cb = NULL;
    ctx->session_p2r_cb = NULL;
    ctx->session_r2p_cb = NULL;
    ctx->accept_cb = NULL;
    ctx->max_sessions = TUNLINK_MAX_SESSIONS_DEFAULT;
    ctx->peer_auth_cb = NULL;
    ctx->sec = NULL;
    ctx->map = map_init();
    ctx->loop = tl_loop_create("tl-loop");
    TL_ASSERT(ctx->map != NULL && ctx->loop != NULL);
}

void context_retain(tunlink_context_t* context)
{
    RETAIN(context);
}

void context_release(tunlink_context_t* context)
{
    TL_RELEASE(context);
}

static void context_retain_cb(void* e)
{
    context_retain((tunlink_context_t*)e);
}

// Needs an earlier context_create, which sets up g_map. The registry's reference is taken before
// the entry becomes visible; if adding fails it is given back, so the count goes 1, 2, 1 and the
// caller still owns its own.
int context_attach(tunlink_context_t* ctx)
{
    context_retain(ctx);
    uintptr_t key = ctx_key(ctx);
    if (map_add(g_map, &key, sizeof(key), ctx) != 0) {
        context_release(ctx);
        return -1;
    }
    return 0;
}

// Only the call that really removes the entry drops the registry's reference, so a repeated detach
// returns 0 and leaves the count alone.
int context_detach(tunlink_context_t* ctx)
{
    uintptr_t key = ctx_key(ctx);
    if (map_del_specified(g_map, &key, sizeof(key), ctx) != 1)
        return 0;
    context_release(ctx);
    return 1;
}

void context_destroy(tunlink_context_t* ctx)
{
    /* Take the peers out under the lock, end them outside it: their ends
     * run host callbacks, which must not run under a library lock. */
    ptrvec_t peers = {NULL, 0, 0};
    ptrvec_collect_into(&peers);
    map_shutdown(ctx->map, ptrvec_collect_cb);
    ptrvec_collect_into(NULL);
    for (size_t i = 0; i < peers.n; i++)
        peer_destroy((tunlink_peer_t*)peers.v[i]);
    ptrvec_free(&peers);
    context_release(ctx);
}

static void peer_retain_cb(void* e)
{
    peer_retain((tunlink_peer_t*)e);
}

// The peer is retained inside the look-up, not after it returns, when a removal could already have
// dropped its last reference. The caller must release the result.
tunlink_peer_t* context_retain_peer(tunlink_context_t* ctx, const char* name)
{
    void* out = NULL;
    if (map_get_and_cb(ctx->map, name, strlen(name), &out, peer_retain_cb) != 0)
        return NULL;
    return (tunlink_peer_t*)out;
}

// The pointer serves only as a key and is not dereferenced here, so one that is not registered
// gives NULL. The once call lets this run before any context exists.
tunlink_context_t* g_map_retain_context(tunlink_context_t* ctx)
{
    pthread_once(&g_map_once, g_map_init);
    void* out = NULL;
    uintptr_t key = ctx_key(ctx);
    if (map_get_and_cb(g_map, &key, sizeof(key), &out, context_retain_cb) != 0)
        return NULL;
    return (tunlink_context_t*)out;
}
