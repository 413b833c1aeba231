/*
 * The session engine's sending rules in simulated time: what a pass asks
 * for, given what arrived, what was read and what the peer acknowledged.
 * A small carrier books the sends as the session's sender thread does.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tunlink/tunlink_engine.h"

namespace {

const uint64_t T0_US = 1000000000ull; /* any start; not the clock */
const uint32_t MSS = 1400;

struct Carrier {
    tunlink_engine_t e;
    int direct = 0;
    uint64_t heard_ms = T0_US / 1000;
    uint32_t delivered = 0;
    tunlink_engine_out_t out;

    explicit Carrier(int on_direct)
    {
        EXPECT_EQ(tunlink_engine_init(&e, T0_US, 7), 0);
        direct = on_direct;
        if (direct)
            tunlink_engine_direct_ready(&e);
    }
    ~Carrier() { tunlink_engine_free(&e); }

    static uint64_t at(uint32_t ms) { return T0_US + (uint64_t)ms * 1000u; }

    tunlink_engine_in_t input(uint32_t wake, int probe_answered, int peer_left)
    {
        tunlink_engine_in_t in = {};
        in.wake = wake;
        in.direct = direct;
        in.probe_answered = probe_answered;
        in.peer_left = peer_left;
        in.mss = MSS;
        in.delivered = delivered;
        in.direct_heard_ms = heard_ms;
        return in;
    }

    /* One pass at now_us, carried out; the actions as text. */
    std::string pass(uint64_t now_us, uint32_t wake, int probe_answered = 0, int peer_left = 0)
    {
        tunlink_engine_in_t in = input(wake, probe_answered, peer_left);
        tunlink_engine_pass(&e, &in, now_us, &out);
        std::string text;
        for (int i = 0; i < out.n; i++) {
            if (!text.empty())
                text += " ";
            text += carry(out.act[i], now_us);
        }
        if ((wake & TUNLINK_ENGINE_EXIT) && tunlink_engine_flushed(&e))
            text += text.empty() ? "flushed" : " flushed";
        return text;
    }

    std::string carry(const tunlink_engine_action_t& a, uint64_t now_us)
    {
        const char* path = a.direct ? "direct" : "relay";
        uint32_t l, b, cs, ce;
        tunlink_engine_ack_fields(&e, delivered, &l, &b, &cs, &ce);
        switch (a.kind) {
        case TUNLINK_ENGINE_SEND:
            tunlink_engine_on_ack_sent(&e, a.direct, 0, l, b, ce, now_us);
            if (!a.direct)
                tunlink_engine_on_relay_sent(&e, a.start, a.end, now_us);
            return "send:" + std::to_string(a.start) + "-" + std::to_string(a.end) + ":" + path +
                   (a.retrans ? ":again" : "");
        case TUNLINK_ENGINE_ACK:
            tunlink_engine_on_ack_sent(&e, a.direct, 1, l, b, ce, now_us);
            return std::string("ack:") + path;
        case TUNLINK_ENGINE_TO_RELAY:
            direct = 0;
            return a.lost ? "to_relay:lost" : "to_relay";
        case TUNLINK_ENGINE_LEAVE_DIRECT:
            direct = 0;
            return "leave_direct";
        case TUNLINK_ENGINE_PROBE:
            return "probe";
        case TUNLINK_ENGINE_PROBE_END:
            return "probe_end";
        case TUNLINK_ENGINE_TO_DIRECT:
            direct = 1;
            heard_ms = now_us / 1000u;
            return "to_direct";
        }
        return "?";
    }
};

/* One moment of a case: what happened since the last pass, and what the
 * pass must ask for. */
struct Step {
    uint32_t at_ms;
    uint32_t read_end;         /* local bytes read up to here, 0: none */
    uint32_t rx_start, rx_end; /* bytes from the peer, equal: none */
    uint32_t delivered;        /* written locally up to here, 0: unchanged */
    uint32_t wake;             /* further wake bits (EXIT) */
    const char* expect;        /* the actions */
    int32_t wait_ms;           /* when it wants the next pass, -1: not checked */
};

struct Case {
    const char* name;
    int direct;
    std::vector<Step> steps;
};

void run(const Case& c)
{
    SCOPED_TRACE(c.name);
    Carrier k(c.direct);
    for (const Step& s : c.steps) {
        SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
        uint32_t wake = s.wake;
        if (s.read_end != 0) {
            tunlink_engine_on_read(&k.e, s.read_end);
            wake |= TUNLINK_ENGINE_TXDATA;
        }
        if (s.rx_end != s.rx_start) {
            EXPECT_EQ(lbt_rxbuf_gotblk(k.e.rx, s.rx_start, s.rx_end) >= 0, true);
            wake |= TUNLINK_ENGINE_RECEIVED;
        }
        if (s.delivered != 0) {
            k.delivered = s.delivered;
            wake |= TUNLINK_ENGINE_DELIVERED;
        }
        EXPECT_EQ(k.pass(Carrier::at(s.at_ms), wake), s.expect);
        if (s.wait_ms >= 0) {
            EXPECT_EQ(k.out.wait_ms, s.wait_ms);
        }
    }
}

TEST(Engine, AcknowledgementRules)
{
    const uint32_t EVERY = TUNLINK_ACK_EVERY_BYTES;
    const uint32_t DELIVERED = TUNLINK_ACK_DELIVERED_BYTES;
    const Case cases[] = {
        {"a lone message waits out the delay after the last send, then is acknowledged once",
         0,
         {{2, 0, 0, 100, 0, 0, "", 8},
          {12, 0, 0, 0, 0, 0, "ack:relay", -1},
          {40, 0, 0, 0, 0, 0, "", 1000}}},
        {"two triggers within the delay give one acknowledgement",
         0,
         {{2, 0, 0, 100, 0, 0, "", 8},
          {5, 0, 0, 0, 100, 0, "", 5},
          {11, 0, 0, 0, 0, 0, "ack:relay", -1},
          {30, 0, 0, 0, 0, 0, "", -1}}},
        {"enough in order is acknowledged at once", 0, {{1, 0, 0, EVERY, 0, 0, "ack:relay", -1}}},
        {"a hole is reported at once", 0, {{1, 0, 1000, 2000, 0, 0, "ack:relay", -1}}},
        {"much written locally is reported at once, a little waits",
         0,
         {{1, 0, 0, DELIVERED + 10, 0, 0, "ack:relay", -1},
          {3, 0, 0, 0, 1000, 0, "", 8},
          {4, 0, 0, 0, DELIVERED + 10, 0, "ack:relay", -1}}},
        {"data carries a waiting acknowledgement: no lone one follows",
         0,
         {{2, 0, 0, 100, 0, 0, "", 8},
          {5, 500, 0, 0, 0, 0, "send:0-500:relay", 0},
          {20, 0, 0, 0, 0, 0, "", -1}}},
        {"on the direct path while the peer is heard there",
         1,
         {{1, 0, 0, EVERY, 0, 0, "ack:direct", -1}}},
        {"over the relay once the peer was silent on the direct path for a second",
         1,
         {{1500, 0, 0, EVERY, 0, 0, "ack:relay", -1}}},
        {"one sent only directly is repeated over the relay after a quiet second",
         1,
         {{1, 0, 0, EVERY, 0, 0, "ack:direct", -1},
          {500, 0, 0, 0, 0, 0, "", -1},
          {1002, 0, 0, 0, 0, 0, "ack:relay", -1},
          {2100, 0, 0, 0, 0, 0, "", -1}}},
    };
    for (const Case& c : cases)
        run(c);
}

TEST(Engine, PathAndEndingRules)
{
    const uint32_t E = TUNLINK_ENGINE_EXIT;
    const Case cases[] = {
        {"the relay takes the whole range at once and keeps nothing",
         0,
         {{1, 10000, 0, 0, 0, 0, "send:0-10000:relay", 0}, {2, 0, 0, 0, 0, E, "flushed", -1}}},
        {"an idle direct path is left after five seconds, and not probed again",
         1,
         {{4000, 0, 0, 0, 0, 0, "", -1},
          {5002, 0, 0, 0, 0, 0, "leave_direct", -1},
          {5100, 0, 0, 0, 0, 0, "", 1000}}},
        {"a session that ends sends what is unacknowledged again over the relay",
         1,
         {{0, 1000, 0, 0, 0, 0, "send:0-1000:direct", 0},
          {5, 0, 0, 0, 0, E, "send:0-1000:relay flushed", -1}}},
        {"a session that ends with nothing unacknowledged goes at once",
         0,
         {{0, 0, 0, 0, 0, E, "flushed", -1}}},
    };
    for (const Case& c : cases)
        run(c);
}

/* Sends of passes at now_us until the engine asks to wait; bytes sent. */
uint32_t drain(Carrier& k, uint64_t now_us, std::string* last)
{
    uint32_t sent = 0;
    for (int i = 0; i < 1000; i++) {
        *last = k.pass(now_us, TUNLINK_ENGINE_TXDATA);
        if (k.out.n == 0 || k.out.act[0].kind != TUNLINK_ENGINE_SEND)
            break;
        sent += k.out.act[0].end - k.out.act[0].start;
    }
    return sent;
}

TEST(Engine, DirectPathKeepsToItsWindowAndSaysWhenToComeBack)
{
    Carrier k(1);
    tunlink_engine_on_read(&k.e, 1000000);
    std::string last;
    uint64_t now = Carrier::at(0);
    uint32_t first = drain(k, now, &last);
    /* Nothing acknowledged: at most the window leaves, then the engine
     * waits for the pacer, the window or a time-out, never for nothing. */
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, tunlink_cc_cwnd(&k.e.cc) + MSS);
    EXPECT_EQ(last, "");
    /* The pacer, not the window, spaces the first flight: the next pass is
     * due within a pacing interval. */
    EXPECT_LT(first, tunlink_cc_cwnd(&k.e.cc));
    EXPECT_GT(k.out.pace_us, 0u);
    EXPECT_EQ(tunlink_engine_sleep_us(&k.out), k.out.pace_us);
    /* Passes at the pacer's times: the window bounds what is in flight, and
     * once it is full the engine waits for an acknowledgement or a time-out. */
    uint32_t flight = first;
    uint64_t newest_sent = now;
    for (int i = 0; i < 1000 && k.out.pace_us > 0; i++) {
        now += k.out.pace_us;
        uint32_t n = drain(k, now, &last);
        if (n > 0)
            newest_sent = now;
        flight += n;
    }
    EXPECT_EQ(k.out.pace_us, 0u);
    EXPECT_GT(flight, first);
    EXPECT_LE(flight, tunlink_cc_cwnd(&k.e.cc) + MSS);
    EXPECT_GT(k.out.wait_ms, 0);
    EXPECT_LE(k.out.wait_ms, (int32_t)TUNLINK_RTO_INIT_MS);
    first = flight;
    /* The peer acknowledges all of it 20 ms later: more goes, and the
     * round trip is measured from the newest block's simulated send time. */
    now += 20000;
    ASSERT_EQ(tunlink_engine_on_ack(&k.e, first, first, first, now), 0);
    uint32_t second = drain(k, now, &last);
    EXPECT_GT(second, 0u);
    EXPECT_EQ(k.e.rtt.latest_us, now - newest_sent);
    EXPECT_EQ(k.e.inflight, second);
}

TEST(Engine, LostDirectPathFallsBackAndProbesItsWayBack)
{
    Carrier k(1);
    tunlink_engine_on_read(&k.e, 200000);
    std::string text;
    uint64_t now = Carrier::at(0);
    uint64_t lost_at = 0;
    /* The peer never answers: passes whenever the engine asks. */
    for (int i = 0; i < 10000 && lost_at == 0; i++) {
        text = k.pass(now, 0);
        if (text.find("to_relay:lost") != std::string::npos)
            lost_at = now;
        else
            now += tunlink_engine_sleep_us(&k.out) > 0 ? tunlink_engine_sleep_us(&k.out) : 1000;
    }
    ASSERT_NE(lost_at, 0u);
    EXPECT_EQ(text, "to_relay:lost");
    /* Silence counts only past two seconds, and a dead path goes well
     * before the peer's idle limit. */
    EXPECT_GE(lost_at - Carrier::at(0), (uint64_t)TUNLINK_LOSS_SILENT_MIN_MS * 1000u);
    EXPECT_LT(lost_at - Carrier::at(0), 10000000u);
    EXPECT_EQ(k.out.wait_ms, 0);
    /* Everything unacknowledged goes again over the relay, in order, at once. */
    now += 1000;
    uint32_t covered = 0;
    for (int i = 0; i < 1000 && covered < 200000; i++) {
        text = k.pass(now, 0);
        ASSERT_EQ(k.out.n, 1) << text;
        ASSERT_EQ(k.out.act[0].kind, TUNLINK_ENGINE_SEND) << text;
        EXPECT_EQ(k.out.act[0].direct, 0);
        EXPECT_EQ(k.out.act[0].retrans, 0) << "sent afresh, not as a time-out";
        EXPECT_EQ(k.out.act[0].start, covered);
        covered = k.out.act[0].end;
    }
    EXPECT_EQ(covered, 200000u);
    EXPECT_TRUE(tunlink_engine_flushed(&k.e));
    /* The first probe after five seconds; unanswered, the next ten seconds
     * after its answer was due. */
    EXPECT_EQ(k.pass(now + 1000, 0), "");
    EXPECT_EQ(k.pass(lost_at + 5001000, 0), "probe");
    EXPECT_EQ(k.out.wait_ms, 50);
    EXPECT_EQ(k.pass(lost_at + 7002000, 0), "probe_end");
    EXPECT_EQ(k.pass(lost_at + 16002000, 0), "");
    EXPECT_EQ(k.pass(lost_at + 17003000, 0), "probe");
    /* Answered: back on the direct path, which starts afresh. */
    EXPECT_EQ(k.pass(lost_at + 17004000, 0, 1), "to_direct");
    EXPECT_EQ(k.out.wait_ms, 0);
    tunlink_engine_on_read(&k.e, 201000);
    EXPECT_EQ(k.pass(lost_at + 17005000, TUNLINK_ENGINE_TXDATA), "send:200000-201000:direct");
}

TEST(Engine, FollowsAPeerThatLeftTheDirectPath)
{
    Carrier k(1);
    tunlink_engine_on_read(&k.e, 3000);
    EXPECT_EQ(k.pass(Carrier::at(0), TUNLINK_ENGINE_TXDATA), "send:0-3000:direct");
    /* The receive path saw the peer's data only over the relay. */
    k.direct = 0;
    tunlink_engine_on_peer_left(&k.e);
    EXPECT_EQ(k.pass(Carrier::at(10), 0, 0, 1), "to_relay send:0-3000:relay");
    EXPECT_EQ(k.pass(Carrier::at(5011), 0), "probe");
}

}  // namespace
