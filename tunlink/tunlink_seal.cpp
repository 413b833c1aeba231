#include "tunlink/tunlink_seal.h"

#include <pthread.h>
#include <string.h>

#include <openssl/evp.h>
#include <sodium.h>

#define REPLAY_WORDS (TL_REPLAY_WINDOW / 64)

static void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void put_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_le32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static uint64_t get_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

/* ---- replay window ---- */

static int bit_get(const tl_replay_t* w, uint64_t ctr)
{
    uint64_t slot = ctr % TL_REPLAY_WINDOW;
    return (int)((w->bits[slot / 64] >> (slot % 64)) & 1);
}

static void bit_set(tl_replay_t* w, uint64_t ctr, int on)
{
    uint64_t slot = ctr % TL_REPLAY_WINDOW;
    uint64_t mask = (uint64_t)1 << (slot % 64);
    if (on)
        w->bits[slot / 64] |= mask;
    else
        w->bits[slot / 64] &= ~mask;
}

int tl_replay_check(const tl_replay_t* w, uint64_t ctr)
{
    if (ctr == UINT64_MAX)
        return -1; /* next would wrap */
    if (ctr >= w->next)
        return 0;
    if (w->next - ctr >= TL_REPLAY_WINDOW)
        return -1;
    return bit_get(w, ctr) ? -1 : 0;
}

void tl_replay_commit(tl_replay_t* w, uint64_t ctr)
{
    if (ctr >= w->next) {
        /* Counters skipped on the way up are still to come: clear their slots. */
        uint64_t gap = ctr - w->next;
        if (gap >= TL_REPLAY_WINDOW)
            memset(w->bits, 0, sizeof(w->bits));
        else
            for (uint64_t c = w->next; c < ctr; c++)
                bit_set(w, c, 0);
        w->next = ctr + 1;
    }
    bit_set(w, ctr, 1);
}

/* ---- sealing ---- */

static void nonce_of(uint8_t nonce[12], int channel, uint64_t ctr)
{
    put_le32(nonce, (uint32_t)channel);
    put_le64(nonce + 4, ctr);
}

/*
 * Messages are sealed and opened with OpenSSL's ChaCha20-Poly1305: the same
 * AEAD as libsodium's IETF construction, byte for byte, but several times
 * faster on CPUs with wide vector units (1.7 GB/s against 0.45 GB/s for
 * 1300-byte messages on the benchmark machine), and the direct path seals
 * and opens every datagram. libsodium stays the fallback.
 */
static EVP_CIPHER* g_aead;
static pthread_once_t g_aead_once = PTHREAD_ONCE_INIT;

static void aead_fetch(void)
{
    g_aead = EVP_CIPHER_fetch(NULL, "ChaCha20-Poly1305", NULL);
}

/* One context per thread and direction, reused: making one per message
 * costs more than sealing a small message. Each keeps the key it was last
 * set up with, so that a run of messages under one key only sets the nonce
 * (the key schedule was an eighth of the cost of a 1300-byte message). */
struct aead_ctx {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool keyed = false;
    uint8_t key[TL_KEY_LEN];
    ~aead_ctx()
    {
        EVP_CIPHER_CTX_free(ctx);
        sodium_memzero(key, sizeof(key));
    }
};
static thread_local aead_ctx t_seal_ctx;
static thread_local aead_ctx t_open_ctx;

/* The context set up for key and nonce, or NULL when OpenSSL cannot do it. */
static EVP_CIPHER_CTX* aead_ctx_init(aead_ctx* a, int enc, const uint8_t key[TL_KEY_LEN],
                                     const uint8_t nonce[12])
{
    pthread_once(&g_aead_once, aead_fetch);
    if (g_aead == NULL)
        return NULL;
    if (a->ctx == NULL && (a->ctx = EVP_CIPHER_CTX_new()) == NULL)
        return NULL;
    static_assert(TL_KEY_LEN == crypto_verify_32_BYTES, "keys compare as 32 bytes");
    /* Constant time too, and 4 ns against sodium_memcmp's 73 ns here, per message. */
    bool same = a->keyed && crypto_verify_32(a->key, key) == 0;
    int ok = enc ? EVP_EncryptInit_ex2(a->ctx, same ? NULL : g_aead, same ? NULL : key, nonce, NULL)
                 : EVP_DecryptInit_ex2(a->ctx, same ? NULL : g_aead, same ? NULL : key, nonce,
                                       NULL);
    if (!ok) {
        a->keyed = false;
        return NULL;
    }
    if (!same) {
        memcpy(a->key, key, TL_KEY_LEN);
        a->keyed = true;
    }
    return a->ctx;
}

/* ct gets len bytes and the tag; 0, or -1 when OpenSSL cannot do it. */
static int evp_seal(uint8_t* ct, const uint8_t* pt, size_t len, const uint8_t* ad, size_t adlen,
                    const uint8_t nonce[12], const uint8_t key[TL_KEY_LEN])
{
    EVP_CIPHER_CTX* x = aead_ctx_init(&t_seal_ctx, 1, key, nonce);
    int n = 0;
    if (x == NULL || !EVP_EncryptUpdate(x, NULL, &n, ad, (int)adlen) ||
        (len > 0 && !EVP_EncryptUpdate(x, ct, &n, pt, (int)len)) ||
        !EVP_EncryptFinal_ex(x, ct + len, &n) ||
        !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, TL_TAG_LEN, ct + len))
        return -1;
    return 0;
}

/* 0 with the plaintext in out; -1 when it does not authenticate; -2 when
 * OpenSSL cannot do it. */
static int evp_open(uint8_t* out, const uint8_t* ct, size_t len, const uint8_t* ad, size_t adlen,
                    const uint8_t nonce[12], const uint8_t key[TL_KEY_LEN])
{
    EVP_CIPHER_CTX* x = aead_ctx_init(&t_open_ctx, 0, key, nonce);
    int n = 0;
    if (x == NULL ||
        !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, TL_TAG_LEN, (void*)(ct + len)) ||
        !EVP_DecryptUpdate(x, NULL, &n, ad, (int)adlen))
        return -2;
    if (len > 0 && !EVP_DecryptUpdate(x, out, &n, ct, (int)len))
        return -1;
    return EVP_DecryptFinal_ex(x, out + len, &n) == 1 ? 0 : -1;
}

void tl_seal(uint8_t* out, const uint8_t key[TL_KEY_LEN], uint32_t index, int channel, uint64_t ctr,
             const uint8_t* pt, size_t len)
{
    out[0] = TL_KIND_SEALED;
    put_le32(out + 1, index);
    put_le64(out + 5, ctr);
    uint8_t nonce[12];
    nonce_of(nonce, channel, ctr);
    if (evp_seal(out + TL_SEAL_HDR, pt, len, out, TL_SEAL_HDR, nonce, key) == 0)
        return;
    crypto_aead_chacha20poly1305_ietf_encrypt(out + TL_SEAL_HDR, NULL, pt, len, out, TL_SEAL_HDR,
                                              NULL, nonce, key);
}

int tl_seal_parse(const uint8_t* msg, size_t len, uint32_t* index, uint64_t* ctr)
{
    if (len < TL_SEAL_OVERHEAD || msg[0] != TL_KIND_SEALED)
        return -1;
    *index = get_le32(msg + 1);
    *ctr = get_le64(msg + 5);
    return 0;
}

int tl_open(uint8_t* out, const uint8_t key[TL_KEY_LEN], int channel, const uint8_t* msg,
            size_t len)
{
    uint32_t index;
    uint64_t ctr;
    if (tl_seal_parse(msg, len, &index, &ctr) != 0)
        return -1;
    uint8_t nonce[12];
    nonce_of(nonce, channel, ctr);
    int r = evp_open(out, msg + TL_SEAL_HDR, len - TL_SEAL_OVERHEAD, msg, TL_SEAL_HDR, nonce, key);
    if (r != -2)
        return r;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, NULL, NULL, msg + TL_SEAL_HDR,
                                                     len - TL_SEAL_HDR, msg, TL_SEAL_HDR, nonce,
                                                     key) == 0
               ? 0
               : -1;
}

/* ---- probe tokens ---- */

void tl_probe_token(uint8_t out[TL_PROBE_TOKEN_LEN], const uint8_t key[TL_KEY_LEN], uint32_t index,
                    uint64_t ctr, const uint8_t* ad, size_t adlen)
{
    put_le32(out, index);
    put_le64(out + 4, ctr);
    uint8_t nonce[12];
    nonce_of(nonce, TL_CH_PROBE, ctr);
    /* The index and counter ride in the nonce and the token; the ad binds the probe. */
    crypto_aead_chacha20poly1305_ietf_encrypt(out + 12, NULL, NULL, 0, ad, adlen, NULL, nonce, key);
}

int tl_probe_parse(const uint8_t* tok, size_t len, uint32_t* index, uint64_t* ctr)
{
    if (len != TL_PROBE_TOKEN_LEN)
        return -1;
    *index = get_le32(tok);
    *ctr = get_le64(tok + 4);
    return 0;
}

int tl_probe_verify(const uint8_t key[TL_KEY_LEN], const uint8_t* tok, size_t len,
                    const uint8_t* ad, size_t adlen)
{
    uint32_t index;
    uint64_t ctr;
    if (tl_probe_parse(tok, len, &index, &ctr) != 0)
        return -1;
    uint8_t nonce[12];
    nonce_of(nonce, TL_CH_PROBE, ctr);
    return crypto_aead_chacha20poly1305_ietf_decrypt(NULL, NULL, NULL, tok + 12, TL_TAG_LEN, ad,
                                                     adlen, nonce, key) == 0
               ? 0
               : -1;
}
