/* TLS settings of a login, kept until tunlink_client_login_tls hands them
 * to the rendezvous client. */
#include "tunlink/tunlink_tls.h"

#include <stdlib.h>
#include <string.h>

#include "common/common_log.h"
#include "common/smartio/ravuz_tls.h"
#include "tunlink/tunlink_client.h"

struct tunlink_tls_param {
    ravuz_tls_trust_t trust;
};

// The zeroed block leaves all three trust strings NULL, which means not set. Out of memory gives
// NULL. The caller releases the object with tunlink_tls_param_free.
TUNLINK_API tunlink_tls_param* tunlink_tls_param_create(void)
{
    return (tunlink_tls_param*)calloc(1, sizeof(tunlink_tls_param));
}

TUNLINK_API void tunlink_tls_param_free(tunlink_tls_param* t)
{
    if (t == NULL)
        return;
    // free takes NULL, so strings that were not set need no test. They go before t, which holds
    // the pointers to them.
    free(t->trust.ca_file);
    free(t->trust.fingerprint);
    free(t->trust.known_hosts);
    free(t);
}

// Replaces one owned string with a private copy of value; NULL clears it. Gives 0, or -1 when out
// of memory.
static int tls_param_text(char** field, const char* value)
{
    char* copy = NULL;
    if (value != NULL && (copy = strdup(value)) == NULL)
        return -1;
    // The old string is dropped only once the copy exists, so a failed strdup keeps the former
    // setting, and value may even be the string held in the field.
    free(*field);
    *field = copy;
    return 0;
}

TUNLINK_API int tunlink_tls_param_set_server_ca(tunlink_tls_param* t, const char* ca_file)
{
    return tls_param_text(&t->trust.ca_file, ca_file);
}

TUNLINK_API int tunlink_tls_param_set_server_fingerprint(tunlink_tls_param* t,
                                                         const char* sha256_hex)
{
    // The parsed bytes serve only to check the text and are then dropped; what is stored is the
    // text itself. A rejected value leaves an earlier fingerprint in place, and NULL skips the
    // check and clears it.
    uint8_t fp[RAVUZ_TLS_FP_LEN];
    if (sha256_hex != NULL && ravuz_tls_fp_parse(sha256_hex, fp) != 0) {
        TL_LOG("[error]: a server fingerprint is 32 hex bytes (SHA-256), optionally with colons");
        return -1;
    }
    return tls_param_text(&t->trust.fingerprint, sha256_hex);
}

TUNLINK_API int tunlink_tls_param_set_known_hosts(tunlink_tls_param* t, const char* path)
{
    return tls_param_text(&t->trust.known_hosts, path);
}

int tunlink_tls_param_apply(const tunlink_tls_param* t, ravuz_client_t* c)
{
    if (t == NULL)
        return 0;
    // TLS goes on first, even when no trust string is set; then only the strings that are set are
    // passed on. The chain stops at the first failure, and steps already made in c are not undone.
    if (ravuz_client_set_tls(c, 1) != 0 ||
        (t->trust.ca_file != NULL && ravuz_client_set_server_ca(c, t->trust.ca_file) != 0) ||
        (t->trust.fingerprint != NULL &&
         ravuz_client_set_server_fingerprint(c, t->trust.fingerprint) != 0) ||
        (t->trust.known_hosts != NULL &&
         ravuz_client_set_known_hosts(c, t->trust.known_hosts) != 0))
        return -1;
    return 0;
}

TUNLINK_API tunlink_context_t* tunlink_client_login_tls(const tunlink_login_param* p,
                                                        const tunlink_tls_param* tls)
{
    return tunlink_client_login_tls_tp(p, tls, &tunlink_ravuz_transport);
}
