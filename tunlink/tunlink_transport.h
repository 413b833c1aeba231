#ifndef TUNLINK_TRANSPORT_H
#define TUNLINK_TRANSPORT_H

/*
 * What the port mapping needs from the rendezvous client, as a table so
 * that tests can carry two contexts' messages in one process. The default
 * table calls the ravuz_client_* functions.
 */

#include <stddef.h>
#include <stdint.h>

/* Direct-path probe guard of a keyed context: tag gives a token's length
 * (or -1), check gives 0 for an authentic probe. */
typedef int (*tunlink_probe_tag_fn)(void* usrdata, const char* peer, const uint8_t* ad,
                                    size_t adlen, uint8_t* token, size_t cap);
typedef int (*tunlink_probe_check_fn)(void* usrdata, const char* peer, const uint8_t* ad,
                                      size_t adlen, const uint8_t* token, size_t len);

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
    /* Optional (NULL): keyed contexts install their probe guard with it. */
    void (*set_probe_guard)(void* cli, tunlink_probe_tag_fn tag, tunlink_probe_check_fn check);
    /* Optional (NULL: one send per message): up to TUNLINK_SEND_MANY_MAX
     * messages in order for the cost of one send; count, or as send. */
    int (*send_many)(void* cli, const char* peer, uint32_t peer_session, const void* const data[],
                     const int lens[], int count);
    int (*p2p_send_many)(void* cli, const char* peer, uint32_t peer_session,
                         const void* const data[], const int lens[], int count);
    /* Optional (NULL: always): 1 once the client knows its public address,
     * which a path test needs; otherwise asks for it and gives 0 at once. */
    int (*p2p_ready)(void* cli);
} tunlink_transport_t;

#define TUNLINK_SEND_MANY_MAX 64

extern const tunlink_transport_t tunlink_ravuz_transport;

#endif
