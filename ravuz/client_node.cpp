/*
 * Keeps a reference-counted record for a peer with its event and last UDP address. Creation hands
 * out the first reference, users pair retain with release, and destroy raises the gone bit before
 * giving up its reference, so a waiter holding its own can still read the event. The address is
 * written and copied out under one lock.
 */
#include "ravuz/client_node.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "common/common_assert.h"

static void client_node_free(client_node_t* n)
{
    mrt_event_delete(n->ev);
    pthread_mutex_destroy(&n->addr_lock);
    free(n->name);
    free(n->mappedaddr);
    delete n;
}

client_node_t* client_node_create(const char* name, uint32_t session)
{
    client_node_t* n = new (std::nothrow) client_node_t();
    TL_ASSERT(n != NULL);
    n->name = strdup(name);
    TL_ASSERT(n->name != NULL);
    n->name_len = strlen(name);
    n->refcnt = 1;
    n->destroy = client_node_free;
    n->session = session;
    pthread_mutex_init(&n->addr_lock, NULL);
    n->ev = mrt_event_create();
    TL_ASSERT(n->ev != NULL);
    return n;
}

void client_node_retain(client_node_t* n)
{
    RETAIN(n);
}

void client_node_release(client_node_t* n)
{
    if (DROP_REF(n))
        n->destroy(n);
}

void client_node_destroy(client_node_t* node)
{
    mrt_event_send(node->ev, NODE_EV_GONE);
    client_node_release(node);
}

void client_node_update_mappedaddr(client_node_t* node, const struct sockaddr* addr, socklen_t len)
{
    pthread_mutex_lock(&node->addr_lock);
    // The buffer grows but does not shrink: after a 28-byte address a 16-byte one reuses it, and
    // just mappedaddr_len drops.
    if (node->mappedaddr == NULL || len > node->mappedaddr_cap) {
        void* grown = realloc(node->mappedaddr, len);
        if (grown == NULL) {
            pthread_mutex_unlock(&node->addr_lock);
            return; /* keep the old address */
        }
        node->mappedaddr = (struct sockaddr_storage*)grown;
        node->mappedaddr_cap = len;
    }
    memcpy(node->mappedaddr, addr, len);
    node->mappedaddr_len = len;
    pthread_mutex_unlock(&node->addr_lock);
}

int client_node_get_mappedaddr(client_node_t* node, struct sockaddr_storage* out, socklen_t* len)
{
    int ret = -1;
    pthread_mutex_lock(&node->addr_lock);
    // Length 0 means no address yet, and the upper bound keeps the copy inside out. On -1 neither
    // out nor len is written.
    if (node->mappedaddr_len > 0 && node->mappedaddr_len <= sizeof(*out)) {
        memset(out, 0, sizeof(*out));
        memcpy(out, node->mappedaddr, node->mappedaddr_len);
        *len = node->mappedaddr_len;
        ret = 0;
    }
    pthread_mutex_unlock(&node->addr_lock);
    return ret;
}
