#ifndef TUNLINK_HANDSHAKE_H
#define TUNLINK_HANDSHAKE_H

/*
 * The two-message handshake between the libraries of two hosts: the
 * Noise IK pattern over X25519, ChaCha20-Poly1305 and SHA-256
 * (Noise_IK_25519_ChaChaPoly_SHA256), all from libsodium. The initiator
 * knows the responder's static key (pinned); the responder learns the
 * initiator's from the first message and checks it against its pins.
 * docs/peer-handshake.md describes the bytes. No I/O here.
 */

#include <stddef.h>
#include <stdint.h>

#define TL_KEY_LEN 32
#define TL_TAG_LEN 16

/* First byte of a keyed host's payloads. Each has protobuf wire type 7,
 * which no decoder accepts, so a host built to the older protocol drops
 * them; its own mapping messages start with 0x08. */
#define TL_KIND_INIT   0x17
#define TL_KIND_RESP   0x1F
#define TL_KIND_SEALED 0x27

#define TL_HS_TS_LEN       12 /* big-endian seconds (8) and nanoseconds (4) */
#define TL_HS_INIT_PAYLOAD (TL_HS_TS_LEN + 4)
#define TL_HS_RESP_PAYLOAD 8
#define TL_HS_INIT_LEN     (1 + TL_KEY_LEN + TL_KEY_LEN + TL_TAG_LEN + TL_HS_INIT_PAYLOAD + TL_TAG_LEN)
#define TL_HS_RESP_LEN     (1 + TL_KEY_LEN + TL_HS_RESP_PAYLOAD + TL_TAG_LEN)

typedef struct tl_hs {
    uint8_t h[32];
    uint8_t ck[32];
    uint8_t k[32];
    int has_k;
    uint64_t n;
    uint8_t s_sk[TL_KEY_LEN]; /* own static */
    uint8_t s_pk[TL_KEY_LEN];
    uint8_t e_sk[TL_KEY_LEN]; /* own ephemeral */
    uint8_t e_pk[TL_KEY_LEN];
    int e_fixed;            /* tests: use e_sk as given */
    uint8_t rs[TL_KEY_LEN]; /* remote static */
    uint8_t re[TL_KEY_LEN]; /* remote ephemeral */
} tl_hs_t;

/* Public key of a static or ephemeral secret; 0, or -1. */
int tl_key_public(uint8_t pk[TL_KEY_LEN], const uint8_t sk[TL_KEY_LEN]);

/* Initiator: state for a handshake with the responder whose static key is rs. */
void tl_hs_initiator(tl_hs_t* hs, const uint8_t s_sk[TL_KEY_LEN], const uint8_t rs[TL_KEY_LEN],
                     const uint8_t* prologue, size_t prologue_len);
/* Responder: state before the first message arrives. */
void tl_hs_responder(tl_hs_t* hs, const uint8_t s_sk[TL_KEY_LEN], const uint8_t* prologue,
                     size_t prologue_len);

/* Message 1 (initiator): out gets TL_HS_INIT_LEN bytes. 0, or -1. */
int tl_hs_write_init(tl_hs_t* hs, const uint8_t payload[TL_HS_INIT_PAYLOAD],
                     uint8_t out[TL_HS_INIT_LEN]);
/* Message 1 (responder): 0 with hs->rs and the payload, or -1 (length, kind,
 * key or tag wrong). */
int tl_hs_read_init(tl_hs_t* hs, const uint8_t* msg, size_t len,
                    uint8_t payload[TL_HS_INIT_PAYLOAD]);
/* Message 2 (responder). 0, or -1. */
int tl_hs_write_resp(tl_hs_t* hs, const uint8_t payload[TL_HS_RESP_PAYLOAD],
                     uint8_t out[TL_HS_RESP_LEN]);
/* Message 2 (initiator). 0, or -1. */
int tl_hs_read_resp(tl_hs_t* hs, const uint8_t* msg, size_t len,
                    uint8_t payload[TL_HS_RESP_PAYLOAD]);
/* After message 2: the two transport keys (initiator sends with the first). */
void tl_hs_split(tl_hs_t* hs, int initiator, uint8_t send_key[TL_KEY_LEN],
                 uint8_t recv_key[TL_KEY_LEN]);
/* Forgets every secret in the state. */
void tl_hs_wipe(tl_hs_t* hs);

/* Handshakes a responder takes from one peer: a burst, then a steady rate.
 * Each costs two X25519 operations, so a peer that resends INITs faster is
 * dropped before any of that work. Starts full. */
#define TL_HS_INITS_PER_SEC 2
#define TL_HS_INITS_BURST   5
typedef struct tl_init_gate {
    uint64_t last_ms;
    uint32_t milli_tokens; /* thousandths of a handshake */
    int started;
} tl_init_gate_t;
/* 1 when a first message may be handled at now_ms (monotonic), else 0. */
int tl_hs_init_admit(tl_init_gate_t* g, uint64_t now_ms);

/* How far ahead of the responder's clock a first message's time may be:
 * one far in the future would shut out every later, honest handshake. */
#define TL_HS_MAX_AHEAD_SEC 180
enum { TL_HS_TS_OK = 0, TL_HS_TS_REPLAYED = 1, TL_HS_TS_AHEAD = 2 };
/* The timestamp of a first message against the newest accepted one from
 * the peer and the responder's real-time clock (seconds). */
int tl_hs_ts_verdict(const uint8_t ts[TL_HS_TS_LEN], const uint8_t last[TL_HS_TS_LEN],
                     uint64_t now_sec);

#endif
