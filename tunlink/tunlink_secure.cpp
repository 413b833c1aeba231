/*
 * Seals and opens the messages between a context and its peers, and runs the handshake that gives
 * them keys. A context has one identity and a list of peers with pinned public keys, guarded by
 * one lock. An initiator sends its first message and waits until the receive path has installed
 * the keys from the answer; a responder installs its keys at once but sends with them only after
 * the peer has used them. Opening, sending and host callbacks run outside the lock, so state is
 * looked up again afterwards. Without an identity, messages pass through unsealed.
 */
#include "tunlink/tunlink_secure.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sodium.h>

#include "common/common_log.h"
#include "tunlink/tunlink_handshake.h"
#include "tunlink/tunlink_seal.h"
#include "tunlink/tunlink_transport.h"

#define SEC_KEYPAIRS     3 /* newest and the two before: a handshake from each side at once */
#define SEC_HANDSHAKE_MS 10000
#define SEC_MSG_MAX      4096 /* largest relayed payload */

// Both roles feed these bytes, without the terminating zero, into the handshake, so initiator and
// responder must agree on them; a changed text no longer completes a handshake with the old one.
static const char kPrologue[] = "tunlink peer handshake 1";

// The keys from one handshake. Each direction has its own key, and each channel its own counter
// and replay window, so a jump in the direct path's counters does not push the relay's messages
// out of their window.
typedef struct sec_keypair {
    int used;
    /* The peer has shown it holds these keys: our handshake's answer
     * opened, or (keys we answered with) a sealed message or probe under
     * them did. Only then do we send with them, and say "authenticated":
     * a replayed first message gets an answer and nothing else. */
    int confirmed;
    uint32_t local_index;  /* peers put it in what they send us */
    uint32_t remote_index; /* we put it in what we send them */
    uint8_t send_key[TL_KEY_LEN];
    uint8_t recv_key[TL_KEY_LEN];
    // A counter must not repeat under one key: channel and counter form the nonce, and
    // ChaCha20-Poly1305 loses its protection when a nonce is used twice.
    uint64_t send_ctr[TL_CH_NUM];
    tl_replay_t win[TL_CH_NUM];
} sec_keypair_t;

// State for one pinned name. Entries are added at the head of the list and freed only together
// with the whole tunlink_secure, so a pointer found under the lock still points to the entry after
// unlocking, though its contents may have changed by then.
typedef struct sec_peer {
    struct sec_peer* next;
    char* name;
    uint8_t pinned[TL_KEY_LEN];
    uint8_t last_ts[TL_HS_TS_LEN]; /* newest first message accepted from it */
    tl_init_gate_t init_gate;      /* first messages it may still send now */
    sec_keypair_t kp[SEC_KEYPAIRS];
    int current; /* slot we send with, -1 before the first handshake */
    int oldest;  /* slot the next keypair takes */
    /* Our own handshake towards it, while one is under way. */
    int hs_pending;
    // Names the attempt: the answer and the waiting thread compare it, so a newer handshake is not
    // taken for their own.
    uint32_t hs_index;
    int hs_result; /* 1 done, -1 given up */
    tl_hs_t hs;
    uint64_t dropped;
} sec_peer_t;

struct tunlink_secure {
    pthread_mutex_t lock; /* everything below; never held while another lock is taken */
    pthread_cond_t done;  /* a handshake of ours ended */
    uint8_t sk[TL_KEY_LEN];
    uint8_t pk[TL_KEY_LEN];
    sec_peer_t* peers;
    uint64_t dropped;          /* all peers and names without a pin */
    uint64_t dropped_unpinned; /* names without a pin only */
    int hs_timeout_ms;
};

/* ---- small helpers ---- */

void secure_key_text(char out[45], const uint8_t key[32])
{
    sodium_bin2base64(out, 45, key, 32, sodium_base64_VARIANT_ORIGINAL);
}

static tunlink_secure_t* ctx_sec(tunlink_context_t* ctx)
{
    // Pairs with the exchange in secure_attach_identity: a pointer seen here comes with its fields
    // filled in.
    return __atomic_load_n(&ctx->sec, __ATOMIC_ACQUIRE);
}

static sec_peer_t* find_peer(tunlink_secure_t* sec, const char* name)
{
    for (sec_peer_t* p = sec->peers; p != NULL; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    return NULL;
}

static sec_keypair_t* find_keypair(sec_peer_t* p, uint32_t local_index)
{
    // Empty slots are zeroed, so without the used check an index of 0 would match one of them.
    for (int i = 0; i < SEC_KEYPAIRS; i++)
        if (p->kp[i].used && p->kp[i].local_index == local_index)
            return &p->kp[i];
    return NULL;
}

/* A fresh index that no keypair of this peer has. */
static uint32_t new_index(sec_peer_t* p)
{
    // The index of a pending handshake counts as taken too, because it becomes a keypair's
    // local_index once the answer arrives. With 32 random bits a second round is rare.
    for (;;) {
        uint32_t i = randombytes_random();
        if (find_keypair(p, i) == NULL && !(p->hs_pending && p->hs_index == i))
            return i;
    }
}

// Call with the lock held. The new keys take the oldest slot, so with three slots the fourth
// keypair overwrites the first, while messages still under way under the other two keep opening.
// Confirmed keys become current at once; unconfirmed ones wait for confirm_keypair.
static void install_keypair(sec_peer_t* p, uint32_t local, uint32_t remote, const uint8_t send[32],
                            const uint8_t recv[32], int confirmed)
{
    sec_keypair_t* kp = &p->kp[p->oldest];
    sodium_memzero(kp, sizeof(*kp));
    kp->used = 1;
    kp->confirmed = confirmed;
    kp->local_index = local;
    kp->remote_index = remote;
    memcpy(kp->send_key, send, 32);
    memcpy(kp->recv_key, recv, 32);
    if (confirmed)
        p->current = p->oldest;
    else if (p->current == p->oldest)
        p->current = -1; /* those keys are gone; the new ones are not proven yet */
    p->oldest = (p->oldest + 1) % SEC_KEYPAIRS;
}

/* Under the lock: the peer used keys we answered with. 1 when that is news
 * (the caller then reports the peer authenticated, with its key in `key`). */
static int confirm_keypair(sec_peer_t* p, sec_keypair_t* kp, char key[45])
{
    if (kp->confirmed)
        return 0;
    kp->confirmed = 1;
    // Sending moves to these keys. The subtraction gives the slot number, so kp must lie in this
    // peer's own array.
    p->current = (int)(kp - p->kp);
    secure_key_text(key, p->pinned);
    return 1;
}

// Call without the lock: the host's callback may come back into this code, for instance to pin a
// key, and would then wait for a lock its own thread holds.
static void report(tunlink_context_t* ctx, const char* peer, int event, const char* detail)
{
    static const char* const names[] = {"authenticated", "unknown key", "handshake time-out",
                                        "bad message"};
    TL_LOG("%s[peer %s]: %s: %s", event == TUNLINK_AUTH_OK ? "[normal]" : "[error]", peer,
           names[event], detail);
    tunlink_peer_auth_cb cb = CALLBACK_LOAD(ctx->peer_auth_cb);
    if (cb != NULL)
        cb(ctx->usrdata, peer, event, detail);
}

/* Counts a dropped message; tells the host at the 1st, 2nd, 4th, 8th ... */
static void drop(tunlink_context_t* ctx, tunlink_secure_t* sec, const char* peer, int event,
                 const char* why)
{
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, peer);
    // Names without a pin share one counter and get no entry, so messages under ever new names do
    // not make the list grow.
    uint64_t n = p != NULL ? ++p->dropped : ++sec->dropped_unpinned;
    sec->dropped++;
    pthread_mutex_unlock(&sec->lock);
    // A power of two has a single bit set: 4 & 3 is 0 and is reported, 6 & 5 is 4 and is not. This
    // keeps a flood of bad messages from flooding the host: 1000 drops under one name make ten
    // reports.
    if ((n & (n - 1)) != 0)
        return;
    char detail[256];
    snprintf(detail, sizeof(detail), "%s (%llu dropped so far)", why, (unsigned long long)n);
    report(ctx, peer, event, detail);
}

/* ---- sending ---- */

/* Key, index and the first of n counters for messages to peer; 0, or -1 without keys. */
static int next_send(tunlink_secure_t* sec, const char* peer, int channel, uint8_t key[32],
                     uint32_t* index, uint64_t* ctr, int n = 1)
{
    int ret = -1;
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, peer);
    if (p != NULL && p->current >= 0) {
        sec_keypair_t* kp = &p->kp[p->current];
        memcpy(key, kp->send_key, 32);
        *index = kp->remote_index;
        *ctr = kp->send_ctr[channel];
        // Reserves the whole batch under the lock: from 7 with n = 3 the messages use 7, 8 and 9,
        // and the next sender starts at 10. Counters of a send that fails later stay used up; the
        // receiver's window copes with such gaps.
        kp->send_ctr[channel] += (uint64_t)n;
        ret = 0;
    }
    pthread_mutex_unlock(&sec->lock);
    return ret;
}

// Returns len when the sealed message went out whole, 0 when it was not sent or only in part, and
// -1 when the transport reports an error. Without an identity the buffer goes out as it is and the
// transport's own result comes back.
int secure_send(tunlink_context_t* ctx, const char* peer, uint32_t peer_session, const void* buf,
                int len, int direct)
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return direct ? ctx->tp->p2p_send(ctx->cli, peer, peer_session, buf, len)
                      : ctx->tp->send(ctx->cli, peer, peer_session, buf, len);
    // The bound includes header and tag, since the buffer below holds SEC_MSG_MAX bytes: the
    // largest payload is 4096 - 29 = 4067.
    if (len < 0 || len + TL_SEAL_OVERHEAD > SEC_MSG_MAX)
        return 0;
    uint8_t key[32];
    uint32_t index;
    uint64_t ctr;
    int channel = direct ? TL_CH_DIRECT : TL_CH_RELAY;
    if (next_send(sec, peer, channel, key, &index, &ctr) != 0) {
        TL_LOG("[error]: no keys for peer %s, message not sent", peer);
        return 0;
    }
    uint8_t out[SEC_MSG_MAX];
    int olen = len + TL_SEAL_OVERHEAD;
    tl_seal(out, key, index, channel, ctr, (const uint8_t*)buf, (size_t)len);
    sodium_memzero(key, sizeof(key));
    int r = direct ? ctx->tp->p2p_send(ctx->cli, peer, peer_session, out, olen)
                   : ctx->tp->send(ctx->cli, peer, peer_session, out, olen);
    // Callers count plaintext bytes: a payload of 100 goes out as 129 bytes, and a transport
    // result of 129 is returned as 100.
    if (r == olen)
        return len;
    return r < 0 ? -1 : 0;
}

/* Hands the batch to the transport, in one call when it can take one. */
static int send_batch(tunlink_context_t* ctx, const char* peer, uint32_t peer_session,
                      const void* const bufs[], const int lens[], int count, int direct)
{
    const tunlink_transport_t* tp = ctx->tp;
    auto many = direct ? tp->p2p_send_many : tp->send_many;
    if (many != NULL)
        return many(ctx->cli, peer, peer_session, bufs, lens, count);
    // Without a call for batches the messages go out one by one, up to the first failure. Those
    // before it have been sent by then, although the result is 0 or -1.
    auto one = direct ? tp->p2p_send : tp->send;
    for (int i = 0; i < count; i++) {
        int r = one(ctx->cli, peer, peer_session, bufs[i], lens[i]);
        if (r != lens[i])
            return r < 0 ? -1 : 0;
    }
    return count;
}

int secure_send_many(tunlink_context_t* ctx, const char* peer, uint32_t peer_session,
                     const void* const bufs[], const int lens[], int count, int direct)
{
    TL_ASSERT(count > 0 && count <= TUNLINK_SEND_MANY_MAX);
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return send_batch(ctx, peer, peer_session, bufs, lens, count, direct);
    size_t total = 0;
    // The whole batch is checked before any counter is taken; one message that is too long refuses
    // them all.
    for (int i = 0; i < count; i++) {
        if (lens[i] < 0 || lens[i] + TL_SEAL_OVERHEAD > SEC_MSG_MAX)
            return 0;
        total += (size_t)lens[i] + TL_SEAL_OVERHEAD;
    }
    uint8_t key[32];
    uint32_t index;
    uint64_t ctr;
    int channel = direct ? TL_CH_DIRECT : TL_CH_RELAY;
    if (next_send(sec, peer, channel, key, &index, &ctr, count) != 0) {
        TL_LOG("[error]: no keys for peer %s, message not sent", peer);
        return 0;
    }
    // One block holds the sealed messages back to back. The pointers in out lead into it, so it
    // has to live until send_batch returns.
    uint8_t* sealed = (uint8_t*)malloc(total);
    if (sealed == NULL) {
        sodium_memzero(key, sizeof(key));
        return 0;
    }
    const void* out[TUNLINK_SEND_MANY_MAX];
    int olens[TUNLINK_SEND_MANY_MAX];
    uint8_t* p = sealed;
    for (int i = 0; i < count; i++) {
        tl_seal(p, key, index, channel, ctr + (uint64_t)i, (const uint8_t*)bufs[i],
                (size_t)lens[i]);
        out[i] = p;
        olens[i] = lens[i] + TL_SEAL_OVERHEAD;
        p += olens[i];
    }
    sodium_memzero(key, sizeof(key));
    int r = send_batch(ctx, peer, peer_session, out, olens, count, direct);
    free(sealed);
    return r;
}

int32_t secure_p2p_txmtu(tunlink_context_t* ctx, const char* peer_name, uint32_t session)
{
    // Payloads are sized by this value, so the 29 bytes of sealing come off it: a transport limit
    // of 1400 leaves 1371.
    int32_t mtu = ctx->tp->p2p_txmtu(ctx->cli, peer_name, session);
    return ctx_sec(ctx) != NULL ? mtu - TL_SEAL_OVERHEAD : mtu;
}

/* ---- receiving ---- */

/* Opens a sealed message on `channel` into out; its length, or -1 (dropped). */
static int open_sealed(tunlink_context_t* ctx, tunlink_secure_t* sec, const char* name,
                       const uint8_t* buf, size_t len, int channel, uint8_t* out)
{
    uint32_t index;
    uint64_t ctr;
    if (tl_seal_parse(buf, len, &index, &ctr) != 0) {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, "truncated sealed message");
        return -1;
    }
    uint8_t key[32];
    const char* why = NULL;
    // The first look needs no decryption: unknown keys and old counters are turned away here. The
    // key is copied because the message is opened outside the lock, where the slot may be
    // overwritten at any moment.
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, name);
    sec_keypair_t* kp = p != NULL ? find_keypair(p, index) : NULL;
    if (kp == NULL)
        why = "sealed message under unknown keys";
    else if (tl_replay_check(&kp->win[channel], ctr) != 0)
        why = "replayed or too old message";
    else
        memcpy(key, kp->recv_key, 32);
    pthread_mutex_unlock(&sec->lock);
    if (why == NULL && tl_open(out, key, channel, buf, len) != 0)
        why = "message does not authenticate";
    if (why != NULL) {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, why);
        return -1;
    }
    sodium_memzero(key, sizeof(key));
    /* Commit only what authenticated; the slot may hold newer keys by now. */
    pthread_mutex_lock(&sec->lock);
    p = find_peer(sec, name);
    kp = p != NULL ? find_keypair(p, index) : NULL;
    // Two threads may have opened copies of the same message at once; this second check, in one
    // locked section with the commit, lets only one through.
    int fresh = kp != NULL && tl_replay_check(&kp->win[channel], ctr) == 0;
    char confirmed_key[45];
    int newly = 0;
    if (fresh) {
        tl_replay_commit(&kp->win[channel], ctr);
        newly = confirm_keypair(p, kp, confirmed_key);
    }
    pthread_mutex_unlock(&sec->lock);
    if (!fresh) {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, "replayed or too old message");
        return -1;
    }
    if (newly)
        report(ctx, name, TUNLINK_AUTH_OK, confirmed_key);
    return (int)(len - TL_SEAL_OVERHEAD);
}

// Eight bytes of seconds and four of nanoseconds, highest byte first, so that comparing two stamps
// byte by byte orders them by time.
static void timestamp_now(uint8_t ts[TL_HS_TS_LEN])
{
    struct timespec t;
    // Wall-clock time, because the responder judges the stamp against its own time(NULL).
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t s = (uint64_t)t.tv_sec;
    uint32_t ns = (uint32_t)t.tv_nsec;
    for (int i = 0; i < 8; i++)
        ts[i] = (uint8_t)(s >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        ts[8 + i] = (uint8_t)(ns >> (24 - 8 * i));
}

static void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t monotonic_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

/* Responder: checks the initiator's key against the pin, answers, keeps the keys. */
static void on_init(tunlink_context_t* ctx, tunlink_secure_t* sec, const char* name,
                    const uint8_t* buf, size_t len)
{
    /* Who may start a handshake is known from the name alone: nobody else
     * costs a Diffie-Hellman, and a pinned peer only a few a second. */
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* pinned = find_peer(sec, name);
    int admitted = pinned != NULL && tl_hs_init_admit(&pinned->init_gate, monotonic_ms());
    pthread_mutex_unlock(&sec->lock);
    if (pinned == NULL) {
        drop(ctx, sec, name, TUNLINK_AUTH_UNKNOWN_KEY, "no key pinned for this peer");
        return;
    }
    if (!admitted) {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, "too many handshakes");
        return;
    }
    tl_hs_t hs;
    uint8_t payload[TL_HS_INIT_PAYLOAD];
    hs.e_fixed = 0;
    tl_hs_responder(&hs, sec->sk, (const uint8_t*)kPrologue, sizeof(kPrologue) - 1);
    if (tl_hs_read_init(&hs, buf, len, payload) != 0) {
        tl_hs_wipe(&hs);
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG,
             len != TL_HS_INIT_LEN ? "truncated handshake" : "handshake does not authenticate");
        return;
    }
    char offered[45], detail[200];
    secure_key_text(offered, hs.rs);
    const char* refused = NULL;
    int event = TUNLINK_AUTH_UNKNOWN_KEY;
    uint32_t local = 0;
    int ts = TL_HS_TS_OK;
    pthread_mutex_lock(&sec->lock);
    // The lock was free during the Diffie-Hellman, so the entry is looked up anew. Only now is it
    // known which key the sender holds.
    sec_peer_t* p = find_peer(sec, name);
    if (p == NULL) {
        refused = "no key pinned for this peer";
    } else if (sodium_memcmp(p->pinned, hs.rs, 32) != 0) {
        refused = "it offered a key other than the pinned one";
    } else if ((ts = tl_hs_ts_verdict(payload, p->last_ts, (uint64_t)time(NULL))) != TL_HS_TS_OK) {
        refused = ts == TL_HS_TS_AHEAD ? "handshake time too far ahead" : "replayed handshake";
        event = TUNLINK_AUTH_BAD_MSG;
    } else {
        // Stored only once the key has matched the pin; otherwise a stranger using this name could
        // push last_ts forward and have the real peer's handshakes refused as replays.
        memcpy(p->last_ts, payload, TL_HS_TS_LEN);
        local = new_index(p);
    }
    pthread_mutex_unlock(&sec->lock);
    if (refused != NULL) {
        tl_hs_wipe(&hs);
        snprintf(detail, sizeof(detail), "%s (it offered %s)", refused, offered);
        drop(ctx, sec, name, event, detail);
        return;
    }
    uint8_t rp[TL_HS_RESP_PAYLOAD], resp[TL_HS_RESP_LEN], send[32], recv[32];
    // The answer carries our index for the peer to put in its messages, then echoes the index it
    // sent, which on_resp compares with its pending one.
    put_le32(rp, local);
    memcpy(rp + 4, payload + TL_HS_TS_LEN, 4);
    if (tl_hs_write_resp(&hs, rp, resp) != 0) {
        tl_hs_wipe(&hs);
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, "handshake with a weak key");
        return;
    }
    tl_hs_split(&hs, 0, send, recv);
    tl_hs_wipe(&hs);
    pthread_mutex_lock(&sec->lock);
    p = find_peer(sec, name);
    // Installed before the answer leaves: the peer may seal a message as soon as it has the
    // answer, and that message must find its keys here. They go in unconfirmed, so nothing is sent
    // under them yet.
    install_keypair(p, local, get_le32(payload + TL_HS_TS_LEN), send, recv, 0);
    pthread_mutex_unlock(&sec->lock);
    sodium_memzero(send, sizeof(send));
    sodium_memzero(recv, sizeof(recv));
    /* Sent before anything sealed under these keys, on the same ordered relay. */
    if (ctx->tp->send(ctx->cli, name, 0, resp, (int)sizeof(resp)) != (int)sizeof(resp)) {
        TL_LOG("[error]: handshake answer to %s not sent", name);
        return;
    }
    /* "authenticated" once the peer uses these keys: a recorded first
     * message replayed to us gets this answer and no more. */
    TL_LOG("[debug][peer %s]: handshake answered", name);
}

/* Initiator: the answer to our own first message. */
static void on_resp(tunlink_context_t* ctx, tunlink_secure_t* sec, const char* name,
                    const uint8_t* buf, size_t len)
{
    tl_hs_t hs;
    uint32_t index = 0;
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, name);
    int pending = p != NULL && p->hs_pending;
    if (pending) {
        // The answer is worked on in a copy and p->hs stays as it was, so an answer that does not
        // authenticate does not end the handshake and the genuine one can still complete it.
        hs = p->hs;
        index = p->hs_index;
    }
    pthread_mutex_unlock(&sec->lock);
    if (!pending) {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG, "handshake answer without a handshake");
        return;
    }
    uint8_t payload[TL_HS_RESP_PAYLOAD];
    if (tl_hs_read_resp(&hs, buf, len, payload) != 0 || get_le32(payload + 4) != index) {
        tl_hs_wipe(&hs);
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG,
             len != TL_HS_RESP_LEN ? "truncated handshake answer"
                                   : "handshake answer does not authenticate");
        return;
    }
    uint8_t send[32], recv[32];
    char key[45];
    secure_key_text(key, hs.rs);
    tl_hs_split(&hs, 1, send, recv);
    tl_hs_wipe(&hs);
    int installed = 0;
    pthread_mutex_lock(&sec->lock);
    p = find_peer(sec, name);
    // The handshake may have timed out or been replaced by a newer one meanwhile; the keys from
    // this answer are then thrown away.
    if (p->hs_pending && p->hs_index == index) {
        install_keypair(p, index, get_le32(payload), send, recv, 1);
        installed = 1;
    }
    pthread_mutex_unlock(&sec->lock);
    sodium_memzero(send, sizeof(send));
    sodium_memzero(recv, sizeof(recv));
    if (!installed)
        return;
    /* The host hears of it before the waiting start goes on to map. */
    report(ctx, name, TUNLINK_AUTH_OK, key);
    pthread_mutex_lock(&sec->lock);
    if (p->hs_pending && p->hs_index == index) {
        p->hs_pending = 0;
        p->hs_result = 1;
        tl_hs_wipe(&p->hs);
        pthread_cond_broadcast(&sec->done);
    }
    pthread_mutex_unlock(&sec->lock);
}

// Takes in what the transport received. The context is retained for the length of the call, and
// the message is dropped when that fails. The reliable flag selects the channel a sealed message
// is opened on, so it must match the path it was sent by; handshake messages are accepted on the
// relay only.
void secure_recv(void* usrdata, const char* name, const uint8_t* buf, uint16_t len, int reliable,
                 secure_plain_handler plain)
{
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return;
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL) {
        context_release(ctx);
        plain(usrdata, name, buf, len, reliable);
        return;
    }
    uint8_t kind = len > 0 ? buf[0] : 0;
    if (kind == TL_KIND_SEALED) {
        // Room for the longest input: len has 16 bits, and the plaintext is 29 bytes shorter than
        // its message.
        uint8_t out[65536];
        int n = open_sealed(ctx, sec, name, buf, len, reliable ? TL_CH_RELAY : TL_CH_DIRECT, out);
        if (n >= 0)
            plain(usrdata, name, out, (uint16_t)n, reliable);
    } else if (reliable && kind == TL_KIND_INIT) {
        on_init(ctx, sec, name, buf, len);
    } else if (reliable && kind == TL_KIND_RESP) {
        on_resp(ctx, sec, name, buf, len);
    } else {
        drop(ctx, sec, name, TUNLINK_AUTH_BAD_MSG,
             "unsealed message refused (a peer without keys or built to the older protocol?)");
    }
    context_release(ctx);
}

/* ---- our own handshake ---- */

static int handshake_begin(tunlink_context_t* ctx, tunlink_secure_t* sec, const char* name,
                           uint8_t msg[TL_HS_INIT_LEN], uint32_t* index)
{
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, name);
    int ret = -1;
    if (p == NULL) {
        pthread_mutex_unlock(&sec->lock);
        report(ctx, name, TUNLINK_AUTH_UNKNOWN_KEY, "no key pinned for this peer, not mapped");
        return -1;
    }
    if (p->current >= 0) {
        ret = 1; /* it authenticated with us already */
    } else {
        uint8_t payload[TL_HS_INIT_PAYLOAD];
        timestamp_now(payload);
        *index = new_index(p);
        put_le32(payload + TL_HS_TS_LEN, *index);
        p->hs.e_fixed = 0;
        tl_hs_initiator(&p->hs, sec->sk, p->pinned, (const uint8_t*)kPrologue,
                        sizeof(kPrologue) - 1);
        if (tl_hs_write_init(&p->hs, payload, msg) == 0) {
            // Recorded before the caller sends msg, so that even an immediate answer finds the
            // handshake pending.
            p->hs_pending = 1;
            p->hs_index = *index;
            p->hs_result = 0;
            ret = 0;
        } else {
            tl_hs_wipe(&p->hs);
        }
    }
    pthread_mutex_unlock(&sec->lock);
    if (ret < 0)
        report(ctx, name, TUNLINK_AUTH_UNKNOWN_KEY, "the pinned key is not a usable key");
    return ret;
}

// Ends the attempt after a failed send, but only while it is still the pending one; a newer
// handshake with another index goes on.
static void handshake_abandon(tunlink_secure_t* sec, const char* name, uint32_t index)
{
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, name);
    if (p->hs_pending && p->hs_index == index) {
        p->hs_pending = 0;
        p->hs_result = -1;
        tl_hs_wipe(&p->hs);
    }
    pthread_mutex_unlock(&sec->lock);
}

/* 1 when the handshake numbered index finished, 0 on time-out, -1 when it ended otherwise. */
static int handshake_wait(tunlink_secure_t* sec, const char* name, uint32_t index)
{
    pthread_mutex_lock(&sec->lock);
    struct timespec until;
    // The condition variable was set up with CLOCK_MONOTONIC, so the deadline has to come from the
    // same clock.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += sec->hs_timeout_ms / 1000;
    until.tv_nsec += (long)(sec->hs_timeout_ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, which
    // is carried to 12 s and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    int result = 0;
    for (;;) {
        sec_peer_t* p = find_peer(sec, name);
        // The attempt has ended or was replaced by a newer one, whose success counts as well as
        // long as there are keys to send with.
        if (!p->hs_pending || p->hs_index != index) {
            result = p->hs_result == 1 && p->current >= 0 ? 1 : -1;
            break;
        }
        // Gives up the lock while it sleeps. The end of a handshake with another peer wakes it
        // too, since all share one condition variable, so the loop looks at its own peer again.
        if (pthread_cond_timedwait(&sec->done, &sec->lock, &until) == ETIMEDOUT) {
            if (p->hs_pending && p->hs_index == index) {
                p->hs_pending = 0;
                p->hs_result = -1;
                tl_hs_wipe(&p->hs);
                result = 0;
            } else {
                result = p->current >= 0 ? 1 : -1;
            }
            break;
        }
    }
    pthread_mutex_unlock(&sec->lock);
    return result;
}

// Blocks until the handshake ends or hs_timeout_ms has passed. It must not run on the thread that
// brings messages to secure_recv, or the answer could not be taken in. Returns 0 when there are
// keys to send with, and also without an identity, where none are needed.
int secure_handshake(tunlink_context_t* ctx, const char* peer_name)
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return 0;
    uint8_t msg[TL_HS_INIT_LEN];
    uint32_t index = 0;
    int r = handshake_begin(ctx, sec, peer_name, msg, &index);
    if (r != 0)
        return r > 0 ? 0 : -1;
    if (ctx->tp->send(ctx->cli, peer_name, 0, msg, (int)sizeof(msg)) != (int)sizeof(msg)) {
        TL_LOG("[error]: handshake to %s not sent", peer_name);
        handshake_abandon(sec, peer_name, index);
        return -1;
    }
    r = handshake_wait(sec, peer_name, index);
    if (r == 0) {
        char detail[160];
        snprintf(detail, sizeof(detail),
                 "no answer in time (does it run with a key, and does it pin this host's key?)");
        report(ctx, peer_name, TUNLINK_AUTH_TIMEOUT, detail);
    }
    return r == 1 ? 0 : -1;
}

// Drops the peer's keys but keeps its pin and last_ts, so the next start makes a new handshake
// while old first messages are still refused.
void secure_forget_peer(tunlink_context_t* ctx, const char* peer_name)
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return;
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, peer_name);
    if (p != NULL) {
        sodium_memzero(p->kp, sizeof(p->kp));
        p->current = -1;
    }
    pthread_mutex_unlock(&sec->lock);
}

/* ---- direct-path probes ---- */

int secure_probe_tag(void* usrdata, const char* peer, const uint8_t* ad, size_t adlen,
                     uint8_t* token, size_t cap)
{
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return -1;
    tunlink_secure_t* sec = ctx_sec(ctx);
    uint8_t key[32];
    uint32_t index;
    uint64_t ctr;
    int ret = -1;
    // next_send fails until the peer has a current keypair, so before that no token is made and
    // the result is -1.
    if (sec != NULL && cap >= TL_PROBE_TOKEN_LEN &&
        next_send(sec, peer, TL_CH_PROBE, key, &index, &ctr) == 0) {
        tl_probe_token(token, key, index, ctr, ad, adlen);
        sodium_memzero(key, sizeof(key));
        ret = TL_PROBE_TOKEN_LEN;
    }
    context_release(ctx);
    return ret;
}

// Works like open_sealed: look at the window, verify the tag outside the lock, then check again
// and commit, so that a token is accepted once. An accepted probe confirms keys we answered with,
// just as a sealed message does.
int secure_probe_check(void* usrdata, const char* peer, const uint8_t* ad, size_t adlen,
                       const uint8_t* token, size_t len)
{
    tunlink_context_t* ctx = g_map_retain_context((tunlink_context_t*)usrdata);
    if (ctx == NULL)
        return -1;
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL) {
        context_release(ctx);
        return -1;
    }
    uint32_t index;
    uint64_t ctr;
    uint8_t key[32];
    const char* why = NULL;
    if (tl_probe_parse(token, len, &index, &ctr) != 0) {
        why = "probe without a valid token";
    } else {
        pthread_mutex_lock(&sec->lock);
        sec_peer_t* p = find_peer(sec, peer);
        sec_keypair_t* kp = p != NULL ? find_keypair(p, index) : NULL;
        if (kp == NULL)
            why = "probe under unknown keys";
        else if (tl_replay_check(&kp->win[TL_CH_PROBE], ctr) != 0)
            why = "replayed probe";
        else
            memcpy(key, kp->recv_key, 32);
        pthread_mutex_unlock(&sec->lock);
    }
    if (why == NULL && tl_probe_verify(key, token, len, ad, adlen) != 0)
        why = "probe does not authenticate";
    if (why == NULL) {
        pthread_mutex_lock(&sec->lock);
        sec_peer_t* p = find_peer(sec, peer);
        sec_keypair_t* kp = p != NULL ? find_keypair(p, index) : NULL;
        char confirmed_key[45];
        int newly = 0;
        if (kp != NULL && tl_replay_check(&kp->win[TL_CH_PROBE], ctr) == 0) {
            tl_replay_commit(&kp->win[TL_CH_PROBE], ctr);
            newly = confirm_keypair(p, kp, confirmed_key);
        } else {
            why = "replayed probe";
        }
        pthread_mutex_unlock(&sec->lock);
        if (newly)
            report(ctx, peer, TUNLINK_AUTH_OK, confirmed_key);
    }
    sodium_memzero(key, sizeof(key));
    if (why != NULL)
        drop(ctx, sec, peer, TUNLINK_AUTH_BAD_MSG, why);
    context_release(ctx);
    return why == NULL ? 0 : -1;
}

/* ---- the context's identity and pins ---- */

void secure_free(tunlink_secure_t* sec)
{
    if (sec == NULL)
        return;
    while (sec->peers != NULL) {
        sec_peer_t* p = sec->peers;
        sec->peers = p->next;
        free(p->name);
        sodium_memzero(p, sizeof(*p));
        free(p);
    }
    pthread_cond_destroy(&sec->done);
    pthread_mutex_destroy(&sec->lock);
    sodium_memzero(sec, sizeof(*sec));
    free(sec);
}

static tunlink_secure_t* secure_create(const uint8_t sk[32])
{
    tunlink_secure_t* sec = (tunlink_secure_t*)calloc(1, sizeof(*sec));
    if (sec == NULL)
        return NULL;
    memcpy(sec->sk, sk, 32);
    if (tl_key_public(sec->pk, sec->sk) != 0) {
        secure_free(sec);
        return NULL;
    }
    pthread_mutex_init(&sec->lock, NULL);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&sec->done, &attr);
    pthread_condattr_destroy(&attr);
    sec->hs_timeout_ms = SEC_HANDSHAKE_MS;
    return sec;
}

int secure_attach_identity(tunlink_context_t* ctx, const uint8_t secret_key[32])
{
    if (secret_key == NULL || sodium_init() < 0)
        return -1;
    tunlink_secure_t* sec = secure_create(secret_key);
    tunlink_secure_t* none = NULL;
    // The identity can be set once per context: the exchange succeeds only while ctx->sec is NULL.
    // Other threads use the pointer without holding a reference, so it must not be swapped for
    // another one while the context runs.
    if (sec == NULL || !__atomic_compare_exchange_n(&ctx->sec, &none, sec, false, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE)) {
        TL_LOG("[error]: identity not set (already set, or no memory)");
        secure_free(sec);
        return -1;
    }
    // The guard is optional for a transport. It is set after ctx->sec, so a probe that arrives
    // right away already finds the identity.
    if (ctx->tp->set_probe_guard != NULL)
        ctx->tp->set_probe_guard(ctx->cli, secure_probe_tag, secure_probe_check);
    char pk[45];
    secure_key_text(pk, sec->pk);
    TL_LOG("[normal]: host identity set, public key %s", pk);
    return 0;
}

TUNLINK_API int tunlink_client_set_identity(tunlink_context_t* handle,
                                            const uint8_t secret_key[TUNLINK_KEY_BYTES])
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL) {
        TL_LOG("[warning]: retain context failed");
        return -1;
    }
    int ret = secure_attach_identity(ctx, secret_key);
    context_release(ctx);
    return ret;
}

TUNLINK_API int tunlink_client_add_peer_key(tunlink_context_t* handle, const char* peer_name,
                                            const uint8_t public_key[TUNLINK_KEY_BYTES])
{
    if (peer_name == NULL || peer_name[0] == 0 || public_key == NULL)
        return -1;
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx == NULL) {
        TL_LOG("[warning]: retain context failed");
        return -1;
    }
    tunlink_secure_t* sec = ctx_sec(ctx);
    int ret = -1;
    // Pins are kept inside the identity's structure, so there is nowhere to put one before the
    // identity is set.
    if (sec == NULL) {
        TL_LOG("[error]: pin for %s refused: set the identity first", peer_name);
    } else {
        pthread_mutex_lock(&sec->lock);
        sec_peer_t* p = find_peer(sec, peer_name);
        if (p == NULL && (p = (sec_peer_t*)calloc(1, sizeof(*p))) != NULL) {
            p->name = strdup(peer_name);
            if (p->name == NULL) {
                free(p);
                p = NULL;
            } else {
                // calloc leaves 0 here, which would name the empty slot 0 as current; -1 marks a
                // peer without keys to send with.
                p->current = -1;
                p->next = sec->peers;
                sec->peers = p;
            }
        }
        if (p != NULL) {
            /* A new pin ends keys the old one gave. */
            if (sodium_memcmp(p->pinned, public_key, 32) != 0) {
                sodium_memzero(p->kp, sizeof(p->kp));
                p->current = -1;
            }
            memcpy(p->pinned, public_key, 32);
            ret = 0;
        }
        pthread_mutex_unlock(&sec->lock);
    }
    context_release(ctx);
    return ret;
}

TUNLINK_API void tunlink_client_set_peer_auth_cb(tunlink_context_t* handle, tunlink_peer_auth_cb cb)
{
    tunlink_context_t* ctx = g_map_retain_context(handle);
    if (ctx != NULL) {
        CALLBACK_STORE(ctx->peer_auth_cb, cb);
        context_release(ctx);
    }
}

uint64_t secure_dropped(tunlink_context_t* ctx)
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return 0;
    pthread_mutex_lock(&sec->lock);
    uint64_t n = sec->dropped;
    pthread_mutex_unlock(&sec->lock);
    return n;
}

// Installs given keys without a handshake, already confirmed, so sending uses them at once. The
// name must be pinned first, otherwise the result is -1. The other end needs the same values with
// the two indexes and the two keys swapped.
int secure_install_keys(tunlink_context_t* ctx, const char* peer_name, uint32_t local_index,
                        uint32_t remote_index, const uint8_t send_key[32],
                        const uint8_t recv_key[32])
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec == NULL)
        return -1;
    pthread_mutex_lock(&sec->lock);
    sec_peer_t* p = find_peer(sec, peer_name);
    if (p != NULL)
        install_keypair(p, local_index, remote_index, send_key, recv_key, 1);
    pthread_mutex_unlock(&sec->lock);
    return p != NULL ? 0 : -1;
}

void secure_set_handshake_timeout(tunlink_context_t* ctx, int ms)
{
    tunlink_secure_t* sec = ctx_sec(ctx);
    if (sec != NULL) {
        pthread_mutex_lock(&sec->lock);
        // Read once at the start of handshake_wait, so a wait already under way keeps its old
        // deadline.
        sec->hs_timeout_ms = ms;
        pthread_mutex_unlock(&sec->lock);
    }
}
