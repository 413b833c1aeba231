#ifndef TUNLINK_H
#define TUNLINK_H

/*
 * Port mapping of libtunlink: log in to a rendezvous server under a name,
 * then map TCP ports of a named peer to local ports. Every client that
 * connects to 127.0.0.1 at a local port is carried to the peer, whose copy
 * of the library connects to 127.0.0.1 at the remote port. A context serves
 * nothing until its host installs an accept callback: every request of a
 * peer is refused unless that callback allows the peer and port.
 *
 * All callbacks run on library threads with no library lock held; each
 * gets the login's usrdata first.
 */

#include <stdint.h>

#include "tunlink_api.h"

typedef struct tunlink_context tunlink_context_t;

/* Counters of one mapped connection, handed to the close callback. */
typedef struct tunlink_session_stats {
    uint64_t relay_tx_bytes;
    uint64_t p2p_tx_bytes;
    uint64_t p2p_tx_msgs;
    uint64_t p2p_tx_retrans_msgs;
    uint64_t relay_rx_bytes;
    uint64_t p2p_rx_bytes;
    uint64_t p2p_rx_msgs;
    uint64_t rx_useless_msgs; /* expired, duplicate or outside the window */
} tunlink_session_stats;

/* The context is finally released (after logout or loss of the server). */
typedef void (*tunlink_exit_cb)(void* usrdata);
/* Listening side, once per new connection: result 0 direct path, -1 relay. */
typedef void (*tunlink_p2p_connect_cb)(void* usrdata, const char* peer_name, int fd, int result);
/* A mapped connection has ended. */
typedef void (*tunlink_session_close_cb)(void* usrdata, const char* peer_name, int fd,
                                         const tunlink_session_stats* stats);
/* A connection left the direct path because of loss and goes on over the relay. */
typedef void (*tunlink_session_p2r_cb)(void* usrdata, const char* peer_name, int fd);
/* A connection that had fallen back to the relay is on the direct path again. */
typedef void (*tunlink_session_r2p_cb)(void* usrdata, const char* peer_name, int fd);
/* A peer that tunlink_client_start mapped is released (stop, offline, logout). */
typedef void (*tunlink_release_cb)(void* release_arg);
/* A peer asks to reach 127.0.0.1:port here: 0 allows it, anything else refuses. */
typedef int (*tunlink_accept_cb)(void* usrdata, const char* peer_name, uint32_t port);

/* Concurrent connections that one peer may have opened to us, unless set. */
#define TUNLINK_MAX_SESSIONS_DEFAULT 256

/* Read during tunlink_client_login only. */
typedef struct tunlink_login_param {
    const char* host;      /* rendezvous server */
    const char* port;      /* its TCP port */
    const char* name;      /* our login name */
    const char* psw;       /* our password */
    const char* udp_host;  /* address-check server */
    const char* udp_port;  /* its first UDP port */
    const char* udp_port2; /* its second UDP port */
    tunlink_exit_cb exit_cb;
    void* usrdata;
    uint8_t d2p_rn; /* IP TTL of the first probe towards a peer that asked for contact */
} tunlink_login_param;

typedef struct tunlink_port_map {
    uint32_t remote_port; /* port on the peer's loopback interface */
    uint32_t local_port;  /* port we listen on at 127.0.0.1 */
} tunlink_port_map;

/* A context handle, or NULL when the server is unreachable or refuses us. */
TUNLINK_API tunlink_context_t* tunlink_client_login(const tunlink_login_param* param);
/*
 * The control channel to the server over TLS 1.3. tunlink_client_login
 * speaks the clear framed stream of older servers (`ravuz-server
 * --plaintext`); tunlink_client_login_tls with a parameter object speaks
 * TLS and checks the server. A new object trusts the server on first use:
 * the certificate's SHA-256 is written to the known-hosts file on the first
 * login, and a later different certificate is refused. set_server_ca: the
 * certificate must verify against this CA file and name the login's host.
 * set_server_fingerprint: it must have this SHA-256 (64 hex digits, colons
 * allowed). set_known_hosts: the file for first use (default
 * $XDG_STATE_HOME/tunlink/known_hosts, else ~/.local/state/tunlink/known_hosts).
 * The object is read during the login only. Setters: 0, or -1 (bad
 * fingerprint text, no memory).
 */
typedef struct tunlink_tls_param tunlink_tls_param;
TUNLINK_API tunlink_tls_param* tunlink_tls_param_create(void);
TUNLINK_API void tunlink_tls_param_free(tunlink_tls_param* tls);
TUNLINK_API int tunlink_tls_param_set_server_ca(tunlink_tls_param* tls, const char* ca_file);
TUNLINK_API int tunlink_tls_param_set_server_fingerprint(tunlink_tls_param* tls,
                                                         const char* sha256_hex);
TUNLINK_API int tunlink_tls_param_set_known_hosts(tunlink_tls_param* tls, const char* path);
/* As tunlink_client_login; tls NULL is the same as tunlink_client_login. */
TUNLINK_API tunlink_context_t* tunlink_client_login_tls(const tunlink_login_param* param,
                                                        const tunlink_tls_param* tls);

/* Ends every mapping and connection; exit_cb follows once all is released. */
TUNLINK_API void tunlink_client_logout(tunlink_context_t* ctx);

/* Setters: only on a live context, best before tunlink_client_start. */
TUNLINK_API void tunlink_client_set_p2p_connect_cb(tunlink_context_t* ctx,
                                                   tunlink_p2p_connect_cb cb);
TUNLINK_API void tunlink_client_set_session_close_cb(tunlink_context_t* ctx,
                                                     tunlink_session_close_cb cb);
TUNLINK_API void tunlink_client_set_session_p2r_cb(tunlink_context_t* ctx,
                                                   tunlink_session_p2r_cb cb);
TUNLINK_API void tunlink_client_set_session_r2p_cb(tunlink_context_t* ctx,
                                                   tunlink_session_r2p_cb cb);
/* Without it (or with NULL) every request of a peer is answered with a refusal. */
TUNLINK_API void tunlink_client_set_accept_cb(tunlink_context_t* ctx, tunlink_accept_cb cb);
/* Most connections one peer may have open to us at once (at least 1). */
TUNLINK_API void tunlink_client_set_max_sessions(tunlink_context_t* ctx, uint32_t max_sessions);

/*
 * Maps ports of peer_name: listens on 127.0.0.1 at each local_port. 0 (also
 * when some ports could not be listened on; each gets a line on standard
 * output), -1 (unknown context, peer already mapped, peer unreachable) or
 * -100 (release_cb missing).
 */
TUNLINK_API int tunlink_client_start(tunlink_context_t* ctx, const char* peer_name,
                                     const tunlink_port_map* ports, int32_t count,
                                     tunlink_release_cb release_cb, void* release_arg);
/* Ends a mapping started with tunlink_client_start; release_cb follows. */
TUNLINK_API void tunlink_client_stop(tunlink_context_t* ctx, const char* peer_name);
/* Identifier both ends compute for their pair of logins, 0 when unknown. */
TUNLINK_API uint64_t tunlink_get_p2psession(tunlink_context_t* ctx, const char* peer_name);
/*
 * A live connection of the listening side, by the descriptor its p2p
 * connect callback named: its counters so far and the direct path's
 * smoothed round trip in microseconds (0 while none was measured, as over
 * the relay). 0, or -1 when the connection is gone.
 */
TUNLINK_API int tunlink_client_session_info(tunlink_context_t* ctx, const char* peer_name, int fd,
                                            tunlink_session_stats* stats, uint32_t* srtt_us);

/*
 * Host identity and pinned peers. A context given an identity seals every
 * mapping message to and from its peers after a handshake that proves both
 * hosts' keys; a peer without a pinned key never gets a session, and the
 * direct path goes only to an address that answered with the keys. A
 * context never given one speaks plaintext, as hosts built to the older
 * protocol do. Keys are X25519, 32 bytes.
 *
 * tunlink_client_login_keyed is tunlink_client_login_tls (tls NULL: in clear)
 * with the identity set before the first message can arrive. tunlink_client_set_identity gives it
 * to a context from tunlink_client_login instead: until that call the
 * context is plaintext, so call it right after login. Pins follow the
 * identity, before start. 0, or -1 (unknown context, identity already set,
 * no identity yet for a pin).
 */
#define TUNLINK_KEY_BYTES 32
TUNLINK_API tunlink_context_t*
tunlink_client_login_keyed(const tunlink_login_param* param, const tunlink_tls_param* tls,
                           const uint8_t secret_key[TUNLINK_KEY_BYTES]);
TUNLINK_API int tunlink_client_set_identity(tunlink_context_t* ctx,
                                            const uint8_t secret_key[TUNLINK_KEY_BYTES]);
TUNLINK_API int tunlink_client_add_peer_key(tunlink_context_t* ctx, const char* peer_name,
                                            const uint8_t public_key[TUNLINK_KEY_BYTES]);

/* What became of a peer's authentication; detail is a short text. */
enum {
    TUNLINK_AUTH_OK = 0,          /* detail: the peer's public key (base64) */
    TUNLINK_AUTH_UNKNOWN_KEY = 1, /* no key pinned for it, or it offered another */
    TUNLINK_AUTH_TIMEOUT = 2,     /* no handshake answer in time */
    TUNLINK_AUTH_BAD_MSG = 3,     /* a message failed (reported at 1, 2, 4, 8 ... drops) */
};
typedef void (*tunlink_peer_auth_cb)(void* usrdata, const char* peer_name, int event,
                                     const char* detail);
TUNLINK_API void tunlink_client_set_peer_auth_cb(tunlink_context_t* ctx, tunlink_peer_auth_cb cb);

#endif
