/*
 * Runs both sides of a two-message key exchange on one state struct, and holds two checks for
 * first messages. Public data and ciphertext go into a running hash, and each Diffie-Hellman
 * result goes into a chaining key that also yields the next cipher key. Both sides must take the
 * same steps in the same order, or the next tag fails to verify. An initiator goes through setup,
 * write_init, read_resp and split; a responder through setup, read_init, write_resp and split.
 * After a -1 the state may be partly advanced, so that handshake has to start afresh.
 */
#include "tunlink/tunlink_handshake.h"

#include <string.h>

#include <sodium.h>

static const char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_SHA256";

int tl_key_public(uint8_t pk[TL_KEY_LEN], const uint8_t sk[TL_KEY_LEN])
{
    return crypto_scalarmult_base(pk, sk) == 0 ? 0 : -1;
}

// Authenticates a followed by b as one message, so hkdf2 can append its counter byte without a
// joined buffer. b may be NULL when blen is 0.
static void hmac(uint8_t out[32], const uint8_t key[32], const uint8_t* a, size_t alen,
                 const uint8_t* b, size_t blen)
{
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, 32);
    crypto_auth_hmacsha256_update(&st, a, alen);
    if (blen > 0)
        crypto_auth_hmacsha256_update(&st, b, blen);
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof(st));
}

/* HKDF as the Noise framework defines it, two outputs. */
static void hkdf2(const uint8_t ck[32], const uint8_t* ikm, size_t ikm_len, uint8_t out1[32],
                  uint8_t out2[32])
{
    uint8_t tk[32];
    static const uint8_t none = 0, one = 1, two = 2;
    // ck is read only here, so out1 may overlap it, as mix_key relies on. Without input the
    // pointer goes to a dummy byte with length 0.
    hmac(tk, ck, ikm != NULL ? ikm : &none, ikm_len, NULL, 0);
    hmac(out1, tk, &one, 1, NULL, 0);
    hmac(out2, tk, out1, 32, &two, 1);
    sodium_memzero(tk, sizeof(tk));
}

// h becomes SHA-256 of the old h followed by data, so it depends on everything mixed so far and on
// its order.
static void mix_hash(tl_hs_t* hs, const uint8_t* data, size_t len)
{
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, hs->h, sizeof(hs->h));
    crypto_hash_sha256_update(&st, data, len);
    crypto_hash_sha256_final(&st, hs->h);
}

// Replaces both the chaining key and the cipher key. The nonce counter may restart at 0 only
// because the key is new.
static void mix_key(tl_hs_t* hs, const uint8_t* ikm, size_t len)
{
    hkdf2(hs->ck, ikm, len, hs->ck, hs->k);
    hs->has_k = 1;
    hs->n = 0;
}

/* DH into the chaining key; a low-order public key gives -1. */
static int mix_dh(tl_hs_t* hs, const uint8_t sk[32], const uint8_t pk[32])
{
    // libsodium reports an all-zero result as failure; ck and k then stay as they were.
    uint8_t shared[32];
    int r = crypto_scalarmult(shared, sk, pk);
    if (r == 0)
        mix_key(hs, shared, sizeof(shared));
    sodium_memzero(shared, sizeof(shared));
    return r == 0 ? 0 : -1;
}

// Four zero bytes, then n in little-endian order: n = 258 gives 2 in byte 4 and 1 in byte 5.
static void nonce_of(uint8_t nonce[12], uint64_t n)
{
    memset(nonce, 0, 4);
    for (int i = 0; i < 8; i++)
        nonce[4 + i] = (uint8_t)(n >> (8 * i));
}

/* Every call here runs with a key: IK mixes one in before its first encryption. */
static void encrypt_and_hash(tl_hs_t* hs, const uint8_t* pt, size_t len, uint8_t* out)
{
    // The hash so far is the associated data, which ties the ciphertext to all earlier steps. It
    // must be updated after the encryption, and with the ciphertext, which the reader has too. out
    // needs len + TL_TAG_LEN bytes.
    uint8_t nonce[12];
    nonce_of(nonce, hs->n++);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, pt, len, hs->h, sizeof(hs->h), NULL,
                                              nonce, hs->k);
    mix_hash(hs, out, (size_t)clen);
}

// len includes the tag, so out gets len - TL_TAG_LEN bytes. A bad tag leaves h alone, but the
// nonce counter has already moved.
static int decrypt_and_hash(tl_hs_t* hs, const uint8_t* ct, size_t len, uint8_t* out)
{
    uint8_t nonce[12];
    nonce_of(nonce, hs->n++);
    unsigned long long plen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &plen, NULL, ct, len, hs->h, sizeof(hs->h),
                                                  nonce, hs->k) != 0)
        return -1;
    mix_hash(hs, ct, len);
    return 0;
}

// Clears the whole state except a fixed ephemeral key. e_fixed is read before the clearing, so the
// caller must have initialised it.
static void hs_begin(tl_hs_t* hs, const uint8_t s_sk[32], const uint8_t* prologue, size_t plen)
{
    int fixed = hs->e_fixed;
    uint8_t e_sk[32];
    memcpy(e_sk, hs->e_sk, sizeof(e_sk));
    memset(hs, 0, sizeof(*hs));
    if (fixed) {
        memcpy(hs->e_sk, e_sk, sizeof(e_sk));
        hs->e_fixed = 1;
    }
    sodium_memzero(e_sk, sizeof(e_sk));
    /* The name is exactly 32 bytes, the hash length: it is h as it stands. */
    memcpy(hs->h, kProtocolName, 32);
    memcpy(hs->ck, hs->h, 32);
    // Both sides must pass the same prologue: a difference changes h and makes the first
    // decryption fail.
    mix_hash(hs, prologue, plen);
    memcpy(hs->s_sk, s_sk, 32);
    crypto_scalarmult_base(hs->s_pk, hs->s_sk);
}

static void new_ephemeral(tl_hs_t* hs)
{
    if (!hs->e_fixed)
        randombytes_buf(hs->e_sk, sizeof(hs->e_sk));
    crypto_scalarmult_base(hs->e_pk, hs->e_sk);
}

void tl_hs_initiator(tl_hs_t* hs, const uint8_t s_sk[TL_KEY_LEN], const uint8_t rs[TL_KEY_LEN],
                     const uint8_t* prologue, size_t prologue_len)
{
    hs_begin(hs, s_sk, prologue, prologue_len);
    memcpy(hs->rs, rs, 32);
    mix_hash(hs, hs->rs, 32); /* pre-message: <- s */
}

void tl_hs_responder(tl_hs_t* hs, const uint8_t s_sk[TL_KEY_LEN], const uint8_t* prologue,
                     size_t prologue_len)
{
    hs_begin(hs, s_sk, prologue, prologue_len);
    // The initiator mixes in the key it expects here; if that is not this host's key, the hashes
    // differ and message 1 is rejected.
    mix_hash(hs, hs->s_pk, 32);
}

/* -> e, es, s, ss, payload */
int tl_hs_write_init(tl_hs_t* hs, const uint8_t payload[TL_HS_INIT_PAYLOAD],
                     uint8_t out[TL_HS_INIT_LEN])
{
    uint8_t* p = out;
    *p++ = TL_KIND_INIT;
    new_ephemeral(hs);
    memcpy(p, hs->e_pk, 32);
    mix_hash(hs, hs->e_pk, 32);
    p += 32;
    // This first shared secret gives the key that hides the initiator's static key on the wire.
    if (mix_dh(hs, hs->e_sk, hs->rs) != 0)
        return -1;
    encrypt_and_hash(hs, hs->s_pk, 32, p);
    p += 32 + TL_TAG_LEN;
    // The second secret needs the initiator's static secret key, so the payload's tag proves that
    // the sender holds it.
    if (mix_dh(hs, hs->s_sk, hs->rs) != 0)
        return -1;
    encrypt_and_hash(hs, payload, TL_HS_INIT_PAYLOAD, p);
    return 0;
}

int tl_hs_read_init(tl_hs_t* hs, const uint8_t* msg, size_t len,
                    uint8_t payload[TL_HS_INIT_PAYLOAD])
{
    if (len != TL_HS_INIT_LEN || msg[0] != TL_KIND_INIT)
        return -1;
    const uint8_t* p = msg + 1;
    memcpy(hs->re, p, 32);
    mix_hash(hs, hs->re, 32);
    p += 32;
    if (mix_dh(hs, hs->s_sk, hs->re) != 0)
        return -1;
    if (decrypt_and_hash(hs, p, 32 + TL_TAG_LEN, hs->rs) != 0)
        return -1;
    p += 32 + TL_TAG_LEN;
    // rs was decrypted just above. Success shows that the sender owns this key, not that it is an
    // accepted peer; the caller has to check that. rs is filled in even if a later step fails.
    if (mix_dh(hs, hs->s_sk, hs->rs) != 0)
        return -1;
    return decrypt_and_hash(hs, p, TL_HS_INIT_PAYLOAD + TL_TAG_LEN, payload);
}

/* <- e, ee, se, payload */
int tl_hs_write_resp(tl_hs_t* hs, const uint8_t payload[TL_HS_RESP_PAYLOAD],
                     uint8_t out[TL_HS_RESP_LEN])
{
    uint8_t* p = out;
    *p++ = TL_KIND_RESP;
    new_ephemeral(hs);
    memcpy(p, hs->e_pk, 32);
    mix_hash(hs, hs->e_pk, 32);
    p += 32;
    // Needs re and rs from tl_hs_read_init. The two results must be mixed in this order, which the
    // short-circuit keeps.
    if (mix_dh(hs, hs->e_sk, hs->re) != 0 || mix_dh(hs, hs->e_sk, hs->rs) != 0)
        return -1;
    encrypt_and_hash(hs, payload, TL_HS_RESP_PAYLOAD, p);
    return 0;
}

int tl_hs_read_resp(tl_hs_t* hs, const uint8_t* msg, size_t len,
                    uint8_t payload[TL_HS_RESP_PAYLOAD])
{
    if (len != TL_HS_RESP_LEN || msg[0] != TL_KIND_RESP)
        return -1;
    const uint8_t* p = msg + 1;
    memcpy(hs->re, p, 32);
    mix_hash(hs, hs->re, 32);
    p += 32;
    // Mirrors tl_hs_write_resp: own static with the remote ephemeral gives the secret the
    // responder got from its ephemeral and this host's static key.
    if (mix_dh(hs, hs->e_sk, hs->re) != 0 || mix_dh(hs, hs->s_sk, hs->re) != 0)
        return -1;
    return decrypt_and_hash(hs, p, TL_HS_RESP_PAYLOAD + TL_TAG_LEN, payload);
}

void tl_hs_split(tl_hs_t* hs, int initiator, uint8_t send_key[TL_KEY_LEN],
                 uint8_t recv_key[TL_KEY_LEN])
{
    uint8_t k1[32], k2[32];
    // Both sides derive the same pair from the final ck. The initiator sends with k1 and the
    // responder receives with it; k2 serves the other way.
    hkdf2(hs->ck, NULL, 0, k1, k2);
    memcpy(send_key, initiator ? k1 : k2, 32);
    memcpy(recv_key, initiator ? k2 : k1, 32);
    sodium_memzero(k1, sizeof(k1));
    sodium_memzero(k2, sizeof(k2));
}

void tl_hs_wipe(tl_hs_t* hs)
{
    sodium_memzero(hs, sizeof(*hs));
}

// A token bucket in thousandths: 2 handshakes a second add 2 units per millisecond, so an empty
// gate admits one again after 500 ms. A clock that stands still or steps back adds nothing.
int tl_hs_init_admit(tl_init_gate_t* g, uint64_t now_ms)
{
    const uint32_t full = TL_HS_INITS_BURST * 1000u;
    if (!g->started) {
        g->started = 1;
        g->milli_tokens = full;
        g->last_ms = now_ms;
    } else if (now_ms > g->last_ms) {
        uint64_t add = (now_ms - g->last_ms) * TL_HS_INITS_PER_SEC;
        // The gain is compared in 64 bits with the room left, so a long pause cannot wrap the
        // counter. With 3000 units, 1500 ms would add 3000, but only 2000 fit, giving 5000.
        g->milli_tokens = add >= full - g->milli_tokens ? full : g->milli_tokens + (uint32_t)add;
        g->last_ms = now_ms;
    }
    if (g->milli_tokens < 1000)
        return 0;
    g->milli_tokens -= 1000;
    return 1;
}

int tl_hs_ts_verdict(const uint8_t ts[TL_HS_TS_LEN], const uint8_t last[TL_HS_TS_LEN],
                     uint64_t now_sec)
{
    // The fields are big-endian, so byte order equals time order. An equal timestamp counts as a
    // replay. Nothing is stored here; the caller keeps the newest accepted one.
    if (memcmp(ts, last, TL_HS_TS_LEN) <= 0)
        return TL_HS_TS_REPLAYED;
    uint64_t sec = 0;
    for (int i = 0; i < 8; i++)
        sec = sec << 8 | ts[i];
    // Only whole seconds count: at now_sec 1000, 1180 still passes and 1181 is ahead.
    if (sec > now_sec + TL_HS_MAX_AHEAD_SEC)
        return TL_HS_TS_AHEAD;
    return TL_HS_TS_OK;
}
