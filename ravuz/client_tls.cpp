/* The control channel's TLS settings and their use at login. */
#include <stdlib.h>
#include <string.h>

#include "common/common_log.h"
#include "common/smartio/ravuz_tls.h"
#include "ravuz/client.h"

/* Replaces one heap text; NULL clears it. 0, or -1 without memory. */
static int client_tls_text(char** field, const char* value)
{
    // The copy is made before the old text is freed, so running out of memory leaves the field as
    // it was, and value may even point at the old text.
    char* copy = NULL;
    if (value != NULL && (copy = strdup(value)) == NULL)
        return -1;
    free(*field);
    *field = copy;
    return 0;
}

int ravuz_client_set_tls(ravuz_client_t* c, int on)
{
    c->tls = on != 0;
    return 0;
}

int ravuz_client_set_server_ca(ravuz_client_t* c, const char* ca_file)
{
    c->tls = true;
    return client_tls_text(&c->trust.ca_file, ca_file);
}

int ravuz_client_set_server_fingerprint(ravuz_client_t* c, const char* sha256_hex)
{
    uint8_t fp[RAVUZ_TLS_FP_LEN];
    // Malformed text is refused before TLS is switched on or the stored value changes. The parsed
    // bytes are dropped, as the text itself is what is kept; NULL skips the parse and clears it.
    if (sha256_hex != NULL && ravuz_tls_fp_parse(sha256_hex, fp) != 0) {
        TL_LOG("[error]: a server fingerprint is 32 hex bytes (SHA-256), optionally with colons");
        return -1;
    }
    c->tls = true;
    return client_tls_text(&c->trust.fingerprint, sha256_hex);
}

int ravuz_client_set_known_hosts(ravuz_client_t* c, const char* path)
{
    c->tls = true;
    return client_tls_text(&c->trust.known_hosts, path);
}

int client_tls_start(ravuz_client_t* c, ravuz_tcpio_t* tio, int fd, const char* host,
                     const char* port, int timeout_sec)
{
    // Without TLS this is a success that leaves tio untouched, so a login can call it
    // unconditionally.
    if (!c->tls)
        return 0;
    ravuz_tls_t* tls = ravuz_tls_client(fd, host, port, &c->trust, timeout_sec);
    if (tls == NULL)
        return -1;
    ravuz_tcpio_set_tls(tio, tls);
    return 0;
}

void client_tls_clear(ravuz_client_t* c)
{
    free(c->trust.ca_file);
    free(c->trust.fingerprint);
    free(c->trust.known_hosts);
    // Zeroed pointers make a second clear free nothing but NULLs.
    memset(&c->trust, 0, sizeof(c->trust));
}
