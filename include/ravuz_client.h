#ifndef RAVUZ_CLIENT_H
#define RAVUZ_CLIENT_H

/*
 * Rendezvous client of libtunlink: logs in to a rendezvous server under a
 * name, gets introduced to peers, learns its public UDP address, probes
 * direct paths and carries relayed (reliable) and direct (unreliable)
 * messages.
 *
 * Call order: create; set_usrdata; the five callback setters;
 * set_udp_server; optionally set_d2p_rn and the TLS settings; login (once
 * per object); then any of the other calls from any thread; finally free. A stopped client never
 * restarts: the owner learns of the stop through on_exit and creates a new
 * one.
 */

#include <stdint.h>
#include <stddef.h>

#include "tunlink_api.h"

typedef struct ravuz_client ravuz_client_t;
/* A peer node handle returned by ravuz_client_p2p_test_start. */
typedef struct client_node ravuz_client_node_t;

/*
 * Callbacks get the usrdata pointer first; their results are ignored.
 * Names and data pointers are valid only during the call. They run on
 * client threads with no library lock held.
 */
/* Relayed data (control-channel thread) or direct data (UDP thread). */
typedef int (*ravuz_client_msg_cb)(void* usrdata, const char* name_src, const uint8_t* data,
                                   uint16_t len);
/* A peer appeared, or went away / logged in again (control-channel thread). */
typedef int (*ravuz_client_peer_cb)(void* usrdata, const char* peer_name);
/* Once, when the first client thread ends. */
typedef int (*ravuz_client_exit_cb)(void* usrdata);

TUNLINK_API ravuz_client_t* ravuz_client_create(void);
TUNLINK_API void ravuz_client_free(ravuz_client_t* c);

TUNLINK_API void ravuz_client_set_usrdata(ravuz_client_t* c, void* usrdata);
TUNLINK_API void ravuz_client_set_reliablemsg_cb(ravuz_client_t* c, ravuz_client_msg_cb cb);
TUNLINK_API void ravuz_client_set_unreliablemsg_cb(ravuz_client_t* c, ravuz_client_msg_cb cb);
TUNLINK_API void ravuz_client_set_peeronline_cb(ravuz_client_t* c, ravuz_client_peer_cb cb);
TUNLINK_API void ravuz_client_set_peeroffline_cb(ravuz_client_t* c, ravuz_client_peer_cb cb);
TUNLINK_API void ravuz_client_set_exit_cb(ravuz_client_t* c, ravuz_client_exit_cb cb);

/* The server's two address-check ports on one host. 0, or -1. */
TUNLINK_API int ravuz_client_set_udp_server(ravuz_client_t* c, const char* host, const char* port0,
                                            const char* port1);
/* IP time-to-live of the first probe towards a peer that asked to be contacted. */
TUNLINK_API int ravuz_client_set_d2p_rn(ravuz_client_t* c, uint8_t rn);

/*
 * The control channel over TLS 1.3, set before login. A client on which
 * none of these is called speaks the clear framed stream that servers of
 * the older protocol (and `ravuz-server --plaintext`) expect.
 * set_tls(c, 1): TLS, trusting the server on first use: its certificate's
 * SHA-256 is written to the known-hosts file the first time, and a later
 * different one is refused. set_tls(c, 0): clear again.
 * set_server_ca: the certificate must verify against this CA file and name
 * the host given to login. set_server_fingerprint: the server certificate's
 * SHA-256 must be this (64 hex digits, colons allowed). set_known_hosts: the
 * file for first use (default $XDG_STATE_HOME/tunlink/known_hosts, else
 * ~/.local/state/tunlink/known_hosts). Each of the three turns TLS on; NULL
 * clears its setting. 0, or -1 (bad fingerprint text, no memory).
 */
TUNLINK_API int ravuz_client_set_tls(ravuz_client_t* c, int on);
TUNLINK_API int ravuz_client_set_server_ca(ravuz_client_t* c, const char* ca_file);
TUNLINK_API int ravuz_client_set_server_fingerprint(ravuz_client_t* c, const char* sha256_hex);
TUNLINK_API int ravuz_client_set_known_hosts(ravuz_client_t* c, const char* path);

TUNLINK_API int ravuz_client_login(ravuz_client_t* c, const char* host, const char* port,
                                   const char* name, const char* psw, int timeout_sec);
/* Asks the server to introduce us to peer_name; 0 with its session, or -1. */
TUNLINK_API int ravuz_client_connect(ravuz_client_t* c, const char* peer_name, int timeout_sec,
                                     uint32_t* peer_session);
/* The peer's session, 0 when it is unknown. */
TUNLINK_API uint32_t ravuz_client_get_session(ravuz_client_t* c, const char* peer_name);
/* Same value on both ends: (own ^ peer) << 32 | (own & peer). */
TUNLINK_API uint64_t ravuz_client_p2psession(ravuz_client_t* c, uint32_t peer_session);

/* Direct-path probing: start; step1/step2 until step2 gives 1 or -1; done. */
TUNLINK_API ravuz_client_node_t*
ravuz_client_p2p_test_start(ravuz_client_t* c, const char* peer_name, int timeout_sec);
TUNLINK_API void ravuz_client_p2p_test_step1(ravuz_client_node_t* node, ravuz_client_t* c,
                                             const char* peer_name);
/* 1 the peer was heard over UDP, 0 not within the time, -1 the node is gone. */
TUNLINK_API int ravuz_client_p2p_test_step2(ravuz_client_node_t* node, int timeout_sec);
TUNLINK_API void ravuz_client_p2p_test_done(ravuz_client_node_t* node);

/* Largest payload of one direct datagram to that peer (may be <= 0). */
TUNLINK_API int ravuz_client_p2p_txmtu(ravuz_client_t* c, const char* peer_name,
                                       uint32_t peer_session);
/*
 * Sends: peer_session 0 stands for the session of the peer's node.
 * Result len when sent, 0 when not sent, -1 when the client is stopped
 * (or, for the relayed send, when the send failed and stopped the client).
 * A relayed payload is at most 4096 bytes.
 */
TUNLINK_API int ravuz_client_p2p_send(ravuz_client_t* c, const char* peer_name,
                                      uint32_t peer_session, const void* data, int len);
TUNLINK_API int ravuz_client_send(ravuz_client_t* c, const char* peer_name, uint32_t peer_session,
                                  const void* data, int len);
/*
 * Several payloads to one peer, in order, for the cost of one: relayed as
 * consecutive frames of one write, direct as one batch of datagrams. count
 * (1 to RAVUZ_SEND_MANY_MAX) when all went out; otherwise 0 or -1 as above.
 */
#define RAVUZ_SEND_MANY_MAX 64
TUNLINK_API int ravuz_client_send_many(ravuz_client_t* c, const char* peer_name,
                                       uint32_t peer_session, const void* const data[],
                                       const int lens[], int count);
TUNLINK_API int ravuz_client_p2p_send_many(ravuz_client_t* c, const char* peer_name,
                                           uint32_t peer_session, const void* const data[],
                                           const int lens[], int count);

/*
 * Authorisation of introduced peers. Process-wide path of the file that
 * lists the peers we accept ("/tmp/.ravuz.passwd" unless set); NULL
 * restores that default. Without the file every peer is accepted; a file
 * that others may write, or owned by another user than root or us, rejects
 * every peer. 0, or -1.
 */
TUNLINK_API int ravuz_client_set_passwd_file(const char* path);
/* Writes the line that admits peer_name (no newline) into out; its length, or -1. */
TUNLINK_API int ravuz_client_passwd_line(const char* peer_name, char* out, size_t outlen);

#endif
