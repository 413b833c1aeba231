#ifndef RAVUZ_KNOWN_HOSTS_H
#define RAVUZ_KNOWN_HOSTS_H

#include <stddef.h>
#include <stdint.h>

#include "common/smartio/ravuz_tls.h"

/* Trust on first use of rendezvous servers: one line per server,
 *   HOST:PORT sha256 AB:CD:...:EF
 * ('#' starts a comment). The first certificate a server shows is written
 * down; a later different one is refused until its line is removed. */

/* $XDG_STATE_HOME/tunlink/known_hosts, else ~/.local/state/tunlink/known_hosts.
 * 0, or -1 when neither variable is set or the path does not fit. */
int ravuz_known_hosts_default(char* out, size_t outlen);

/* "host:port", with brackets around an IPv6 address. */
void ravuz_known_hosts_key(const char* host, const char* port, char* out, size_t outlen);

/* 0: `server` is listed with this fingerprint, or was not listed and has
 * been added (*added = 1). -1: listed with another fingerprint, or the file
 * cannot be used; the cause is logged. The file is created with mode 0600
 * (its directory 0700); a file that group or others may write, or that is
 * not ours, is refused. */
int ravuz_known_hosts_check(const char* path, const char* server,
                            const uint8_t fp[RAVUZ_TLS_FP_LEN], int* added);

#endif
