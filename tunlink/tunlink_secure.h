#ifndef TUNLINK_SECURE_H
#define TUNLINK_SECURE_H

/*
 * Keyed contexts: the host's identity, its pinned peers, the handshake
 * with each peer and the keys it gave. A context without an identity
 * sends and takes plaintext mapping messages as hosts built to the older
 * protocol do; with one, every mapping message is sealed and anything
 * else from a peer is dropped and counted before it is parsed.
 */

#include <stddef.h>
#include <stdint.h>

#include "tunlink/tunlink_context.h"

typedef struct tunlink_secure tunlink_secure_t;

/* Relay (direct 0) or direct-path send of one mapping message, sealed
 * when the context is keyed. Results as the transport's: len, 0 not
 * sent, -1 client stopped or failed. */
int secure_send(tunlink_context_t* ctx, const char* peer, uint32_t peer_session, const void* buf,
                int len, int direct);

/* Several mapping messages (at most TUNLINK_SEND_MANY_MAX) in order, for
 * the cost of one send where the transport allows: count when all went
 * out, else 0 or -1 as secure_send. */
int secure_send_many(tunlink_context_t* ctx, const char* peer, uint32_t peer_session,
                     const void* const bufs[], const int lens[], int count, int direct);

/* Handler of plaintext mapping messages, as the rendezvous callbacks get them. */
typedef void (*secure_plain_handler)(void* usrdata, const char* name, const uint8_t* buf,
                                     uint16_t len, int reliable);
/* Everything a peer sent, before the mapping code sees it. */
void secure_recv(void* usrdata, const char* name, const uint8_t* buf, uint16_t len, int reliable,
                 secure_plain_handler plain);

/* Authenticates peer_name unless that is done: 0, or -1 (reported). Plain contexts: 0. */
int secure_handshake(tunlink_context_t* ctx, const char* peer_name);
/* The peer logged out: its keys go, its pin stays. */
void secure_forget_peer(tunlink_context_t* ctx, const char* peer_name);
/* Largest direct-path mapping message to a peer, sealing included. */
int32_t secure_p2p_txmtu(tunlink_context_t* ctx, const char* peer_name, uint32_t session);
void secure_free(tunlink_secure_t* sec);
/* Makes a context keyed, before or after its login; 0, or -1 (set already). */
int secure_attach_identity(tunlink_context_t* ctx, const uint8_t secret_key[32]);

/* Probe guard installed on the rendezvous client (usrdata is the context). */
int secure_probe_tag(void* usrdata, const char* peer, const uint8_t* ad, size_t adlen,
                     uint8_t* token, size_t cap);
int secure_probe_check(void* usrdata, const char* peer, const uint8_t* ad, size_t adlen,
                       const uint8_t* token, size_t len);

/* Messages dropped by a keyed context so far (tests). */
uint64_t secure_dropped(tunlink_context_t* ctx);
/* How long secure_handshake waits for the answer (tests; default 10 s). */
void secure_set_handshake_timeout(tunlink_context_t* ctx, int ms);
/* Installs a keypair as a handshake would (tests and the fuzz target). */
int secure_install_keys(tunlink_context_t* ctx, const char* peer_name, uint32_t local_index,
                        uint32_t remote_index, const uint8_t send_key[32],
                        const uint8_t recv_key[32]);
/* Base64 text of a key: out holds at least 45 bytes. */
void secure_key_text(char out[45], const uint8_t key[32]);

#endif
