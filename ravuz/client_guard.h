#ifndef RAVUZ_CLIENT_GUARD_H
#define RAVUZ_CLIENT_GUARD_H

/*
 * Direct-path guard of a keyed owner: probes carry a token that the owner
 * makes and checks with keys it shares with the peer, a peer's address
 * changes only on a probe that checks out, and direct data from any other
 * address is dropped. Without a guard the client behaves as before.
 */

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "ravuz/client.h"
#include "ravuz/proto/p2p_session.pb-c.h"

/* Token for an outgoing probe: its length, or -1 (no keys yet). */
typedef int (*client_probe_tag_cb)(void* usrdata, const char* peer, const uint8_t* ad, size_t adlen,
                                   uint8_t* token, size_t cap);
/* 0 when the token of an incoming probe checks out. */
typedef int (*client_probe_check_cb)(void* usrdata, const char* peer, const uint8_t* ad,
                                     size_t adlen, const uint8_t* token, size_t len);

void client_set_probe_guard(ravuz_client_t* c, client_probe_tag_cb tag,
                            client_probe_check_cb check);
bool client_guarded(ravuz_client_t* c);

/* The bytes a probe's token covers: type, sessions and names. */
size_t client_probe_ad(uint8_t* out, size_t cap, int type, const char* name, uint32_t session,
                       uint32_t dst_session, const char* dst_name);
/* A ping or pong from us to dst_name, with a token when guarded; NULL when
 * guarded and the owner has no keys for that peer yet. */
uint8_t* client_probe_create(ravuz_client_t* c, size_t* len, int type, uint32_t dst_session,
                             const char* dst_name);
/* True when the probe may change the peer's address (always when unguarded). */
bool client_probe_authentic(ravuz_client_t* c, int type, const Ravuz__P2psession* msg);
/* True when direct data from `from` may reach the owner. */
bool client_data_source_ok(ravuz_client_t* c, client_node_t* node, const struct sockaddr* from,
                           socklen_t fromlen);

#endif
