/*
 * Keyed contexts: the handshake and the sealing on their own (tables of
 * good and damaged messages), then two keyed contexts over the in-process
 * loop, whose wire is recorded byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>

#include "loop_transport.h"
#include "tcp_util.h"
#include "tunlink/tunlink_handshake.h"
#include "tunlink/tunlink_seal.h"
#include "tunlink/tunlink_secure.h"

using tcp_util::wait_until;

namespace {

// A new random identity per object. The public key is derived from the secret one, so the two
// always match.
struct Keys {
    uint8_t sk[32];
    uint8_t pk[32];
    Keys()
    {
        randombytes_buf(sk, sizeof(sk));
        tl_key_public(pk, sk);
    }
};

const uint8_t kPrologue[] = "test prologue";

// The two read results start at -1, which also stands for a step never reached. The four keys are
// filled in only when both results are 0.
struct HsResult {
    int init_read = -1, resp_read = -1;
    uint8_t is[32], ir[32], rs[32], rr[32]; /* initiator / responder send and receive keys */
    uint8_t seen_static[32];
    uint8_t init_payload[TL_HS_INIT_PAYLOAD], resp_payload[TL_HS_RESP_PAYLOAD];
};

/* One handshake; `damage` may change message 1 or 2 on the way (which = 1, 2). */
template <class Damage>
HsResult handshake(const Keys& ini, const Keys& resp, const uint8_t* pinned_by_initiator,
                   Damage damage)
{
    HsResult r;
    tl_hs_t hi, hr;
    // hi and hr start out uninitialised, so this flag is set by hand before the setup calls.
    hi.e_fixed = hr.e_fixed = 0;
    tl_hs_initiator(&hi, ini.sk, pinned_by_initiator, kPrologue, sizeof(kPrologue));
    tl_hs_responder(&hr, resp.sk, kPrologue, sizeof(kPrologue));
    uint8_t p1[TL_HS_INIT_PAYLOAD];
    // Bytes 1, 2, 3 and so on, so that a test can check the payload arrived in place and in order.
    for (size_t i = 0; i < sizeof(p1); i++)
        p1[i] = (uint8_t)(i + 1);
    std::vector<uint8_t> m1(TL_HS_INIT_LEN);
    EXPECT_EQ(tl_hs_write_init(&hi, p1, m1.data()), 0);
    damage(1, m1);
    // A refusal here returns at once and leaves resp_read at -1, so a caller has to look at
    // init_read first to know which message failed.
    r.init_read = tl_hs_read_init(&hr, m1.data(), m1.size(), r.init_payload);
    if (r.init_read != 0)
        return r;
    // The responder was never given this key: hr.rs holds what it read out of message 1.
    memcpy(r.seen_static, hr.rs, 32);
    uint8_t p2[TL_HS_RESP_PAYLOAD] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::vector<uint8_t> m2(TL_HS_RESP_LEN);
    EXPECT_EQ(tl_hs_write_resp(&hr, p2, m2.data()), 0);
    damage(2, m2);
    r.resp_read = tl_hs_read_resp(&hi, m2.data(), m2.size(), r.resp_payload);
    if (r.resp_read != 0)
        return r;
    // The flag is 1 for the initiator and 0 for the responder. Each side gets its send key first
    // and its receive key second, so `is` has to equal `rr`, and `ir` has to equal `rs`.
    tl_hs_split(&hi, 1, r.is, r.ir);
    tl_hs_split(&hr, 0, r.rs, r.rr);
    return r;
}

TEST(Handshake, BothSidesAgreeAndEachRunHasFreshKeys)
{
    Keys a, b;
    auto none = [](int, std::vector<uint8_t>&) {};
    HsResult r = handshake(a, b, b.pk, none);
    ASSERT_EQ(r.init_read, 0);
    ASSERT_EQ(r.resp_read, 0);
    EXPECT_EQ(memcmp(r.seen_static, a.pk, 32), 0) << "responder learnt the initiator's key";
    EXPECT_EQ(memcmp(r.is, r.rr, 32), 0);
    EXPECT_EQ(memcmp(r.ir, r.rs, 32), 0);
    EXPECT_NE(memcmp(r.is, r.ir, 32), 0) << "one key per direction";
    for (size_t i = 0; i < TL_HS_INIT_PAYLOAD; i++)
        EXPECT_EQ(r.init_payload[i], i + 1);
    EXPECT_EQ(r.resp_payload[0], 9);
    /* Same static keys, new ephemerals: new session keys. */
    HsResult again = handshake(a, b, b.pk, none);
    ASSERT_EQ(again.resp_read, 0);
    EXPECT_NE(memcmp(r.is, again.is, 32), 0);
}

TEST(Handshake, DamagedOrMisaddressedMessagesFail)
{
    // b answers in every case; `other` serves only as a wrong pin.
    Keys a, b, other;
    struct Case {
        const char* what;
        const uint8_t* pinned; /* the key the initiator believes the responder has */
        int which;             /* message damaged */
        // Message 1 is a kind byte, 32 bytes of ephemeral key, 32 of encrypted static key, that
        // key's tag, then the payload and its tag. Offset 40 thus falls in the static key, and 1 +
        // 32 + 32 + 3 = 68 in its tag. In message 2 the payload follows the ephemeral, so 1 + 32 +
        // 2 = 35 is its third byte.
        int offset;            /* byte flipped, or -1 */
        int cut;               /* bytes cut off the end */
        int fails;             /* 1: message 1 is refused, 2: message 2 */
    } cases[] = {
        {"initiator pinned another key", other.pk, 0, -1, 0, 1},
        {"kind byte of message 1", b.pk, 1, 0, 0, 1},
        {"ephemeral of message 1", b.pk, 1, 5, 0, 1},
        {"encrypted static key", b.pk, 1, 40, 0, 1},
        {"tag of the static key", b.pk, 1, 1 + 32 + 32 + 3, 0, 1},
        {"payload of message 1", b.pk, 1, TL_HS_INIT_LEN - 20, 0, 1},
        {"last tag byte of message 1", b.pk, 1, TL_HS_INIT_LEN - 1, 0, 1},
        {"message 1 truncated", b.pk, 1, -1, 1, 1},
        {"message 1 only its kind", b.pk, 1, -1, TL_HS_INIT_LEN - 1, 1},
        {"ephemeral of message 2", b.pk, 2, 1, 0, 2},
        {"payload of message 2", b.pk, 2, 1 + 32 + 2, 0, 2},
        {"tag of message 2", b.pk, 2, TL_HS_RESP_LEN - 1, 0, 2},
        {"message 2 truncated", b.pk, 2, -1, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto damage = [&](int which, std::vector<uint8_t>& m) {
            // handshake() calls this for both messages, and only the chosen one is touched. The
            // wrong pin case has which = 0, so its messages travel undamaged.
            if (which != c.which)
                return;
            if (c.offset >= 0)
                m[(size_t)c.offset] ^= 0x01;
            m.resize(m.size() - (size_t)c.cut);
        };
        HsResult r = handshake(a, b, c.pinned, damage);
        if (c.fails == 1) {
            EXPECT_NE(r.init_read, 0);
        } else {
            // Message 1 has to pass first, which shows that the refusal is due to the damage in
            // message 2.
            EXPECT_EQ(r.init_read, 0);
            EXPECT_NE(r.resp_read, 0);
        }
    }
}

TEST(Handshake, LowOrderPublicKeyIsRefused)
{
    Keys a;
    uint8_t zero[32] = {0};
    tl_hs_t h;
    h.e_fixed = 0;
    tl_hs_initiator(&h, a.sk, zero, kPrologue, sizeof(kPrologue));
    uint8_t p[TL_HS_INIT_PAYLOAD] = {0}, out[TL_HS_INIT_LEN];
    // The refusal is expected from writing message 1, before anything could be sent; the setup
    // call above gives no result to check.
    EXPECT_EQ(tl_hs_write_init(&h, p, out), -1);
}

TEST(Seal, RoundTripAndEveryDamageIsRefused)
{
    uint8_t key[32], other[32];
    randombytes_buf(key, sizeof(key));
    randombytes_buf(other, sizeof(other));
    const char text[] = "mapping message bytes";
    const size_t n = sizeof(text);
    std::vector<uint8_t> good(n + TL_SEAL_OVERHEAD);
    tl_seal(good.data(), key, 0xA1B2C3D4u, TL_CH_RELAY, 77, (const uint8_t*)text, n);
    uint32_t index;
    uint64_t ctr;
    // The index and the counter are read without the key: they travel in clear in the header,
    // where the receiver needs them before it can open the message.
    ASSERT_EQ(tl_seal_parse(good.data(), good.size(), &index, &ctr), 0);
    EXPECT_EQ(index, 0xA1B2C3D4u);
    EXPECT_EQ(ctr, 77u);
    std::vector<uint8_t> out(n);
    ASSERT_EQ(tl_open(out.data(), key, TL_CH_RELAY, good.data(), good.size()), 0);
    EXPECT_EQ(memcmp(out.data(), text, n), 0);
    EXPECT_EQ(std::string((const char*)good.data(), good.size()).find("mapping"), std::string::npos)
        << "plaintext on the wire";

    struct Case {
        const char* what;
        int offset; /* flipped byte, or -1 */
        size_t cut;
        const uint8_t* key;
        // The channel the receiver opens with. It is part of the nonce, so undamaged bytes sealed
        // for the relay still fail on the direct path or as a probe.
        int channel;
    } cases[] = {
        {"kind byte", 0, 0, key, TL_CH_RELAY},
        {"receiver index", 2, 0, key, TL_CH_RELAY},
        {"counter", 6, 0, key, TL_CH_RELAY},
        {"first ciphertext byte", TL_SEAL_HDR, 0, key, TL_CH_RELAY},
        {"last tag byte", (int)(n + TL_SEAL_OVERHEAD - 1), 0, key, TL_CH_RELAY},
        {"truncated by one", -1, 1, key, TL_CH_RELAY},
        {"only the header left", -1, n + TL_TAG_LEN, key, TL_CH_RELAY},
        {"shorter than a header", -1, n + TL_TAG_LEN + 5, key, TL_CH_RELAY},
        {"wrong key", -1, 0, other, TL_CH_RELAY},
        {"relayed message on the direct path", -1, 0, key, TL_CH_DIRECT},
        {"relayed message as a probe", -1, 0, key, TL_CH_PROBE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of the good message, so damage does not add up from
        // one case to the next.
        std::vector<uint8_t> m = good;
        if (c.offset >= 0)
            m[(size_t)c.offset] ^= 0x80;
        m.resize(m.size() - c.cut);
        // As large as the whole message, which is more than any plaintext in it needs.
        std::vector<uint8_t> o(m.size());
        EXPECT_EQ(tl_open(o.data(), c.key, c.channel, m.data(), m.size()), -1);
    }
}

/* The sealed form is the IETF ChaCha20-Poly1305 of the documented nonce and
 * associated data, whichever library computes it: checked both ways
 * against libsodium, at the sizes the relay and the direct path use, with
 * the key changing between messages and staying the same. */
TEST(Seal, SameBytesAsTheDocumentedAead)
{
    uint8_t keys[2][32];
    randombytes_buf(keys, sizeof(keys));
    struct Case {
        size_t len;
        int channel;
        uint64_t ctr;
        // Index into keys. The cases use 0, 1, 1, 0, 0, so the key both changes and repeats from
        // one seal to the next.
        int key;
    } cases[] = {{0, TL_CH_RELAY, 0, 0},
                 {1, TL_CH_DIRECT, 1, 1},
                 {1277, TL_CH_DIRECT, 0x0102030405060708ull, 1},
                 {4047, TL_CH_RELAY, 99, 0},
                 {1277, TL_CH_DIRECT, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.len << " bytes, key " << c.key);
        const uint8_t* key = keys[c.key];
        /* One spare byte: no null buffer for the empty message. */
        std::vector<uint8_t> pt(c.len + 1);
        randombytes_buf(pt.data(), c.len);
        pt.pop_back();
        std::vector<uint8_t> ours(c.len + TL_SEAL_OVERHEAD);
        tl_seal(ours.data(), key, 0x11223344u, c.channel, c.ctr, pt.data(), pt.size());
        uint8_t nonce[12];
        // The nonce is four bytes of channel, then eight of counter, both low byte first. Counter
        // 0x0102030405060708 therefore fills nonce[4] to nonce[11] with 08, 07 and so on down to
        // 01, and since its bytes all differ, a wrong byte order would show.
        for (int i = 0; i < 4; i++)
            nonce[i] = (uint8_t)((uint32_t)c.channel >> (8 * i));
        for (int i = 0; i < 8; i++)
            nonce[4 + i] = (uint8_t)(c.ctr >> (8 * i));
        std::vector<uint8_t> ref(c.len + TL_TAG_LEN);
        // The header written by tl_seal is the associated data. The reference output is ciphertext
        // and tag alone, hence the comparison from TL_SEAL_HDR onwards.
        crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), nullptr, pt.data(), pt.size(),
                                                  ours.data(), TL_SEAL_HDR, nullptr, nonce, key);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), ours.begin() + TL_SEAL_HDR));
        /* A message sealed by the reference opens here, and not under the other key. */
        std::copy(ref.begin(), ref.end(), ours.begin() + TL_SEAL_HDR);
        std::vector<uint8_t> out(c.len + 1);
        // The wrong key is tried first, so the good open after it also shows that a failed attempt
        // does not spoil the next one.
        EXPECT_EQ(tl_open(out.data(), keys[1 - c.key], c.channel, ours.data(), ours.size()), -1);
        ASSERT_EQ(tl_open(out.data(), key, c.channel, ours.data(), ours.size()), 0);
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin()));
    }
}

TEST(Seal, ProbeTokensBindTheProbe)
{
    uint8_t key[32];
    randombytes_buf(key, sizeof(key));
    const uint8_t ad[] = "ping alice 1 2 bob";
    uint8_t tok[TL_PROBE_TOKEN_LEN];
    // The index 5 and the counter 9 are not passed to tl_probe_verify, so it has to take them from
    // the token itself.
    tl_probe_token(tok, key, 5, 9, ad, sizeof(ad));
    EXPECT_EQ(tl_probe_verify(key, tok, sizeof(tok), ad, sizeof(ad)), 0);
    const uint8_t other_ad[] = "ping mallory 1 2 bob";
    EXPECT_EQ(tl_probe_verify(key, tok, sizeof(tok), other_ad, sizeof(other_ad)), -1);
    EXPECT_EQ(tl_probe_verify(key, tok, sizeof(tok) - 1, ad, sizeof(ad)), -1);
    // This check comes last because it spoils the token for good.
    tok[6] ^= 1; /* counter */
    EXPECT_EQ(tl_probe_verify(key, tok, sizeof(tok), ad, sizeof(ad)), -1);
}

TEST(Handshake, FirstMessagesPerPeerAreRateLimited)
{
    struct Step {
        // Times are handed in by the test, so nothing here waits or depends on the real clock.
        uint64_t ms;
        int expect;
    };
    // The gate holds five admissions and regains one per 500 ms. In the second case five at 0 ms
    // empty it, 499 is too early, 500 admits one and refuses the next, and 1000 admits one again.
    // In the last case the step back to 100 must not become the new reference: the return to 5000
    // would otherwise count as 4900 ms of waiting and be admitted.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a burst of five, then refused",
         {{1000, 1}, {1000, 1}, {1000, 1}, {1000, 1}, {1000, 1}, {1000, 0}, {1001, 0}}},
        {"one more every half second",
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {499, 0}, {500, 1}, {500, 0}, {1000, 1}}},
        {"a quiet spell refills only up to the burst",
         {{0, 1}, {100000, 1}, {100000, 1}, {100000, 1}, {100000, 1}, {100000, 1}, {100000, 0}}},
        {"the clock going back gives nothing",
         {{5000, 1}, {5000, 1}, {5000, 1}, {5000, 1}, {5000, 1}, {100, 0}, {5000, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tl_init_gate_t g;
        // An all-zero gate stands for a peer not heard from yet, and it has to grant the full
        // burst whether the clock starts at 0 or at 1000.
        memset(&g, 0, sizeof(g));
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(tl_hs_init_admit(&g, c.steps[i].ms), c.steps[i].expect) << "step " << i;
    }
}

TEST(Handshake, FirstMessageTimesMustBeNewAndNotFarAhead)
{
    auto ts = [](uint64_t sec, uint32_t ns) {
        std::vector<uint8_t> t(TL_HS_TS_LEN);
        // Eight bytes of seconds, then four of nanoseconds, high byte first, so that comparing two
        // stamps byte by byte orders them by time.
        for (int i = 0; i < 8; i++)
            t[i] = (uint8_t)(sec >> (56 - 8 * i));
        for (int i = 0; i < 4; i++)
            t[8 + i] = (uint8_t)(ns >> (24 - 8 * i));
        return t;
    };
    // A fixed time, so the verdicts do not depend on when the test runs.
    const uint64_t now = 1800000000;
    struct Case {
        const char* what;
        // `last` is the newest time already taken from the peer, all zero before the first. Age
        // alone does not matter: an hour-old first message passes. The limit ahead goes by whole
        // seconds, so 999999999 ns on top of it still passes. A stamp years ahead is refused
        // although it is newer, for once taken as the newest it would make messages with the real
        // time look replayed.
        std::vector<uint8_t> msg, last;
        int expect;
    } cases[] = {
        {"newer, now", ts(now, 1), ts(now, 0), TL_HS_TS_OK},
        {"the first from the peer", ts(now - 3600, 0), ts(0, 0), TL_HS_TS_OK},
        {"the same time again", ts(now, 5), ts(now, 5), TL_HS_TS_REPLAYED},
        {"older", ts(now - 1, 999), ts(now, 0), TL_HS_TS_REPLAYED},
        {"at the limit ahead", ts(now + TL_HS_MAX_AHEAD_SEC, 999999999), ts(0, 0), TL_HS_TS_OK},
        {"past the limit ahead", ts(now + TL_HS_MAX_AHEAD_SEC + 1, 0), ts(0, 0), TL_HS_TS_AHEAD},
        {"years ahead", ts(now + 10 * 365 * 86400ull, 0), ts(now, 0), TL_HS_TS_AHEAD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tl_hs_ts_verdict(c.msg.data(), c.last.data(), now), c.expect) << c.what;
}

TEST(ReplayWindow, SequencesOfCounters)
{
    // The window reaches W - 2 below the highest counter taken. After 3 * W, counter 2 * W + 1 is
    // refused though it was never seen, while 2 * W + 2 is still accepted. After W, likewise, 1 is
    // too old and 2 is not.
    const uint64_t W = TL_REPLAY_WINDOW;
    struct Step {
        uint64_t ctr;
        int expect; /* 0 accepted, -1 refused */
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"in order", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {"duplicate", {{0, 0}, {1, 0}, {1, -1}, {0, -1}}},
        {"late but inside the window", {{0, 0}, {5, 0}, {3, 0}, {4, 0}, {3, -1}, {1, 0}}},
        {"jump then the skipped ones",
         {{10, 0}, {W + 5, 0}, {10, -1}, {W + 4, 0}, {7, 0}, {6, -1}}},
        {"too old after a jump", {{0, 0}, {W, 0}, {0, -1}, {1, -1}, {2, 0}, {2, -1}}},
        {"jump of more than a window forgets all",
         {{1, 0}, {3 * W, 0}, {2 * W + 1, -1}, {2 * W + 2, 0}, {3 * W, -1}}},
        {"slots reused after wrapping are cleared", {{7, 0}, {W + 7, 0}, {W + 6, 0}, {W + 8, 0}}},
        {"the last counter is never taken", {{UINT64_MAX, -1}, {UINT64_MAX - 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tl_replay_t w;
        // A zeroed window has seen nothing, so counter 0 has to be accepted as the first one.
        memset(&w, 0, sizeof(w));
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.ctr);
            // The check only judges and the commit records. A refused counter is not committed, so
            // it cannot move the window.
            int r = tl_replay_check(&w, s.ctr);
            EXPECT_EQ(r, s.expect);
            if (r == 0)
                tl_replay_commit(&w, s.ctr);
        }
    }
}

/* ---- two keyed contexts over the loop ---- */

struct Wire {
    // Guards both members, since the sending threads of both contexts write here.
    std::mutex mu;
    std::vector<std::pair<bool, std::vector<uint8_t>>> msgs; /* (direct, bytes) */
    std::vector<uint8_t> last_sealed_relay; /* alice's latest sealed relay message */
};
// A global, because the send callbacks get only the LoopEnd as their context. It outlives a single
// test, so Keyed::SetUp empties it.
Wire g_wire;

int rec_send(void* cli, const char* peer, uint32_t s, const void* data, int len)
{
    {
        // The lock covers the recording only and is released before the message goes into the
        // loop, so it is never held together with the loop's own locks.
        std::lock_guard<std::mutex> lk(g_wire.mu);
        const uint8_t* p = (const uint8_t*)data;
        g_wire.msgs.emplace_back(false, std::vector<uint8_t>(p, p + len));
        // Only alice's messages are kept, as the tests replay them to bob. The first byte tells
        // the kind.
        if (((LoopEnd*)cli)->name == "alice" && len > 0 && p[0] == TL_KIND_SEALED)
            g_wire.last_sealed_relay.assign(p, p + len);
    }
    return loop_send(cli, peer, s, data, len);
}

int rec_p2p_send(void* cli, const char* peer, uint32_t s, const void* data, int len)
{
    {
        std::lock_guard<std::mutex> lk(g_wire.mu);
        const uint8_t* p = (const uint8_t*)data;
        // Recorded before loop_p2p_send draws for loss, so a message dropped there is listed as
        // well.
        g_wire.msgs.emplace_back(true, std::vector<uint8_t>(p, p + len));
    }
    return loop_p2p_send(cli, peer, s, data, len);
}

// The table of loop_transport with the two send entries replaced by the recording ones; the order
// is that of the struct.
const tunlink_transport_t rec_transport = {
    rec_send,        rec_p2p_send,   loop_txmtu,       loop_test_start, loop_test_step1,
    loop_test_step2, loop_test_done, loop_get_session, loop_connect,    loop_p2psession,
    loop_free,       nullptr,        nullptr,          nullptr,         nullptr,
};

// Collects what one context reports. The auth, exit and release callbacks get it as their user
// pointer and may run on other threads, hence the lock and the atomics.
struct AuthLog {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> events;
    std::atomic<int> exited {0};
    std::atomic<int> released {0};

    static void on_auth(void* u, const char*, int ev, const char* detail)
    {
        AuthLog* l = (AuthLog*)u;
        std::lock_guard<std::mutex> lk(l->mu);
        l->events.emplace_back(ev, detail);
    }
    static void on_exit(void* u) { ((AuthLog*)u)->exited++; }
    static void on_release(void* u) { ((AuthLog*)u)->released++; }
    // The event number must match exactly, while text need only occur somewhere in the detail.
    // Events may arrive late, so tests often poll this through wait_until.
    bool has(int ev, const char* text = "")
    {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& e : events)
            if (e.first == ev && e.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

/* Two contexts, each keyed or not, over the recording loop. */
struct KeyedPair {
    // Declared before the ends that point to it, so it is destroyed after them.
    LoopNet net;
    LoopEnd a, b;
    AuthLog la, lb;

    void open(LoopEnd& e, AuthLog& l, const char* name, uint32_t session, const Keys* k)
    {
        e.net = &net;
        e.name = name;
        e.session = session;
        {
            // The end is entered in the net before its context opens, so the other side can find
            // it from the start.
            std::lock_guard<std::mutex> lk(net.mu);
            net.ends[name] = &e;
        }
        e.ctx = tunlink_context_open(&e, &rec_transport, AuthLog::on_exit, &l);
        tunlink_client_set_peer_auth_cb(e.ctx, AuthLog::on_auth);
        // Serving is the host's choice; the keys decide who gets that far.
        tunlink_client_set_accept_cb(e.ctx, [](void*, const char*, uint32_t) { return 0; });
        // Without keys the context stays in plaintext. The identity is set before start(), so no
        // message can reach the context ahead of it.
        if (k != nullptr) {
            EXPECT_EQ(tunlink_client_set_identity(e.ctx, k->sk), 0);
        }
        // Comes last because the queue threads use e.ctx as soon as they have a message.
        e.start();
    }

    KeyedPair(const Keys* ka, const Keys* kb)
    {
        open(a, la, "alice", 0x1111, ka);
        open(b, lb, "bob", 0x2222, kb);
    }

    ~KeyedPair()
    {
        // Both contexts are told to end before either is waited for. The queue threads keep
        // running until each exit callback has fired once, so messages sent while closing still
        // have someone to carry them; only then are the threads joined.
        tunlink_client_logout(a.ctx);
        tunlink_client_logout(b.ctx);
        EXPECT_TRUE(wait_until([&] { return la.exited == 1 && lb.exited == 1; }, 20));
        a.join();
        b.join();
    }
};

struct Keyed : ::testing::Test {
    // alice uses ka and bob kb. They belong to the fixture, so a second KeyedPair in the same test
    // has the same identities, as after a restart.
    Keys ka, kb;
    tcp_util::EchoServer svc;
    uint16_t local_port = 0;

    void SetUp() override
    {
        ASSERT_TRUE(svc.start());
        // Drops what earlier tests recorded, so that counts and searches see this test's messages
        // only.
        std::lock_guard<std::mutex> lk(g_wire.mu);
        g_wire.msgs.clear();
        g_wire.last_sealed_relay.clear();
    }

    int map_echo(KeyedPair& p)
    {
        local_port = tcp_util::free_port();
        // The service port on bob's side comes first, then alice's local port. local_port is kept
        // in the fixture because the tests connect to it right after a result of 0.
        tunlink_port_map pm {svc.port, local_port};
        return tunlink_client_start(p.a.ctx, "bob", &pm, 1, AuthLog::on_release, &p.la);
    }

    void pin_both(KeyedPair& p)
    {
        // Each side pins the other's public key, and this has to happen before map_echo starts the
        // handshake. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(tunlink_client_add_peer_key(p.a.ctx, "bob", kb.pk), 0);
        ASSERT_EQ(tunlink_client_add_peer_key(p.b.ctx, "alice", ka.pk), 0);
    }
};

TEST_F(Keyed, TunnelOverRelayAndDirectPathIsSealedAndIntact)
{
    KeyedPair p(&ka, &kb);
    pin_both(p);
    // Set before the tunnel starts, so that a direct-path test succeeds as soon as one is made.
    p.net.p2p_ok = true;
    ASSERT_EQ(map_echo(p), 0);
    char akey[45], bkey[45];
    secure_key_text(akey, ka.pk);
    secure_key_text(bkey, kb.pk);
    // No waiting here: alice's event has to be there by the time the start call returns.
    EXPECT_TRUE(p.la.has(TUNLINK_AUTH_OK, bkey));
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 4u << 20, 3), "");
    /* The responder says so once the initiator has used the new keys. */
    EXPECT_TRUE(wait_until([&] { return p.lb.has(TUNLINK_AUTH_OK, akey); }, 10));

    // Taken after p was made and therefore released before p is destroyed. The logout in
    // ~KeyedPair may still send, and rec_send needs this lock.
    std::lock_guard<std::mutex> lk(g_wire.mu);
    size_t direct = 0, sealed = 0;
    for (auto& m : g_wire.msgs) {
        ASSERT_FALSE(m.second.empty());
        uint8_t k = m.second[0];
        EXPECT_TRUE(k == TL_KIND_INIT || k == TL_KIND_RESP || k == TL_KIND_SEALED) << (int)k;
        sealed += k == TL_KIND_SEALED;
        direct += m.first;
    }
    // At about 1400 bytes a message, 4 MiB takes some 3000 messages one way, so 100 is a low bar
    // that leaves room for a share going over the relay.
    EXPECT_GT(sealed, 100u);
    EXPECT_GT(direct, 100u) << "the direct path carried data";
}

/* A first message recorded off the wire and replayed to a host that has
 * restarted (and so forgot the newest time it took from that peer) is
 * answered, but the host does not call the peer authenticated: only a
 * message sealed under the new keys would do that. */
TEST_F(Keyed, ReplayedFirstMessageToARestartedHostAuthenticatesNobody)
{
    std::vector<uint8_t> init;
    {
        // The block ends the first pair before the second one opens; what was captured stays in
        // init.
        KeyedPair p(&ka, &kb);
        pin_both(p);
        ASSERT_EQ(map_echo(p), 0);
        std::lock_guard<std::mutex> lk(g_wire.mu);
        // Keeps the latest first message seen on the relay. Its kind byte travels in clear, so it
        // can be picked out without keys.
        for (auto& m : g_wire.msgs)
            if (!m.first && !m.second.empty() && m.second[0] == TL_KIND_INIT)
                init = m.second;
    }
    ASSERT_EQ(init.size(), (size_t)TL_HS_INIT_LEN);
    // The same keys with fresh contexts, so bob has no memory of the times he took from alice
    // before.
    KeyedPair again(&ka, &kb); /* both restarted, bob pins alice as before */
    pin_both(again);
    auto resps = [] {
        std::lock_guard<std::mutex> lk(g_wire.mu);
        return std::count_if(g_wire.msgs.begin(), g_wire.msgs.end(), [](const auto& m) {
            return !m.second.empty() && m.second[0] == TL_KIND_RESP;
        });
    };
    // g_wire still holds the first pair's answers, so only an increase over this count shows that
    // the replay was answered.
    long before = resps();
    // The message goes straight into bob's context instead of through a loop queue, and the
    // callback passed along does nothing.
    secure_recv(again.b.ctx, "alice", init.data(), (uint16_t)init.size(), 1,
                [](void*, const char*, const uint8_t*, uint16_t, int) {});
    // Waiting for the answer gives the next check its meaning: without it, the missing event might
    // just mean that bob had not handled the message yet.
    ASSERT_TRUE(wait_until([&] { return resps() > before; }, 10)) << "the replay was not answered";
    EXPECT_FALSE(again.lb.has(TUNLINK_AUTH_OK)) << "a replayed first message authenticated alice";
}

TEST_F(Keyed, MarkerNeverCrossesTheWireInClear)
{
    KeyedPair p(&ka, &kb);
    pin_both(p);
    ASSERT_EQ(map_echo(p), 0);
    const std::string marker = "MARKER-7d1c-through-the-tunnel";
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    std::string payload;
    // 200 copies of 30 characters make 6000 bytes, more than one message of 1400 can hold, so the
    // stream is spread over several.
    for (int i = 0; i < 200; i++)
        payload += marker;
    ASSERT_EQ(send(fd, payload.data(), payload.size(), 0), (ssize_t)payload.size());
    std::string back;
    char buf[4096];
    // TCP may return the echo in pieces of any size. An early close or an error ends the loop, and
    // the comparison below then fails.
    while (back.size() < payload.size()) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        back.append(buf, (size_t)n);
    }
    close(fd);
    EXPECT_EQ(back, payload);
    std::lock_guard<std::mutex> lk(g_wire.mu);
    for (auto& m : g_wire.msgs) {
        std::string bytes(m.second.begin(), m.second.end());
        // Searching for the short prefix is enough: a message boundary may cut one copy in two,
        // but a message in clear would hold whole copies next to it.
        EXPECT_EQ(bytes.find("MARKER"), std::string::npos);
    }
}

TEST_F(Keyed, ReplayedAndDamagedMessagesAreDroppedAndCounted)
{
    KeyedPair p(&ka, &kb);
    pin_both(p);
    ASSERT_EQ(map_echo(p), 0);
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 64u << 10, 5), "");
    std::vector<uint8_t> captured;
    std::vector<uint8_t> init;
    {
        // The captures are copied out under the lock, which is released before anything is
        // injected, as the contexts need it to go on sending.
        std::lock_guard<std::mutex> lk(g_wire.mu);
        captured = g_wire.last_sealed_relay;
        for (auto& m : g_wire.msgs)
            if (m.second[0] == TL_KIND_INIT)
                init = m.second;
    }
    ASSERT_FALSE(captured.empty());
    ASSERT_EQ(init.size(), (size_t)TL_HS_INIT_LEN);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool reliable;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"replayed sealed message", captured, true, "replayed"});
    // The same bytes as above, but refused for another reason: on the direct path they are opened
    // with that channel's nonce, so the tag does not match.
    cases.push_back(
        {"relayed message replayed on the direct path", captured, false, "authenticate"});
    std::vector<uint8_t> flipped = captured;
    flipped[flipped.size() / 2] ^= 0x04;
    flipped[6] ^= 0x40; /* a fresh counter, so that only the tag can refuse it */
    cases.push_back({"bit-flipped sealed message", flipped, true, "authenticate"});
    cases.push_back({"truncated sealed message",
                     std::vector<uint8_t>(captured.begin(), captured.begin() + 20), true,
                     "truncated"});
    cases.push_back({"replayed handshake", init, true, "replayed handshake"});
    // 0x08 0x03 is how a DATA message begins in clear. Its first byte is none of the kinds a keyed
    // context sends, so bob has to drop it without reading further.
    std::vector<uint8_t> plain(3, 0);
    plain[0] = 0x08; /* a plaintext mapping message */
    plain[1] = 0x03;
    cases.push_back({"plaintext mapping message", plain, true, "unsealed"});
    uint64_t before = secure_dropped(p.b.ctx);
    // One message at a time: the drop count has to rise by exactly one before the next goes in, so
    // a miss points to its own case. Sending under the name "alice" makes bob judge each by
    // alice's keys.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.b.inject("alice", c.bytes.data(), c.bytes.size(), c.reliable);
        EXPECT_TRUE(wait_until([&] { return secure_dropped(p.b.ctx) == before + 1; }, 10));
        before = secure_dropped(p.b.ctx);
    }
    EXPECT_TRUE(p.lb.has(TUNLINK_AUTH_BAD_MSG, "replayed"));
    EXPECT_TRUE(p.lb.has(TUNLINK_AUTH_BAD_MSG, "authenticate"));
    /* The tunnel still works. */
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 64u << 10, 6), "");
}

TEST_F(Keyed, PeersWithoutTheRightKeysGetNoSession)
{
    Keys stranger;
    // Without a pin alice cannot even write message 1, which needs bob's key, so she fails at once
    // and bob notices nothing. In the other cases message 1 goes out but gets no usable answer, so
    // alice sees a timeout, while bob's event, if he has one, tells the cause.
    struct Case {
        const char* what;
        bool bob_keyed;
        const uint8_t* alice_pins_for_bob; /* null: no pin */
        const uint8_t* bob_pins_for_alice;
        int alice_event;
        int bob_event; /* -1: none expected */
        const char* bob_detail;
    } cases[] = {
        {"alice has no pin for bob", true, nullptr, ka.pk, TUNLINK_AUTH_UNKNOWN_KEY, -1, ""},
        {"bob has no pin for alice", true, kb.pk, nullptr, TUNLINK_AUTH_TIMEOUT,
         TUNLINK_AUTH_UNKNOWN_KEY, "no key pinned"},
        {"bob pinned another key for alice", true, kb.pk, stranger.pk, TUNLINK_AUTH_TIMEOUT,
         TUNLINK_AUTH_UNKNOWN_KEY, "other than the pinned"},
        {"alice pinned a wrong key for bob", true, stranger.pk, ka.pk, TUNLINK_AUTH_TIMEOUT,
         TUNLINK_AUTH_BAD_MSG, "does not authenticate"},
        {"bob runs without keys", false, kb.pk, nullptr, TUNLINK_AUTH_TIMEOUT, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, closed at the end of the loop body, so pins and events do not
        // carry over.
        KeyedPair p(&ka, c.bob_keyed ? &kb : nullptr);
        if (c.alice_pins_for_bob != nullptr)
            tunlink_client_add_peer_key(p.a.ctx, "bob", c.alice_pins_for_bob);
        if (c.bob_pins_for_alice != nullptr)
            tunlink_client_add_peer_key(p.b.ctx, "alice", c.bob_pins_for_alice);
        // Four of the five cases end by this timeout, so it largely sets how long the test runs.
        secure_set_handshake_timeout(p.a.ctx, 1500);
        tunlink_port_map pm {svc.port, tcp_util::free_port()};
        EXPECT_EQ(tunlink_client_start(p.a.ctx, "bob", &pm, 1, AuthLog::on_release, &p.la), -1);
        EXPECT_TRUE(p.la.has(c.alice_event)) << c.alice_event;
        // bob reports from his own threads, so his event is waited for, while alice's is there
        // once her start call has failed.
        if (c.bob_event >= 0) {
            EXPECT_TRUE(wait_until([&] { return p.lb.has(c.bob_event, c.bob_detail); }, 10));
        }
        EXPECT_FALSE(p.lb.has(TUNLINK_AUTH_OK));
        EXPECT_EQ(tcp_util::connect_port(pm.local_port), -1) << "no listening port without keys";
    }
}

TEST_F(Keyed, PlaintextHostsStillInteroperate)
{
    // No identity on either side, so nothing is sealed and no pins are needed.
    KeyedPair p(nullptr, nullptr);
    ASSERT_EQ(map_echo(p), 0);
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 256u << 10, 8), "");
    std::lock_guard<std::mutex> lk(g_wire.mu);
    // 0x08 is the key byte of the type field, which opens a mapping message; a keyed context would
    // put a kind byte there instead.
    for (auto& m : g_wire.msgs)
        EXPECT_EQ(m.second[0], 0x08) << "older protocol's mapping messages";
}

}  // namespace
