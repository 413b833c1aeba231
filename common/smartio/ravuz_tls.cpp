/*
 * Runs TLS 1.3 streams over a socket with OpenSSL. On the client side, ravuz_tls_client configures
 * the connection, completes the handshake, checks the certificate and then wraps the SSL object in
 * a stream; the accepting side steps its handshake through ravuz_tls_accept_step. A mutex per
 * stream guards the SSL object, while flags record which direction the last read or write was
 * waiting for. The waiting functions poll the descriptor with the mutex released, so a reader and
 * a writer can use one stream at the same time.
 */
#include "common/smartio/ravuz_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/common_assert.h"
#include "common/common_log.h"
#include "common/common_net.h"
#include "common/common_str.h"
#include "common/common_time.h"
#include "common/smartio/ravuz_known_hosts.h"

struct ravuz_tls {
    SSL* ssl;
    // Borrowed: used for polling and left open when the stream is freed.
    int fd;
    pthread_mutex_t lock; /* every call into ssl */
    pthread_cond_t writer_done;
    bool writing;        /* a ravuz_tls_send_all is under way */
    bool rd_wants_write; /* the last read needs the socket writable */
    bool rd_starved;     /* the last read found no whole record buffered */
    bool wr_wants_read;  /* the last write needs the socket readable */
    // Direction an unfinished accept step waits for, as reported by ravuz_tls_wants_write.
    bool hs_wants_write;
};

/* ---- fingerprints ---- */

static int hexval(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    // The terminating NUL also ends up here, which is how the parser notices a string that stops
    // halfway through a byte.
    return -1;
}

int ravuz_tls_fp_parse(const char* text, uint8_t fp[RAVUZ_TLS_FP_LEN])
{
    if (text == NULL)
        return -1;
    // The prefix is optional and its case does not matter. Reading text[6] is within the string
    // because six characters have matched.
    if (strncasecmp(text, "sha256", 6) == 0 && (text[6] == ':' || text[6] == '=' || text[6] == ' '))
        text += 7;
    int n = 0;
    for (const char* p = text; *p != '\0';) {
        // More digits than a fingerprint holds are an error, not silently cut off, and fp is not
        // written past its end.
        if (n == RAVUZ_TLS_FP_LEN)
            return -1;
        int hi = hexval(p[0]);
        // p[1] is looked at just when p[0] was a digit, so the scan cannot run past the
        // terminator.
        int lo = hi < 0 ? -1 : hexval(p[1]);
        if (lo < 0)
            return -1;
        // "AB" gives 10 * 16 + 11 = 171.
        fp[n++] = (uint8_t)(hi * 16 + lo);
        p += 2;
        // Colons between bytes are optional. One at the very end is not skipped, so the next round
        // rejects it as a non-digit.
        if (*p == ':' && p[1] != '\0')
            p++;
    }
    // Too few bytes fail too; fp may then be partly overwritten.
    return n == RAVUZ_TLS_FP_LEN ? 0 : -1;
}

void ravuz_tls_fp_text(const uint8_t fp[RAVUZ_TLS_FP_LEN], char out[RAVUZ_TLS_FP_TEXT])
{
    static const char digits[] = "0123456789ABCDEF";
    char* p = out;
    // Three characters per byte, counting the colon or the final NUL: 32 bytes need 96.
    for (int i = 0; i < RAVUZ_TLS_FP_LEN; i++) {
        if (i > 0)
            *p++ = ':';
        *p++ = digits[fp[i] >> 4];
        *p++ = digits[fp[i] & 15];
    }
    *p = '\0';
}

int ravuz_tls_cert_fp(X509* cert, uint8_t fp[RAVUZ_TLS_FP_LEN])
{
    unsigned int len = 0;
    // The digest covers the whole encoded certificate, so a renewed certificate has a new
    // fingerprint even if its key stays the same.
    if (cert == NULL || X509_digest(cert, EVP_sha256(), fp, &len) != 1 || len != RAVUZ_TLS_FP_LEN)
        return -1;
    return 0;
}

/* The relay carries every byte through two TLS streams, each way sealed
 * and opened: the 128-bit AES-GCM suite is about a third faster than the
 * 256-bit one with AES instructions. A client that lists ChaCha20 first
 * (one without them) gets ChaCha20. */
#define RAVUZ_TLS_SUITES \
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"

void ravuz_tls_ctx_defaults(SSL_CTX* ctx)
{
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // SSL_OP_PRIORITIZE_CHACHA has an effect only together with the server-preference option.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_ciphersuites(ctx, RAVUZ_TLS_SUITES);
    // Partial writes let a send return after some records are out, and a moving buffer lets a
    // retry pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* One receive takes every record already there, not a header and then
   * a body per record. */
    SSL_CTX_set_read_ahead(ctx, 1);
}

/* The first queued OpenSSL error as text; empties the queue. */
static void tls_error_text(char* out, size_t len)
{
    unsigned long e = ERR_get_error();
    // An empty queue means that OpenSSL itself had no complaint, so errno is the next best source.
    if (e == 0)
        snprintf(out, len, "%s", errno != 0 ? str_errno(errno) : "connection closed");
    else
        ERR_error_string_n(e, out, len);
    ERR_clear_error();
}

/* ---- the socket under TLS ---- */

/* OpenSSL's own socket layer writes with write(): a peer that has gone
 * would raise SIGPIPE in a host that never asked for signals. */
static BIO_METHOD* g_socket_method;
// One method table serves all streams of the process. If making it fails, the pointer stays NULL
// and each later bind fails too.
static pthread_once_t g_socket_method_once = PTHREAD_ONCE_INIT;

static int socket_bio_fd(BIO* b)
{
    // The BIO's data pointer carries the descriptor number itself, not an address.
    return (int)(intptr_t)BIO_get_data(b);
}

static bool would_block(void)
{
    // EINTR counts as well, so an interrupted call becomes a retry and not a broken stream.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

static int socket_bio_write(BIO* b, const char* in, int len)
{
    // SSL_get_error uses these flags to tell a retry from a failure, so one left from an earlier
    // call would mislead it.
    BIO_clear_retry_flags(b);
    ssize_t n = send(socket_bio_fd(b), in, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && would_block())
        BIO_set_retry_write(b);
    return (int)n;
}

static int socket_bio_read(BIO* b, char* out, int len)
{
    BIO_clear_retry_flags(b);
    // A closed peer gives 0 with no retry flag, which tls_result later turns into EIO.
    ssize_t n = recv(socket_bio_fd(b), out, (size_t)len, 0);
    if (n < 0 && would_block())
        BIO_set_retry_read(b);
    return (int)n;
}

static long socket_bio_ctrl(BIO* b, int cmd, long num, void* ptr)
{
    (void)b;
    (void)num;
    (void)ptr;
    // The handshake flushes its output and takes 0 as a failure. Writes go directly to the socket,
    // so there is nothing to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int socket_bio_create(BIO* b)
{
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
}

static void socket_method_make(void)
{
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "ravuz socket");
    if (m == NULL)
        return;
    BIO_meth_set_write(m, socket_bio_write);
    BIO_meth_set_read(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, socket_bio_create);
    // Published last, once all the callbacks are in place.
    g_socket_method = m;
}

int ravuz_tls_bind_socket(SSL* ssl, int fd)
{
    pthread_once(&g_socket_method_once, socket_method_make);
    BIO* b = g_socket_method != NULL ? BIO_new(g_socket_method) : NULL;
    if (b == NULL)
        return -1;
    BIO_set_data(b, (void*)(intptr_t)fd);
    // The SSL object now owns the BIO, used for both directions, and frees it with itself. The
    // method has no destroy callback, so the descriptor stays open.
    SSL_set_bio(ssl, b, b);
    return 0;
}

/* ---- the stream ---- */

ravuz_tls_t* ravuz_tls_wrap(SSL* ssl, int fd)
{
    ravuz_tls_t* tls = (ravuz_tls_t*)calloc(1, sizeof *tls);
    // On failure the caller still owns ssl; on success ravuz_tls_free releases it.
    if (tls == NULL)
        return NULL;
    tls->ssl = ssl;
    tls->fd = fd;
    pthread_mutex_init(&tls->lock, NULL);
    pthread_cond_init(&tls->writer_done, NULL);
    return tls;
}

void ravuz_tls_free(ravuz_tls_t* tls)
{
    if (tls == NULL)
        return;
    // The lock is not taken here, so readers and writers must have finished with the stream.
    SSL_free(tls->ssl);
    pthread_cond_destroy(&tls->writer_done);
    pthread_mutex_destroy(&tls->lock);
    free(tls);
}

int ravuz_tls_wants_write(const ravuz_tls_t* tls)
{
    return tls->hs_wants_write;
}

/* Maps the outcome of one call; sets *wants_write for a retry. */
static int tls_result(SSL* ssl, int ok, size_t n, bool* wants_write)
{
    if (ok)
        return (int)n;
    // The _ex calls report failure as 0, hence the constant. The answer also depends on this
    // thread's error queue, which is why the callers empty it before each call.
    int e = SSL_get_error(ssl, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *wants_write = e == SSL_ERROR_WANT_WRITE;
        ERR_clear_error();
        errno = EAGAIN;
        return -1;
    }
    // Protocol errors are logged; a peer that simply went away gives EIO without a line here.
    if (e == SSL_ERROR_SSL) {
        char why[160];
        tls_error_text(why, sizeof why);
        TL_LOG("[warning]: tls: %s", why);
    }
    ERR_clear_error();
    // Set after the logging and clearing, which might change errno; the callers tell EAGAIN from
    // EIO by it.
    errno = EIO;
    return -1;
}

int ravuz_tls_recv(ravuz_tls_t* tls, void* buf, int len)
{
    TL_ASSERT(len >= 0);
    size_t n = 0;
    pthread_mutex_lock(&tls->lock);
    ERR_clear_error();
    int ok = SSL_read_ex(tls->ssl, buf, (size_t)len, &n);
    int r = tls_result(tls->ssl, ok, n, &tls->rd_wants_write);
    // Tells tls_buffered that whatever OpenSSL still holds is not a whole record, so waiting has
    // to go to the socket.
    tls->rd_starved = r < 0;
    pthread_mutex_unlock(&tls->lock);
    return r;
}

static int tls_send_locked(ravuz_tls_t* tls, const void* buf, int len)
{
    size_t n = 0;
    ERR_clear_error();
    int ok = SSL_write_ex(tls->ssl, buf, (size_t)len, &n);
    // Preset so that wr_wants_read ends up false after a success or a hard error, and true just
    // when the write has to read first.
    bool wants_write = true;
    int r = tls_result(tls->ssl, ok, n, &wants_write);
    tls->wr_wants_read = !wants_write;
    return r;
}

int ravuz_tls_send(ravuz_tls_t* tls, const void* buf, int len)
{
    pthread_mutex_lock(&tls->lock);
    // A single attempt: it may take part of the buffer, or give -1 with EAGAIN when the socket has
    // to be waited for.
    int r = tls_send_locked(tls, buf, len);
    pthread_mutex_unlock(&tls->lock);
    return r;
}

/* Under the lock. Read-ahead keeps records off the socket's readiness; a
 * partly received one waits for the socket (counting it would spin until
 * its rest arrives), which the last read's starving tells. */
static bool tls_buffered(ravuz_tls_t* tls)
{
    // Decrypted bytes count at once. Bytes that are still sealed count unless the last read failed
    // to make a record of them.
    return SSL_pending(tls->ssl) > 0 || (SSL_has_pending(tls->ssl) && !tls->rd_starved);
}

int ravuz_tls_pending(ravuz_tls_t* tls)
{
    pthread_mutex_lock(&tls->lock);
    int r = tls_buffered(tls);
    pthread_mutex_unlock(&tls->lock);
    return r;
}

/* >0 ready, 0 time-out, <0 error (EINTR included). */
static int tls_poll(int fd, bool for_write, int64_t ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = for_write ? POLLOUT : POLLIN;
    p.revents = 0;
    // A deadline that has passed gives a negative value, which poll would take as no limit at all;
    // 0 makes it look once and return.
    return poll(&p, 1, ms < 0 ? 0 : (int)ms);
}

int ravuz_tls_wait_readable(ravuz_tls_t* tls, int timeout_sec)
{
    pthread_mutex_lock(&tls->lock);
    // Both values are read under the lock, but the poll runs without it, so a writer is not held
    // up by an idle reader.
    bool pending = tls_buffered(tls);
    bool for_write = tls->rd_wants_write;
    pthread_mutex_unlock(&tls->lock);
    if (pending)
        return 1;
    return tls_poll(tls->fd, for_write, (int64_t)timeout_sec * 1000);
}

int ravuz_tls_send_all(ravuz_tls_t* tls, const void* buf, size_t len, int timeout_sec)
{
    // One deadline covers the wait for our turn and all the writes together.
    int64_t deadline = grtc_now_ms() + (int64_t)timeout_sec * 1000;
    const uint8_t* p = (const uint8_t*)buf;
    int ret = -1;
    pthread_mutex_lock(&tls->lock);
    /* Frames must not interleave: wait for the writer before us. */
    while (tls->writing) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        // Wakes at least once a second to look at the deadline, so a time-out can be noticed up to
        // about a second late. The absolute time is on CLOCK_REALTIME, the default clock of a
        // condition variable.
        until.tv_sec += 1;
        pthread_cond_timedwait(&tls->writer_done, &tls->lock, &until);
        if (grtc_now_ms() >= deadline) {
            pthread_mutex_unlock(&tls->lock);
            errno = EIO;
            TL_LOG("[tcpio_warning]: writable_timeo_sec timeout");
            return -1;
        }
    }
    // Keeps our turn while the lock is released for polling below; the lock alone would let
    // another frame in.
    tls->writing = true;
    while (len > 0) {
        int chunk = len > 65536 ? 65536 : (int)len;
        // After EAGAIN, p and len have not moved, so the retry offers the same bytes again, as
        // OpenSSL requires.
        int n = tls_send_locked(tls, p, chunk);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (errno != EAGAIN)
            break;
        // A TLS write can depend on incoming data; polling for output then could return at once,
        // again and again.
        bool for_write = !tls->wr_wants_read;
        /* The reader may go on while we wait for room. */
        pthread_mutex_unlock(&tls->lock);
        int ready = tls_poll(tls->fd, for_write, deadline - grtc_now_ms());
        pthread_mutex_lock(&tls->lock);
        // EINTR falls through to another attempt, with the remaining time worked out anew from the
        // deadline.
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            if (ready == 0)
                TL_LOG("[tcpio_warning]: writable_timeo_sec timeout");
            errno = EIO;
            break;
        }
    }
    if (len == 0)
        ret = 0;
    // Reached on success and on failure alike. Left set, it would make later senders wait until
    // they time out.
    tls->writing = false;
    pthread_cond_signal(&tls->writer_done);
    pthread_mutex_unlock(&tls->lock);
    return ret;
}

// Gives 1 when the handshake is finished, 0 when the socket must become ready first, and -1 on
// failure. why is filled just for -1.
int ravuz_tls_accept_step(ravuz_tls_t* tls, char* why, size_t whylen)
{
    pthread_mutex_lock(&tls->lock);
    ERR_clear_error();
    int r = SSL_accept(tls->ssl);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls->ssl, r);
    int ret = 1;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        tls->hs_wants_write = e == SSL_ERROR_WANT_WRITE;
        ret = 0;
    } else if (e != SSL_ERROR_NONE) {
        tls_error_text(why, whylen);
        ret = -1;
    }
    ERR_clear_error();
    pthread_mutex_unlock(&tls->lock);
    return ret;
}

/* ---- client ---- */

static bool is_ip_literal(const char* host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    // The buffer has the size of an IPv6 address, so it holds either kind. A bracketed address
    // does not parse and counts as a name.
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

static SSL* tls_client_ssl(int fd, const char* host, const ravuz_tls_trust_t* trust)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL)
        return NULL;
    ravuz_tls_ctx_defaults(ctx);
    if (trust->ca_file != NULL) {
        if (SSL_CTX_load_verify_locations(ctx, trust->ca_file, NULL) != 1) {
            char why[160];
            tls_error_text(why, sizeof why);
            TL_LOG("[error]: cannot use CA file %s: %s", trust->ca_file, why);
            SSL_CTX_free(ctx);
            return NULL;
        }
        // With a CA file, a bad chain or a wrong name already fails the handshake itself.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    } else {
        /* Pin or known host: the certificate is compared after the handshake,
     * which has proved that the server holds its key. */
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    }
    SSL* ssl = SSL_new(ctx);
    // ssl holds its own reference to the context, so ours can go right away.
    SSL_CTX_free(ctx);
    if (ssl == NULL || ravuz_tls_bind_socket(ssl, fd) != 0) {
        SSL_free(ssl);
        return NULL;
    }
    bool ip = is_ip_literal(host);
    // The server name extension carries DNS names, not addresses.
    if (!ip)
        SSL_set_tlsext_host_name(ssl, host);
    // A CA vouches for many servers, so the certificate must also name this one: an address is
    // matched against its IP entries, a name against its DNS names.
    if (trust->ca_file != NULL) {
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                    : SSL_set1_host(ssl, host);
        if (ok != 1) {
            SSL_free(ssl);
            return NULL;
        }
    }
    return ssl;
}

/* 0 when the handshake finished within the deadline. */
static int tls_client_handshake(SSL* ssl, int fd, const char* server,
                                const ravuz_tls_trust_t* trust, int timeout_sec)
{
    // Limits the whole handshake, however many round trips and polls it takes.
    int64_t deadline = grtc_now_ms() + (int64_t)timeout_sec * 1000;
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int ready = tls_poll(fd, e == SSL_ERROR_WANT_WRITE, deadline - grtc_now_ms());
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue;
            TL_LOG("[error]: tls handshake with %s %s", server,
                   ready == 0 ? "timed out" : str_errno(errno));
            return -1;
        }
        // Separates a rejected certificate from other handshake failures, so that the log can name
        // the reason.
        long vr = SSL_get_verify_result(ssl);
        if (trust->ca_file != NULL && vr != X509_V_OK) {
            TL_LOG(
                "[error]: server %s is not trusted: its certificate does not verify against the CA "
                "file %s: %s; refusing to connect",
                server, trust->ca_file, X509_verify_cert_error_string(vr));
        } else {
            // Has to be looked at before tls_error_text empties the queue. No queued error means
            // that the connection ended without a TLS complaint, which is when the hint about the
            // older protocol is added.
            bool closed = ERR_peek_error() == 0;
            char why[160];
            tls_error_text(why, sizeof why);
            /* A server of the older protocol takes the hello for a frame and hangs up. */
            TL_LOG("[error]: tls handshake with %s failed: %s%s", server, why,
                   closed ? " (a server of the older protocol, or one started with --plaintext, "
                            "speaks no TLS)"
                          : "");
        }
        ERR_clear_error();
        return -1;
    }
}

/* The checks that do not belong to the handshake: pin and first use. */
static int tls_client_trust(SSL* ssl, const char* server, const ravuz_tls_trust_t* trust)
{
    uint8_t fp[RAVUZ_TLS_FP_LEN];
    char fp_text[RAVUZ_TLS_FP_TEXT];
    // The certificate pointer is borrowed from ssl and not freed here. If there is none, the
    // fingerprint call fails.
    if (ravuz_tls_cert_fp(SSL_get0_peer_certificate(ssl), fp) != 0) {
        TL_LOG("[error]: server %s sent no usable certificate", server);
        return -1;
    }
    ravuz_tls_fp_text(fp, fp_text);
    // A pin decides alone here, and the known-hosts file is neither read nor extended. If a CA
    // file is given too, its check has already passed in the handshake.
    if (trust->fingerprint != NULL) {
        uint8_t pin[RAVUZ_TLS_FP_LEN];
        char pin_text[RAVUZ_TLS_FP_TEXT];
        // A pin that cannot be parsed refuses the connection instead of falling back to another
        // kind of trust.
        if (ravuz_tls_fp_parse(trust->fingerprint, pin) != 0) {
            TL_LOG("[error]: the pinned server fingerprint is not 32 hex bytes");
            return -1;
        }
        ravuz_tls_fp_text(pin, pin_text);
        // Compared as bytes, so the case and the colons of the configured text do not matter.
        if (memcmp(pin, fp, sizeof fp) != 0) {
            TL_LOG(
                "[error]: server %s presented certificate sha256 %s, but the pinned fingerprint is "
                "sha256 %s; refusing to connect",
                server, fp_text, pin_text);
            return -1;
        }
        TL_LOG("[normal]: tls 1.3 with %s, pinned certificate sha256 %s", server, fp_text);
        return 0;
    }
    if (trust->ca_file != NULL) {
        TL_LOG("[normal]: tls 1.3 with %s, certificate verified by %s, sha256 %s", server,
               trust->ca_file, fp_text);
        return 0;
    }
    char path[4096];
    // A path from the caller wins over the default one. path must stay in scope for as long as
    // file may point to it.
    const char* file = trust->known_hosts;
    if (file == NULL) {
        if (ravuz_known_hosts_default(path, sizeof path) != 0) {
            TL_LOG(
                "[error]: no known-hosts file for server %s: set XDG_STATE_HOME or HOME, or name "
                "one",
                server);
            return -1;
        }
        file = path;
    }
    int added = 0;
    // The entry is looked up by host and port together, so another port on the same host has a
    // line of its own.
    if (ravuz_known_hosts_check(file, server, fp, &added) != 0)
        return -1;
    if (added)
        TL_LOG("[warning]: first connection to %s: trusting its certificate sha256 %s from now on "
               "(saved in %s)",
               server, fp_text, file);
    else
        TL_LOG("[normal]: tls 1.3 with %s, certificate sha256 %s as known in %s", server, fp_text,
               file);
    return 0;
}

ravuz_tls_t* ravuz_tls_client(int fd, const char* host, const char* port,
                              const ravuz_tls_trust_t* trust, int timeout_sec)
{
    char server[300];
    ravuz_known_hosts_key(host, port, server, sizeof server);
    // The deadline depends on this: SSL_connect has to come back and ask for a poll instead of
    // blocking in the socket.
    sock_setblock(fd, 0);
    SSL* ssl = tls_client_ssl(fd, host, trust);
    if (ssl == NULL) {
        TL_LOG("[error]: tls set-up for %s failed", server);
        return NULL;
    }
    // The handshake goes first because the certificate is known, and its key proven, just after
    // it. No application data is sent before both steps succeed.
    if (tls_client_handshake(ssl, fd, server, trust, timeout_sec) != 0 ||
        tls_client_trust(ssl, server, trust) != 0) {
        // Frees the TLS state; the descriptor remains the caller's to close.
        SSL_free(ssl);
        return NULL;
    }
    ravuz_tls_t* tls = ravuz_tls_wrap(ssl, fd);
    if (tls == NULL)
        SSL_free(ssl);
    return tls;
}
