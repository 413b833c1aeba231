#ifndef RAVUZ_CLIENT_NODE_H
#define RAVUZ_CLIENT_NODE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

#include "common/mrthread/mrthread_event.h"

/* Node event bits */
#define NODE_EV_GONE     1 /* removed: offline, replaced, or client destroyed */
#define NODE_EV_PEERINFO 2 /* an introduction for this peer arrived */
#define NODE_EV_P2P      4 /* a ping or pong from the peer arrived over UDP */

/* One peer known to a client, keyed by name in the client's nodes map. */
struct client_node {
    uint32_t refcnt; /* the map holds the first reference */
    void (*destroy)(struct client_node* n);
    std::atomic<uint32_t> session; /* 0 while unknown */
    char* name;
    size_t name_len;
    /* The address changes on the UDP thread while senders read it, and a
       longer one reallocates the buffer: readers copy it under this lock. */
    pthread_mutex_t addr_lock;
    struct sockaddr_storage* mappedaddr;
    socklen_t mappedaddr_len; /* 0 until a ping or pong came */
    socklen_t mappedaddr_cap;
    mrt_event_t* ev;
    std::atomic<uint32_t> p2p_time; /* grtc seconds of the last ping or pong */
};

typedef struct client_node client_node_t;

client_node_t* client_node_create(const char* name, uint32_t session);
void client_node_retain(client_node_t* n);
void client_node_release(client_node_t* n);
/* Tells waiters the node is gone and drops the map's reference. */
void client_node_destroy(client_node_t* node);
void client_node_update_mappedaddr(client_node_t* node, const struct sockaddr* addr, socklen_t len);
/* Copies the peer's address; 0, or -1 while none is known. */
int client_node_get_mappedaddr(client_node_t* node, struct sockaddr_storage* out, socklen_t* len);

#endif
