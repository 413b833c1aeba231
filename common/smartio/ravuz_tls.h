#ifndef RAVUZ_TLS_H
#define RAVUZ_TLS_H

#include <stddef.h>
#include <stdint.h>

/* TLS 1.3 under the framed stream of the control channel. The socket is
 * non-blocking; a want-read or want-write comes back as -1 with errno
 * EAGAIN, and ravuz_tls_wait tells when to try again. One thread may read
 * while others write: every call into the TLS state takes the stream's
 * lock for its own duration only, and whole writes are serialised by a
 * writer flag, never by a second lock. */

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

#define RAVUZ_TLS_FP_LEN 32
/* "AB:CD:...": 32 hex pairs, colons between them, and the terminator. */
#define RAVUZ_TLS_FP_TEXT 96

typedef struct ravuz_tls ravuz_tls_t;

/* How a client decides that the server is the right one. */
typedef struct ravuz_tls_trust {
    char* ca_file;     /* the chain and the server's name must verify against these */
    char* fingerprint; /* SHA-256 of the server certificate, any accepted spelling */
    char* known_hosts; /* trust on first use; NULL: the user's default file */
} ravuz_tls_trust_t;

/* Accepts 64 hex digits, pairs optionally separated by ':', any case, with an
 * optional "sha256:" or "SHA256=" prefix. 0, or -1. */
int ravuz_tls_fp_parse(const char* text, uint8_t fp[RAVUZ_TLS_FP_LEN]);
void ravuz_tls_fp_text(const uint8_t fp[RAVUZ_TLS_FP_LEN], char out[RAVUZ_TLS_FP_TEXT]);
/* SHA-256 of the certificate's DER encoding. 0, or -1. */
int ravuz_tls_cert_fp(X509* cert, uint8_t fp[RAVUZ_TLS_FP_LEN]);

/* Context settings both ends share: TLS 1.3 only, partial and moving
 * writes, a peer that closes without close_notify is an ordinary close. */
void ravuz_tls_ctx_defaults(SSL_CTX* ctx);

/* Reads and writes of ssl go to fd, without SIGPIPE. 0, or -1. */
int ravuz_tls_bind_socket(SSL* ssl, int fd);

/* Client handshake on a connected socket (made non-blocking here), then the
 * checks of `trust`; timeout_sec bounds the whole handshake. NULL on any
 * failure, with the cause logged. host and port name the server in the
 * known-hosts file and, with a CA file, in the certificate check. */
ravuz_tls_t* ravuz_tls_client(int fd, const char* host, const char* port,
                              const ravuz_tls_trust_t* trust, int timeout_sec);
/* Server side: takes ownership of ssl (bound to fd by ravuz_tls_bind_socket). */
ravuz_tls_t* ravuz_tls_wrap(SSL* ssl, int fd);
void ravuz_tls_free(ravuz_tls_t* tls);

/* One handshake step of a server connection: 1 done, 0 call again when
 * ravuz_tls_wants_write says which readiness, -1 failed (cause in `why`). */
int ravuz_tls_accept_step(ravuz_tls_t* tls, char* why, size_t whylen);
/* The direction the last call that could not go on is waiting for. */
int ravuz_tls_wants_write(const ravuz_tls_t* tls);

/* Bytes read (>0), or -1: errno EAGAIN (try again later) or EIO (closed or
 * broken). */
int ravuz_tls_recv(ravuz_tls_t* tls, void* buf, int len);
/* Bytes taken (>0, maybe fewer than len), or -1 as ravuz_tls_recv. After
 * EAGAIN the same bytes must be offered again. */
int ravuz_tls_send(ravuz_tls_t* tls, const void* buf, int len);
/* All of buf, serialised with other writers, waiting at most timeout_sec
 * for room. 0, or -1 (errno EIO on time-out). */
int ravuz_tls_send_all(ravuz_tls_t* tls, const void* buf, size_t len, int timeout_sec);
/* Records held inside (read ahead or decrypted), which the socket's readiness
 * no longer shows. */
int ravuz_tls_pending(ravuz_tls_t* tls);
/* Waits until a read can make progress: >0 ready, 0 time-out, <0 error. */
int ravuz_tls_wait_readable(ravuz_tls_t* tls, int timeout_sec);

#endif
