/*
 * Implements the client calls and the handlers that the rendezvous client invokes. A login builds
 * a context and registers it; tunlink_client_start then connects to a peer, runs the handshake and
 * opens one listening session per port mapping. At the other end a CONNECT message leads through
 * handle_msg to deal_connect, which creates the serving session, and later messages find their
 * session by peer name, fd and session number. Calls and handlers that get a context as a handle
 * look it up in the registry first, and the reference this yields must be given back on each path,
 * by a release or by the destroy that takes its place.
 */
#include "tunlink/tunlink_client.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/common_log.h"
#include "common/common_net.h"
#include "common/common_protowire.h"
#include "common/common_str.h"
#include "ravuz_client.h"
#include "tunlink/protomsg.h"
#include "tunlink/tunlink_context.h"
#include "tunlink/tunlink_peer.h"
#include "tunlink/tunlink_secure.h"
#include "tunlink/tunlink_session.h"
#include "tunlink/tunlink_tls.h"

/* ---- login and logout ---- */

tunlink_context_t* tunlink_context_open(void* cli, const tunlink_transport_t* tp,
                                        tunlink_exit_cb exit_cb, void* usrdata)
{
    // The caller brings its own rendezvous client here, so no handlers are set on it, unlike in
    // tunlink_client_login_full. The returned pointer carries no reference of its own: later calls
    // look it up again.
    tunlink_context_t* ctx = (tunlink_context_t*)calloc(1, sizeof(*ctx));
    TL_ASSERT(ctx != NULL);
    context_create(ctx, cli, tp, exit_cb, usrdata);
    int ret = context_attach(ctx);
    TL_ASSERT(ret == 0);
    context_release(ctx); /* the registry keeps it */
    return ctx;
}

TUNLINK_API tunlink_context_t* tunlink_client_login(const tunlink_login_param* p)
{
    return tunlink_client_login_id(p, &tunlink_ravuz_transport, NULL);
}

TUNLINK_API tunlink_context_t*
tunlink_client_login_keyed(const tunlink_login_param* p, const tunlink_tls_param* tls,
                           const uint8_t secret_key[TUNLINK_KEY_BYTES])
{
    // Refused here because tunlink_client_login_full takes a null key as "no identity" and would
    // log in without one.
    if (secret_key == NULL)
        return NULL;
    return tunlink_client_login_full(p, tls, &tunlink_ravuz_transport, secret_key);
}

tunlink_context_t* tunlink_client_login_tp(const tunlink_login_param* p,
                                           const tunlink_transport_t* tp)
{
    return tunlink_client_login_full(p, NULL, tp, NULL);
}

tunlink_context_t* tunlink_client_login_tls_tp(const tunlink_login_param* p,
                                               const tunlink_tls_param* tls,
                                               const tunlink_transport_t* tp)
{
    return tunlink_client_login_full(p, tls, tp, NULL);
}

tunlink_context_t* tunlink_client_login_id(const tunlink_login_param* p,
                                           const tunlink_transport_t* tp, const uint8_t* secret_key)
{
    return tunlink_client_login_full(p, NULL, tp, secret_key);
}

// The other login variants end here, with NULL for what they leave out. r keeps the outcome of the
// set-up steps: once it is nonzero the login is skipped and control falls through to the teardown
// at the end, which is the only failure exit.
tunlink_context_t* tunlink_client_login_full(const tunlink_login_param* p,
                                             const tunlink_tls_param* tls,
                                             const tunlink_transport_t* tp,
                                             const uint8_t* secret_key)
{
    ravuz_client_t* c = ravuz_client_create();
    TL_ASSERT(c != NULL);
    tunlink_context_t* ctx = (tunlink_context_t*)calloc(1, sizeof(*ctx));
    TL_ASSERT(ctx != NULL);
    // The handlers get ctx back as usrdata and treat it as a handle to look up, so it has to be
    // set before the login can deliver anything.
    ravuz_client_set_usrdata(c, ctx);
    ravuz_client_set_reliablemsg_cb(c, on_reliablemsg);
    ravuz_client_set_unreliablemsg_cb(c, on_unreliablemsg);
    ravuz_client_set_peeronline_cb(c, on_peeronline);
    ravuz_client_set_peeroffline_cb(c, on_peeroffline);
    ravuz_client_set_exit_cb(c, on_client_exit);
    int r = ravuz_client_set_udp_server(c, p->udp_host, p->udp_port, p->udp_port2);
    ravuz_client_set_d2p_rn(c, p->d2p_rn);
    if (r == 0)
        r = tunlink_tls_param_apply(tls, c);

    // Done even when r already reports a failure, so that one teardown fits every case.
    // Registration must come before the login: a message handled before it would not find the
    // context and would be dropped.
    context_create(ctx, c, tp, p->exit_cb, p->usrdata);
    int ret = context_attach(ctx);
    TL_ASSERT(ret == 0);
    /* Keyed before the first message can arrive: nothing is ever taken in clear. */
    if (secret_key != NULL && secure_attach_identity(ctx, secret_key) != 0)
        r = -1;
    if (r == 0 && ravuz_client_login(c, p->host, p->port, p->name, p->psw, 20) == 0) {
        context_release(ctx);
        return ctx;
    }
    // Cleared first, so that nothing loading it during the teardown can report the exit of a
    // context whose handle the caller never received.
    CALLBACK_STORE(ctx->exit_cb, (tunlink_exit_cb)NULL);
    context_detach(ctx);
    context_destroy(ctx);
    return NULL;
}

// Logout and on_client_exit may run at the same time. The one whose context_detach succeeds
// destroys the context, the other only gives back its reference. A handle that is no longer
// registered is ignored, so a second logout does nothing.
TUNLINK_API void tunlink_client_logout(tunlink_context_t* handle)
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL)
        return;
    if (context_detach(ctx))
        context_destroy(ctx);
    else
        context_release(ctx);
}

/*
 * The rendezvous client may end and free the context at any moment after
 * login: a setter holds a reference like every other call, so that it never
 * writes into a freed context and its store is ordered before the free.
 */
#define CONTEXT_SET_CALLBACK(handle, field, cb)                 \
    do {                                                        \
        tunlink_context_t* ctx_ = g_map_retain_context(handle); \
        if (ctx_ != NULL) {                                     \
            CALLBACK_STORE(ctx_->field, cb);                    \
            context_release(ctx_);                              \
        }                                                       \
    } while (0)

// As with the setters below, a handle that is no longer registered makes this a no-op, and the
// caller is not told.
TUNLINK_API void tunlink_client_set_p2p_connect_cb(tunlink_context_t* ctx,
                                                   tunlink_p2p_connect_cb cb)
{
    CONTEXT_SET_CALLBACK(ctx, p2p_connect_cb, cb);
}

TUNLINK_API void tunlink_client_set_session_close_cb(tunlink_context_t* ctx,
                                                     tunlink_session_close_cb cb)
{
    CONTEXT_SET_CALLBACK(ctx, session_close_cb, cb);
}

TUNLINK_API void tunlink_client_set_session_p2r_cb(tunlink_context_t* ctx,
                                                   tunlink_session_p2r_cb cb)
{
    CONTEXT_SET_CALLBACK(ctx, session_p2r_cb, cb);
}

TUNLINK_API void tunlink_client_set_session_r2p_cb(tunlink_context_t* ctx,
                                                   tunlink_session_r2p_cb cb)
{
    CONTEXT_SET_CALLBACK(ctx, session_r2p_cb, cb);
}

// Until a callback is set here, connect_allowed refuses each incoming CONNECT, also those that
// arrive between login and this call. The callback allows a connection by returning 0.
TUNLINK_API void tunlink_client_set_accept_cb(tunlink_context_t* ctx, tunlink_accept_cb cb)
{
    CONTEXT_SET_CALLBACK(ctx, accept_cb, cb);
}

// The limit counts served connections per peer, not per context, and 0 is stored as 1. Lowering it
// closes nothing: with 4 connections open and a new limit of 2, requests are refused until the
// peer is down to 1.
TUNLINK_API void tunlink_client_set_max_sessions(tunlink_context_t* handle, uint32_t max_sessions)
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL)
        return;
    __atomic_store_n(&ctx->max_sessions, max_sessions > 0 ? max_sessions : 1u, __ATOMIC_RELEASE);
    context_release(ctx);
}

/* ---- mapping ---- */

static void tunlink_listen_port(tunlink_context_t* ctx, tunlink_peer_t* peer,
                                const tunlink_port_map* pm)
{
    char port[16];
    snprintf(port, sizeof(port), "%u", pm->local_port);
    // Bound to the loopback address, so only programs on this machine can use the mapping.
    int fd = tcp_listen("127.0.0.1", port, NULL);
    if (fd < 0) {
        printf("[tunlink]:[%s]:%u ==> [localhost]:%s, failed\n", peer->name, pm->remote_port, port);
        return;
    }
    // A listener is keyed by the remote port and has session number 0. Messages never address it:
    // handle_msg drops session 0 and looks only for the local and peer kinds. Until this call
    // succeeds the socket is still ours, hence the sock_close on failure.
    tunlink_session_t* ss = session_create(peer, pm->remote_port, fd, 0, SS_TYPE_LISTEN);
    if (ss == NULL) {
        sock_close(fd);
        printf("[tunlink]:[%s]:%u ==> [localhost]:%s, failed\n", peer->name, pm->remote_port, port);
        return;
    }
    // The socket now belongs to the session, so this failure path destroys the session and does
    // not close fd itself.
    if (session_attach(ss) != 0) {
        session_destroy(ss);
        printf("[tunlink]:[%s]:%u ==> [localhost]:%s, failed\n", peer->name, pm->remote_port, port);
        return;
    }
    printf("[tunlink]:[%s]:%u ==> [localhost]:%s, success\n", peer->name, pm->remote_port, port);
    fflush(stdout);
    session_start(ss);
    session_release(ss);
    (void)ctx;
}

/*
 * The started peer for peer_name with the rendezvous session `session_dst`.
 * A peer left from the remote end's earlier login (another session) is
 * replaced: its connections belong to a login that is gone.
 */
static tunlink_peer_t* tunlink_start_peer(tunlink_context_t* ctx, const char* peer_name,
                                          uint32_t session_dst, tunlink_release_cb release_cb,
                                          void* release_arg)
{
    // Two attempts are enough for one replacement. If the registered peer has session 0x11 and the
    // rendezvous reported 0x22, the first pass removes it and the second asks again. A mismatch on
    // the second pass as well gives up with NULL instead of looping on.
    for (int attempt = 0; attempt < 2; attempt++) {
        tunlink_peer_t* peer = context_retain_f_peer(ctx, peer_name, session_dst, NULL, NULL);
        if (peer == NULL)
            return NULL;
        if (peer->session == session_dst) {
            // This is the deciding test for a double start, since another thread may have started
            // the peer after the early check in tunlink_client_start. The release callback is
            // handed over here, because a peer first created for an incoming CONNECT has none.
            if (peer_set_started(peer, release_cb, release_arg) == 0)
                return peer;
            STR_LOGNAME(shown, peer_name);
            TL_LOG("[error]: please stop before restart %s", shown);
            peer_release(peer);
            return NULL;
        }
        STR_LOGNAME(shown, peer_name);
        TL_LOG("[warning]: peer %s changed session %08X -> %08X, replacing it", shown,
               peer->session, session_dst);
        peer_detach(peer);
        peer_destroy(peer);
    }
    return NULL;
}

// Returns -100 only for a missing release_cb, which is tested before the handle, and -1 for the
// other failures. A failure before tunlink_start_peer is reached has not passed release_cb on, so
// release_arg is still the caller's to clean up.
TUNLINK_API int tunlink_client_start(tunlink_context_t* handle, const char* peer_name,
                                     const tunlink_port_map* ports, int32_t count,
                                     tunlink_release_cb release_cb, void* release_arg)
{
    if (release_cb == NULL) {
        TL_LOG("[error]: release_cb should not be null");
        return -100;
    }
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL) {
        TL_LOG("[warning]: retain context failed");
        return -1;
    }
    if (peer_name == NULL || (count > 0 && ports == NULL) || count < 0) {
        TL_LOG("[error]: bad arguments to start");
        context_release(ctx);
        return -1;
    }
    // An early refusal that spares a started peer the connect and the handshake. A peer that
    // exists but is not started, for example because the remote end connected to us first, passes
    // and is started below.
    tunlink_peer_t* old = context_retain_peer(ctx, peer_name);
    if (old != NULL) {
        int started = peer_is_started(old);
        peer_release(old);
        if (started) {
            STR_LOGNAME(shown, peer_name);
            TL_LOG("[error]: please stop before restart %s", shown);
            context_release(ctx);
            return -1;
        }
    }
    uint32_t session_dst = 0;
    if (ctx->tp->connect(ctx->cli, peer_name, 10, &session_dst) != 0) {
        context_release(ctx);
        return -1;
    }
    TL_LOG("dst_session:%08X, p2psession:%" PRIX64, session_dst,
           ctx->tp->p2psession(ctx->cli, session_dst));
    // The handshake comes before the peer is marked started and before a port is opened, so a
    // failure leaves no listener to take down.
    if (secure_handshake(ctx, peer_name) != 0) {
        context_release(ctx);
        return -1;
    }
    tunlink_peer_t* peer = tunlink_start_peer(ctx, peer_name, session_dst, release_cb, release_arg);
    if (peer == NULL) {
        context_release(ctx);
        return -1;
    }
    // A port that cannot be opened is printed as failed and does not stop the others. A return of
    // 0 therefore means that the peer was started, not that every mapping listens.
    for (int32_t i = 0; i < count; i++)
        tunlink_listen_port(ctx, peer, &ports[i]);
    peer_release(peer);
    context_release(ctx);
    return 0;
}

TUNLINK_API void tunlink_client_stop(tunlink_context_t* handle, const char* peer_name)
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL)
        return;
    tunlink_peer_t* peer = peer_name != NULL ? context_retain_peer(ctx, peer_name) : NULL;
    if (peer != NULL) {
        // A peer that exists only because the remote end connected to us was never started here,
        // and stopping leaves it alone.
        if (peer_is_started(peer)) {
            peer_detach(peer);
            peer_destroy(peer); /* gives back our look-up reference */
        } else {
            peer_release(peer);
        }
    }
    context_release(ctx);
}

// 0 stands for an unknown handle, a null name and a peer without a rendezvous session alike; the
// caller cannot tell them apart.
TUNLINK_API uint64_t tunlink_get_p2psession(tunlink_context_t* handle, const char* peer_name)
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL) {
        printf("not retain\n");
        return 0;
    }
    uint64_t ret = 0;
    uint32_t s = peer_name != NULL ? ctx->tp->get_session(ctx->cli, peer_name) : 0;
    if (s == 0) {
        printf("dst_session = 0\n");
    } else {
        printf("dst_session = %u\n", s);
        ret = ctx->tp->p2psession(ctx->cli, s);
    }
    context_release(ctx);
    return ret;
}

/* ---- rendezvous handlers ---- */

static void send_disconnect_reply(tunlink_context_t* ctx, const char* peer_name, uint32_t rfd,
                                  uint32_t session)
{
    // The flag makes the requester look among its local sessions: for rfd 5 the wire value is
    // 0x80000005, and its handle_msg strips the flag and finds local session 5. If the message
    // cannot be allocated, no reply is sent.
    size_t len = 0;
    uint8_t* msg = disconnectmsg_create(&len, rfd | TUNLINK_FD_PEER_FLAG, session);
    if (msg != NULL) {
        secure_send(ctx, peer_name, 0, msg, (int)len, 0);
        free(msg);
    }
}

/* The host decides who may reach which port; without a decision, nobody. */
static int connect_allowed(tunlink_context_t* ctx, const char* peer_name, uint32_t port,
                           const char* shown)
{
    // Loaded once into a local, so a setter that stores NULL meanwhile cannot come between the
    // test and the call.
    tunlink_accept_cb cb = CALLBACK_LOAD(ctx->accept_cb);
    if (cb == NULL) {
        TL_LOG("[warning]: connect from %s to port:%u refused, this end serves nothing", shown,
               port);
        return -1;
    }
    // The range is tested first, so the host is asked only about ports 1 to 65535. It also keeps
    // the cast to uint16_t in deal_connect exact; 65536 would turn into 0 there.
    if (port == 0 || port > 65535 || cb(ctx->usrdata, peer_name, port) != 0) {
        TL_LOG("[warning]: connect from %s to port:%u refused by the host", shown, port);
        return -1;
    }
    return 0;
}

// Returns a reference the caller must release. NULL is possible when another thread registered the
// peer first and it was gone again by the second look-up; deal_connect answers that with a
// disconnect.
static tunlink_peer_t* connect_peer(tunlink_context_t* ctx, const char* peer_name)
{
    tunlink_peer_t* peer = context_retain_peer(ctx, peer_name);
    if (peer != NULL)
        return peer;
    uint32_t s = ctx->tp->get_session(ctx->cli, peer_name);
    tunlink_peer_t* created = peer_create(ctx, peer_name, s, NULL, NULL);
    if (peer_attach(created) == 0)
        return created; /* the creator's reference is ours now */
    /* Someone else registered it meanwhile; use theirs. */
    peer_release(created);
    return context_retain_peer(ctx, peer_name);
}

/*
 * Takes one of the peer's connection slots; 0, or -1 when the peer has all
 * of them. The session gives it back when it is released.
 */
static int peer_take_slot(tunlink_context_t* ctx, tunlink_peer_t* peer)
{
    uint32_t max = __atomic_load_n(&ctx->max_sessions, __ATOMIC_ACQUIRE);
    // Counts first and tests afterwards, so two requests cannot both take the last slot. With a
    // limit of 2 and 2 served, the sum is 3, the step is undone and the request is refused.
    if (__atomic_add_fetch(&peer->served, 1, __ATOMIC_ACQ_REL) <= max)
        return 0;
    __atomic_sub_fetch(&peer->served, 1, __ATOMIC_ACQ_REL);
    return -1;
}

/*
 * Runs on the rendezvous client's thread, so it never connects itself: the
 * session is registered at once (data that follows the request is kept) and
 * its path-test thread connects to the service.
 */
void deal_connect(tunlink_context_t* ctx, const char* peer_name, uint32_t rfd, uint32_t session,
                  uint32_t port)
{
    STR_LOGNAME(shown, peer_name);
    if (connect_allowed(ctx, peer_name, port, shown) != 0) {
        send_disconnect_reply(ctx, peer_name, rfd, session);
        return;
    }
    tunlink_peer_t* peer = connect_peer(ctx, peer_name);
    if (peer == NULL) {
        send_disconnect_reply(ctx, peer_name, rfd, session);
        return;
    }
    // Comes before the slot is counted, so that the replaced session's slot can be free again when
    // a peer at its limit repeats a request.
    tunlink_session_t* old = peer_retain_session(peer, rfd, SS_TYPE_PEER);
    if (old != NULL) {
        /* The newer request for the same remote handle wins. */
        session_detach(old);
        session_destroy(old);
    }
    if (peer_take_slot(ctx, peer) != 0) {
        TL_LOG("[warning]: connect from %s to port:%u refused, it has %u connections already",
               shown, port, __atomic_load_n(&ctx->max_sessions, __ATOMIC_ACQUIRE));
        peer_release(peer);
        send_disconnect_reply(ctx, peer_name, rfd, session);
        return;
    }
    // The session starts with -1 for its socket because the service is not connected yet. The
    // requester's fd becomes the key and its session number is kept, which is what
    // get_valid_session compares later messages with.
    tunlink_session_t* ss = session_create(peer, rfd, -1, session, SS_TYPE_PEER);
    TL_ASSERT(ss != NULL);
    // From here the session owns the slot, so the failure path below must not lower served itself.
    // Slot and port are set before the attach, because after it other threads can find the
    // session.
    ss->slot = 1;
    ss->connect_port = (uint16_t)port;
    if (session_attach(ss) != 0) {
        /* Its release gives the slot back and tells the requester. */
        session_destroy(ss);
        peer_release(peer);
        return;
    }
    // No session_release follows, unlike in tunlink_listen_port: the creator's reference goes with
    // the session into this call.
    session_spawn_css(ss);
    peer_release(peer);
}

static tunlink_session_t* get_valid_session(tunlink_context_t* ctx, const char* peer_name,
                                            uint32_t key, uint32_t session, uint8_t kind)
{
    tunlink_peer_t* peer = context_retain_peer(ctx, peer_name);
    if (peer == NULL) {
        STR_LOGNAME(shown, peer_name);
        TL_LOG("[debug]: msg from unknown peer %s dropped", shown);
        return NULL;
    }
    tunlink_session_t* ss = peer_retain_session(peer, key, kind);
    peer_release(peer);
    if (ss == NULL) {
        TL_LOG("[debug]: msg for unknown session (fd %u, session %08X) dropped", key, session);
        return NULL;
    }
    // An fd can be used again for a new connection. A late message for the earlier one still finds
    // a session under that fd, but carries the old session number and is dropped here.
    if (ss->session != session) {
        TL_LOG("[debug]: msg session %08X does not match %08X (fd %u), dropped", session,
               ss->session, key);
        session_release(ss);
        return NULL;
    }
    return ss;
}

static void handle_msg(void* usrdata, const char* name, const uint8_t* buf, uint16_t len,
                       int reliable)
{
    /* type, fd and session, read without unpacking the body with them */
    uint32_t hdr[3];
    // Header and body lie in one buffer as a single run of fields. The unpack calls below are
    // therefore given the whole buffer, header included, which works only while the body messages
    // use field numbers other than the header's.
    if (protowire_header(buf, len, hdr, 3) != 0) {
        TL_LOG("[error]: msg unpack failed");
        return;
    }
    uint32_t type = hdr[0], fd = hdr[1], session = hdr[2];
    if (session == 0) {
        TL_LOG("[warning]: session should not be zero");
        return;
    }
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return;
    // CONNECT and DISCONNECT count only on the reliable channel. On the other one they fall
    // through to the session look-up and end as dropped or unsupported, while DATA and ACK are
    // taken from both.
    if (reliable && type == TUNLINK__MSG__TYPE_E__CONNECT) {
        // A CONNECT carries the requester's own fd, which must leave the top bit clear; with it
        // set, the value could not serve as a session key.
        if (fd & TUNLINK_FD_PEER_FLAG) {
            TL_LOG("[warning]: connect msg, err fd:%u", fd);
        } else {
            Tunlink__Connect* body = tunlink__connect__unpack(NULL, len, buf);
            if (body != NULL) {
                deal_connect(ctx, name, fd, session, body->port);
                tunlink__connect__free_unpacked(body, NULL);
            }
        }
    } else {
        // The flag selects which kind of session is meant at this end: 0x80000007 is local session
        // 7 and plain 7 is peer session 7. Each end numbers its own handles, so the same number
        // may exist in both kinds.
        uint8_t kind = (fd & TUNLINK_FD_PEER_FLAG) ? SS_TYPE_LOCAL : SS_TYPE_PEER;
        tunlink_session_t* ss = get_valid_session(ctx, name, fd & ~TUNLINK_FD_PEER_FLAG, session,
                                                  kind);
        if (ss != NULL) {
            // The arena lives on this stack frame and serves the one DATA or ACK body of the
            // message. The unpacked body is freed right after its handler returns, so deal_data
            // and deal_ack must not keep pointers into it.
            protowire_arena_t arena;
            ProtobufCAllocator al = protowire_arena_start(&arena);
            if (reliable && type == TUNLINK__MSG__TYPE_E__DISCONNECT) {
                session_detach(ss);
                session_destroy(ss);
                // session_destroy has used up the reference from the look-up; the null pointer
                // keeps the release below from giving it back twice.
                ss = NULL;
            } else if (type == TUNLINK__MSG__TYPE_E__DATA) {
                Tunlink__Data* d = tunlink__data__unpack(&al, len, buf);
                if (d != NULL) {
                    deal_data(ss, d, reliable);
                    tunlink__data__free_unpacked(d, &al);
                }
            } else if (type == TUNLINK__MSG__TYPE_E__ACK) {
                Tunlink__Ack* a = tunlink__ack__unpack(&al, len, buf);
                if (a != NULL) {
                    deal_ack(ss, a);
                    tunlink__ack__free_unpacked(a, &al);
                }
            } else {
                TL_LOG("[error]: unsupport msg type");
            }
            if (ss != NULL)
                session_release(ss);
        }
    }
    context_release(ctx);
}

/* Marks the handler's thread as the client's for the context's final release. */
struct client_thread_scope {
    // Tied to a scope so that the early returns in the handlers clear the mark too. The handlers
    // declare it first, which keeps the mark set while they release or destroy the context.
    client_thread_scope() { context_enter_client_thread(); }
    ~client_thread_scope() { context_leave_client_thread(); }
};

// The message goes to the secure layer, with handle_msg as the function to pass it on to; it is
// not interpreted here. The 1 marks it as reliable, which is what lets handle_msg accept CONNECT
// and DISCONNECT.
int on_reliablemsg(void* usrdata, const char* name, const uint8_t* buf, uint16_t len)
{
    client_thread_scope scope;
    secure_recv(usrdata, name, buf, len, 1, handle_msg);
    return 0;
}

int on_unreliablemsg(void* usrdata, const char* name, const uint8_t* buf, uint16_t len)
{
    client_thread_scope scope;
    secure_recv(usrdata, name, buf, len, 0, handle_msg);
    return 0;
}

int on_peeronline(void* usrdata, const char* name)
{
    client_thread_scope scope;
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return 0;
    STR_LOGNAME(shown, name);
    TL_LOG("%s online", shown);
    context_release(ctx);
    return 0;
}

int on_peeroffline(void* usrdata, const char* name)
{
    client_thread_scope scope;
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return 0;
    STR_LOGNAME(shown, name);
    TL_LOG("%s offline", shown);
    // Runs before the look-up, so the secure state is dropped even when no peer is registered
    // under this name.
    secure_forget_peer(ctx, name);
    tunlink_peer_t* peer = context_retain_peer(ctx, name);
    // Unlike tunlink_client_stop, this does not ask whether the peer was started: one that only
    // served incoming connections is taken down as well.
    if (peer != NULL) {
        peer_detach(peer);
        peer_destroy(peer);
    }
    context_release(ctx);
    return 0;
}

int on_client_exit(void* usrdata)
{
    client_thread_scope scope;
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return 0;
    TL_LOG("ravuz client exit");
    // The counterpart of tunlink_client_logout, with the same rule for who destroys. Here the last
    // reference may go on the client's own thread, the case the scope above marks.
    if (context_detach(ctx))
        context_destroy(ctx);
    else
        context_release(ctx);
    return 0;
}
