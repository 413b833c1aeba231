#ifndef TUNLINK_TLS_H
#define TUNLINK_TLS_H

/* A login's TLS settings, handed to its rendezvous client. */

#include "ravuz_client.h"
#include "tunlink.h"

/* Turns TLS on in c with t's trust settings; t NULL leaves c in clear. 0, or -1. */
int tunlink_tls_param_apply(const tunlink_tls_param* t, ravuz_client_t* c);

#endif
