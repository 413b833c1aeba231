#ifndef TUNLINK_TRANSPORT_H
#define TUNLINK_TRANSPORT_H

/*
 * What the port mapping needs from the rendezvous client, as a table so
 * that tests can carry two contexts' messages in one process. The default
 * table calls the ravuz_client_* functions.
 */

#include <stdint.h>

typedef struct tunlink_transport {
    int (*send)(void* cli, const char* peer, uint32_t peer_session, const void* data, int len);
    int (*p2p_send)(void* cli, const char* peer, uint32_t peer_session, const void* data, int len);
    int (*p2p_txmtu)(void* cli, const char* peer, uint32_t peer_session);
    void* (*p2p_test_start)(void* cli, const char* peer, int timeout_sec);
    void (*p2p_test_step1)(void* test, void* cli, const char* peer);
    int (*p2p_test_step2)(void* test, int timeout_sec);
    void (*p2p_test_done)(void* test);
    uint32_t (*get_session)(void* cli, const char* peer);
    int (*connect)(void* cli, const char* peer, int timeout_sec, uint32_t* peer_session);
    uint64_t (*p2psession)(void* cli, uint32_t peer_session);
    void (*free)(void* cli);
} tunlink_transport_t;

extern const tunlink_transport_t tunlink_ravuz_transport;

#endif
