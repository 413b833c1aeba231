#ifndef TUNLINK_PEER_H
#define TUNLINK_PEER_H

/* A remote end that this context maps to, or that opened connections to us. */

#include <pthread.h>
#include <stdint.h>

#include "common/map/u32map.h"
#include "tunlink/tunlink_context.h"

enum {
    SS_TYPE_LOCAL = 0,  /* client accepted on the listening side; key: its socket */
    SS_TYPE_PEER = 1,   /* connection made at the remote end's request; key: remote handle */
    SS_TYPE_LISTEN = 2, /* listening socket of one mapped port; key: its socket */
    SS_TYPE_NUM = 3,
};

enum {
    PEER_P2P_UNTESTED = 0,
    PEER_P2P_WORKS = 1,
    PEER_P2P_FAILED = 2,
};

typedef struct tunlink_peer {
    tunlink_context_t* context;
    char* name;
    uint32_t session; /* remote end's session at the rendezvous server */
    uint32_t refcnt;
    void (*release)(struct tunlink_peer* peer);
    pthread_mutex_t start_lock; /* guards release_cb and release_arg */
    void* release_arg;
    tunlink_release_cb release_cb; /* set once the host mapped this peer */
    u32map_t* sessions[SS_TYPE_NUM];
    int32_t txmtu;
    uint32_t p2p;    /* PEER_P2P_*, atomic */
    uint32_t served; /* sessions this peer asked us to open, until released; atomic */
} tunlink_peer_t;

tunlink_peer_t* peer_create(tunlink_context_t* context, const char* name, uint32_t session,
                            tunlink_release_cb release_cb, void* release_arg);
int peer_attach(tunlink_peer_t* peer);
void peer_detach(tunlink_peer_t* peer);
void peer_destroy(tunlink_peer_t* peer);
void peer_retain(tunlink_peer_t* peer);
void peer_release(tunlink_peer_t* peer);
int peer_is_started(tunlink_peer_t* peer);
/* Marks a peer as mapped by the host; 0, or -1 when it already was. */
int peer_set_started(tunlink_peer_t* peer, tunlink_release_cb release_cb, void* release_arg);
/* The peer's session of kind `type` under `key`, retained; NULL if none. */
struct tunlink_session* peer_retain_session(tunlink_peer_t* peer, uint32_t key, uint8_t type);

tunlink_peer_t* context_retain_f_peer(tunlink_context_t* ctx, const char* name, uint32_t session,
                                      tunlink_release_cb release_cb, void* release_arg);

#endif
