#ifndef TUNLINK_SEAL_H
#define TUNLINK_SEAL_H

/*
 * Sealed mapping messages after the handshake: ChaCha20-Poly1305 (IETF)
 * under a per-direction key, with an explicit 64-bit counter, and the
 * receiver's replay window. Relay, direct path and probes count apart:
 * the channel is part of the nonce, so a message taken from one channel
 * does not open on another.
 *
 * Sealed message: kind 0x27 | receiver index (LE32) | counter (LE64) |
 * ciphertext | tag (16). The first 13 bytes are the associated data.
 */

#include <stddef.h>
#include <stdint.h>

#include "tunlink/tunlink_handshake.h"

#define TL_SEAL_HDR        13
#define TL_SEAL_OVERHEAD   (TL_SEAL_HDR + TL_TAG_LEN)
#define TL_PROBE_TOKEN_LEN (4 + 8 + TL_TAG_LEN)

enum {
    TL_CH_RELAY = 0,
    TL_CH_DIRECT = 1,
    TL_CH_PROBE = 2,
    TL_CH_NUM = 3,
};

/* Remembers the highest counter taken and the TL_REPLAY_WINDOW - 1 below it;
 * anything older is refused. */
#define TL_REPLAY_WINDOW 4096
typedef struct tl_replay {
    uint64_t next; /* one past the highest counter accepted */
    uint64_t bits[TL_REPLAY_WINDOW / 64];
} tl_replay_t;

/* 0 when ctr is new to the window, -1 when seen or too old. */
int tl_replay_check(const tl_replay_t* w, uint64_t ctr);
/* Records ctr (after its message authenticated). */
void tl_replay_commit(tl_replay_t* w, uint64_t ctr);

/* Writes len + TL_SEAL_OVERHEAD bytes to out. */
void tl_seal(uint8_t* out, const uint8_t key[TL_KEY_LEN], uint32_t index, int channel, uint64_t ctr,
             const uint8_t* pt, size_t len);
/* Header fields of a sealed message; 0, or -1 when it is too short or not sealed. */
int tl_seal_parse(const uint8_t* msg, size_t len, uint32_t* index, uint64_t* ctr);
/* Opens into out (len - TL_SEAL_OVERHEAD bytes); 0, or -1 when it does not authenticate. */
int tl_open(uint8_t* out, const uint8_t key[TL_KEY_LEN], int channel, const uint8_t* msg,
            size_t len);

/* Probe token: index (LE32) | counter (LE64) | tag over ad, no plaintext. */
void tl_probe_token(uint8_t out[TL_PROBE_TOKEN_LEN], const uint8_t key[TL_KEY_LEN], uint32_t index,
                    uint64_t ctr, const uint8_t* ad, size_t adlen);
int tl_probe_parse(const uint8_t* tok, size_t len, uint32_t* index, uint64_t* ctr);
int tl_probe_verify(const uint8_t key[TL_KEY_LEN], const uint8_t* tok, size_t len,
                    const uint8_t* ad, size_t adlen);

#endif
