#ifndef TUNLINK_CLIENT_H
#define TUNLINK_CLIENT_H

/* Handlers that the rendezvous client calls; each gets the context first. */

#include <stdint.h>

#include "tunlink.h"
#include "tunlink/tunlink_transport.h"

int on_reliablemsg(void* usrdata, const char* name, const uint8_t* buf, uint16_t len);
int on_unreliablemsg(void* usrdata, const char* name, const uint8_t* buf, uint16_t len);
int on_peeronline(void* usrdata, const char* name);
int on_peeroffline(void* usrdata, const char* name);
int on_client_exit(void* usrdata);

/* The connecting side's answer to CONNECT (runs on the client's thread). */
void deal_connect(tunlink_context_t* ctx, const char* peer_name, uint32_t rfd, uint32_t session,
                  uint32_t port);

/* tunlink_client_login over a transport whose calls take the ravuz client;
 * with secret_key, keyed from the start. */
tunlink_context_t* tunlink_client_login_id(const tunlink_login_param* p,
                                           const tunlink_transport_t* tp,
                                           const uint8_t* secret_key);
/* tunlink_client_login over a transport whose calls take the ravuz client. */
tunlink_context_t* tunlink_client_login_tp(const tunlink_login_param* p,
                                           const tunlink_transport_t* tp);
/* The same with the control channel's TLS settings (NULL: in clear). */
tunlink_context_t* tunlink_client_login_tls_tp(const tunlink_login_param* p,
                                               const tunlink_tls_param* tls,
                                               const tunlink_transport_t* tp);

/* Every login goes here: TLS settings (NULL: in clear) and identity (NULL: none). */
tunlink_context_t* tunlink_client_login_full(const tunlink_login_param* p,
                                             const tunlink_tls_param* tls,
                                             const tunlink_transport_t* tp,
                                             const uint8_t* secret_key);

/* A registered context over any transport (tests carry messages themselves). */
tunlink_context_t* tunlink_context_open(void* cli, const tunlink_transport_t* tp,
                                        tunlink_exit_cb exit_cb, void* usrdata);

#endif
