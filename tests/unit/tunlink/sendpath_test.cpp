/*
 * Tests how a tunnel link sends, first in pieces and then as a whole. The early tests drive the
 * round-trip estimator, acknowledgement policy, loss monitor and path-back timer with fixed inputs
 * and a made-up clock. simulate() then closes the loop: blocks picked from the transmit table pass
 * an emulated bottleneck into a receive table, and the acknowledgements that return steer the
 * estimator, the controller and the next sends. The remaining controller tests feed it hand-built
 * acknowledgements or set its fields directly. Time is passed in as a number and the random seed
 * is fixed, so no result depends on waiting.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <deque>
#include <vector>

#include "common/seq/lbt.h"
#include "tunlink/tunlink_cc.h"
#include "tunlink/tunlink_rtt.h"
#include "tunlink/tunlink_sendpol.h"

namespace {

TEST(Rtt, TimeoutFollowsTheSamples)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> samples_ms;
        // Inclusive bounds on the time-out. Equal bounds demand an exact value; the far link
        // allows 2 ms for variance that has not fully decayed.
        uint32_t lo_ms, hi_ms;
    } cases[] = {
        {"no sample yet", {}, 500, 500},
        {"first sample: srtt + 4 * srtt/2", {100}, 300, 300},
        {"steady lan stays at the floor", std::vector<uint32_t>(50, 2), 200, 200},
        {"steady far link: srtt plus the ack delay", std::vector<uint32_t>(60, 200), 210, 212},
        {"a slower path raises it", {50, 50, 50, 50, 400, 400, 400}, 400, 1200},
        {"capped at a minute", {100000}, 60000, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunlink_rtt_t r;
        tunlink_rtt_init(&r);
        for (uint32_t s : c.samples_ms)
            tunlink_rtt_sample(&r, s * 1000);
        uint32_t rto = tunlink_rtt_rto_ms(&r);
        EXPECT_GE(rto, c.lo_ms);
        EXPECT_LE(rto, c.hi_ms);
        /* The tail probe waits two round trips and the peer's delay, within the time-out. */
        uint32_t pto = tunlink_rtt_pto_ms(&r);
        EXPECT_LE(pto, rto);
        // 2 * srtt + 10 ms. One sample of 100 ms gives 210, below the time-out of 300, so the
        // lower bound applies; at a steady 200 ms it gives 410, above the time-out, and the cap
        // checked before is what counts.
        uint32_t want = 2 * r.srtt_us / 1000 + 10;
        if (!c.samples_ms.empty() && want < rto) {
            EXPECT_GE(pto, want);
        }
    }
}

// When an acknowledgement is due the wait must come back untouched; otherwise it may only shrink,
// to what is left of the delay. With 3 ms gone the rest is 7, which replaces 1000 but not 2.
TEST(AckPolicy, DelayUnlessEnoughArrived)
{
    struct Case {
        const char* name;
        tunlink_ack_state_t s;
        int32_t wait_in;
        int due;
        int32_t wait_out;
    } cases[] = {
        {"nothing to acknowledge", {0, 50, 0, 0, 0}, 1000, 0, 1000},
        {"fresh arrival waits out the delay", {1, 3, 1400, 0, 0}, 1000, 0, 7},
        {"a shorter timer is kept", {1, 3, 1400, 0, 0}, 2, 0, 2},
        {"delay over", {1, 11, 1400, 0, 0}, 1000, 1, 1000},
        /* not a wait of zero, which would spin until the clock ticks */
        {"delay just over", {1, TUNLINK_ACK_DELAY_MS, 1400, 0, 0}, 1000, 1, 1000},
        {"enough received in order", {1, 0, TUNLINK_ACK_EVERY_BYTES, 0, 0}, 1000, 1, 1000},
        {"much delivered locally", {1, 0, 0, TUNLINK_ACK_DELIVERED_BYTES, 0}, 1000, 1, 1000},
        {"a new hole is reported at once", {1, 0, 0, 0, 1}, 1000, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t wait = c.wait_in;
        EXPECT_EQ(tunlink_ack_due(&c.s, &wait), c.due);
        EXPECT_EQ(wait, c.wait_out);
    }
}

/* Per round: bytes acknowledged and lost; a negative acked means a silent
 * round-trip time-out with data outstanding. Rounds last round_ms. */
TEST(LossMonitor, GivesUpOnlyOnPersistentLoss)
{
    using Rounds = std::vector<std::pair<int, uint32_t>>;
    // The rows pair a loss pattern with a duration, since both must be bad. Seven silent rounds of
    // 300 ms make 2100 ms and give up, six make 1800 and do not; half lost over 600 rounds of 2 ms
    // lasts 1200 ms, over seven only 14 ms.
    struct Case {
        const char* name;
        Rounds rounds;
        uint32_t round_ms;
        int gives_up;
    } cases[] = {
        {"2% random loss for ever", Rounds(100, {98000, 2000}), 100, 0},
        {"dead path: silent time-outs past two seconds", Rounds(7, {-1, 0}), 300, 1},
        {"six silent time-outs within two seconds: one block lost three times", Rounds(6, {-1, 0}),
         300, 0},
        {"five silent time-outs then an ack",
         {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {1000, 0}},
         300,
         0},
        {"half lost for six rounds over more than a second", Rounds(7, {50000, 50000}), 200, 1},
        {"half lost for many rounds of a short path", Rounds(600, {50000, 50000}), 2, 1},
        {"half lost for six rounds of a short path: one burst", Rounds(7, {50000, 50000}), 2, 0},
        {"six tiny rounds with a loss each are too few to judge", Rounds(6, {1330, 1330}), 200, 0},
        {"bad rounds broken by a good one",
         {{50000, 50000},
          {50000, 50000},
          {50000, 50000},
          {99000, 1000},
          {50000, 50000},
          {50000, 50000},
          {50000, 50000}},
         200,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Equal to round_ms in the silent rows, so each silent step lasts one full time-out.
        const uint32_t rto = 300;
        uint64_t now = 1000;
        tunlink_lossmon_t m;
        tunlink_lossmon_init(&m, now);
        int verdict = 0;
        for (const auto& r : c.rounds) {
            if (r.first < 0) {
                now += c.round_ms;
                // No acknowledgement is reported on this branch, so the monitor has just the clock
                // and the 100000 bytes outstanding to judge by.
                verdict = tunlink_lossmon_check(&m, 100000, rto, now);
                continue;
            }
            tunlink_lossmon_on_lost(&m, r.second);
            tunlink_lossmon_on_ack(&m, (uint32_t)r.first, 0, now);
            now += c.round_ms;
            // The flag 1 starts a new round and so closes the one whose losses and bytes were
            // reported above; it carries no bytes of its own, so the ratio stays as the row gives
            // it.
            tunlink_lossmon_on_ack(&m, 0, 1, now);
            verdict = tunlink_lossmon_check(&m, 100000, rto, now);
        }
        // Holds the verdict of the last check alone, so a row describes the state after its final
        // round.
        EXPECT_EQ(verdict, c.gives_up);
    }
}

TEST(PathBack, ProbesWithBackoffAndMovesBackOnAnswer)
{
    tunlink_pathback_t p;
    tunlink_pathback_init(&p);
    EXPECT_EQ(tunlink_pathback_step(&p, 0, 0), TUNLINK_PATHBACK_IDLE);
    // Before arming there is no timer to wait for, which is reported as -1.
    EXPECT_EQ(tunlink_pathback_wait_ms(&p, 0), -1);
    uint64_t now = 10000;
    tunlink_pathback_arm(&p, now);
    /* Unanswered probes: 5 s, then doubling to a minute. */
    const uint64_t gaps[] = {5000, 10000, 20000, 40000, 60000, 60000};
    for (uint64_t gap : gaps) {
        SCOPED_TRACE(gap);
        EXPECT_EQ(tunlink_pathback_wait_ms(&p, now), (int32_t)gap);
        EXPECT_EQ(tunlink_pathback_step(&p, 0, now + gap - 1), TUNLINK_PATHBACK_IDLE);
        now += gap;
        EXPECT_EQ(tunlink_pathback_step(&p, 0, now), TUNLINK_PATHBACK_PROBE);
        EXPECT_EQ(tunlink_pathback_step(&p, 0, now + TUNLINK_PATHBACK_WAIT_MS - 1),
                  TUNLINK_PATHBACK_IDLE);
        // The next gap runs from the end of the wait for an answer, not from the moment the probe
        // went out, so the clock moves on by both.
        now += TUNLINK_PATHBACK_WAIT_MS;
        EXPECT_EQ(tunlink_pathback_step(&p, 0, now), TUNLINK_PATHBACK_IDLE);
    }
    now += 60000;
    EXPECT_EQ(tunlink_pathback_step(&p, 0, now), TUNLINK_PATHBACK_PROBE);
    EXPECT_EQ(tunlink_pathback_step(&p, 1, now + 30), TUNLINK_PATHBACK_BACK);
    // Moving back disarms the timer: even with an answer present and a full minute gone, nothing
    // more happens until it is armed again.
    EXPECT_EQ(tunlink_pathback_step(&p, 1, now + 60000), TUNLINK_PATHBACK_IDLE);
    /* A new fall-back starts again at 5 s. */
    tunlink_pathback_arm(&p, now);
    EXPECT_EQ(tunlink_pathback_wait_ms(&p, now), 5000);
}

/*
 * The transmit table, the estimator and the controller together against an
 * emulated bottleneck: a drop-tail queue drained at the link rate, one-way
 * delay both ways, random loss both ways, and a receiver that acknowledges
 * every datagram with its cumulative and selective state. Simulated time.
 */
struct Link {
    const char* name;
    double rate_mbit;
    uint32_t rtt_ms;
    double loss;
    // Counted in packets of 1500 bytes: 100 Mbit/s over 30 ms is 375000 bytes, hence 250.
    uint32_t queue_pkts;
    double seconds;
    double min_share; /* of the link rate */
};

struct Datagram {
    uint64_t at_us;
    uint32_t s, e;
};

struct Ack {
    uint64_t at_us;
    uint32_t lseq, cs, ce;
};

// A xorshift generator with a fixed seed, so each run sees the same losses. The state must not be
// zero, or it would stay zero. Results lie in [0, 1), so a loss rate of 0 drops nothing.
struct Rng {
    uint64_t x = 88172645463325252ull;
    double next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return (double)(x % 1000000) / 1e6;
    }
};

struct SimResult {
    double share; /* goodput over the link rate */
    uint32_t queue_drops;
    int gave_up; /* the loss watch would have left the path */
    uint64_t resent;
    uint64_t sent;
};

SimResult simulate(const Link& link)
{
    const uint32_t mss = 1330;
    // Limits the data held by the sender, both unsent and unacknowledged. At 1 MiB it exceeds the
    // path plus a full queue of the longest link, about 943000 bytes, so the ring does not hold
    // back the rate.
    const uint32_t ring = 1u << 20;
    // Half the round trip in microseconds.
    const uint64_t owd = link.rtt_ms * 500u;
    // One Mbit/s is one bit per microsecond, so 100 Mbit/s gives 0.08 us a byte and about 106 us
    // for a full block.
    const double us_per_byte = 8.0 / link.rate_mbit;
    Rng rng;
    lbt_t* tx = lbt_init(10, 100);
    lbt_t* rx = lbt_init(0, 0);
    tunlink_rtt_t rtt;
    tunlink_rtt_init(&rtt);
    uint64_t now = 1000000;
    tunlink_cc_t cc;
    tunlink_cc_init(&cc, mss, TUNLINK_CC_MIN_WINDOW_BYTES, now);
    std::deque<Datagram> data;
    std::deque<Ack> acks;
    std::deque<uint64_t> queue; /* departure times of datagrams at the bottleneck */
    double last_dep = 0;
    uint32_t inflight = 0;
    SimResult res = {0, 0, 0, 0, 0};
    tunlink_lossmon_t mon;
    tunlink_lossmon_init(&mon, now / 1000);
    const uint64_t start = now;
    const uint64_t end = now + (uint64_t)(link.seconds * 1e6);
    // Several datagrams can fall due within one 50 us step on a fast link, which is why the steps
    // below are loops.
    for (; now < end; now += 50) {
        // Departures never go backwards and the delay is constant, so the deque is in order of
        // arrival and looking at the front is enough.
        while (!data.empty() && data.front().at_us <= now) {
            Datagram d = data.front();
            data.pop_front();
            lbt_rxbuf_gotblk(rx, d.s, d.e);
            Ack a = {now + owd, lbt_seq_start(rx), 0, 0};
            lbt_rxbuf_getcseq(rx, &a.cs, &a.ce);
            // The receive table has already taken the block, so losing this acknowledgement loses
            // no data; a later cumulative one covers it.
            if (rng.next() >= link.loss)
                acks.push_back(a);
        }
        while (!acks.empty() && acks.front().at_us <= now) {
            Ack a = acks.front();
            acks.pop_front();
            lbt_txbuf_gotack_at(tx, a.lseq, a.cs, a.ce, now);
        }
        lbt_ackinfo_t ai;
        // Takes the combined result of the acknowledgements applied in this step, so the estimator
        // and controller are updated at most once per step.
        if (lbt_txbuf_takeack(tx, &ai)) {
            if (ai.rtt_us > 0)
                tunlink_rtt_sample(&rtt, (uint32_t)ai.rtt_us);
            // A running estimate until the next scan replaces it; clamped because an unsigned
            // value below zero would wrap to a huge one.
            inflight = inflight > ai.acked_bytes ? inflight - ai.acked_bytes : 0;
            tunlink_cc_ack_t ca = {
                ai.acked_bytes,    ai.rtt_us,           ai.delivered, ai.prior_delivered,
                ai.rate_delivered, ai.rate_interval_us, inflight};
            tunlink_cc_on_ack(&cc, &ca, now);
            // Comes after the controller's update so that round_start reflects this
            // acknowledgement.
            tunlink_lossmon_on_ack(&mon, ai.acked_bytes, cc.round_start, now / 1000);
        }
        // The verdict is recorded but the run goes on, so the share is still measured over the
        // full time.
        if (tunlink_lossmon_check(&mon, inflight, tunlink_rtt_rto_ms(&rtt), now / 1000))
            res.gave_up = 1;
        /* The application always has data, up to the ring. */
        while ((uint32_t)seq_offset(lbt_seq_start(tx), lbt_seq_end(tx)) + mss <= ring)
            lbt_txbuf_putblk(tx, lbt_seq_end(tx) + mss);
        // Drops what has left the bottleneck, so the queue's size is its present occupancy when
        // new datagrams are tested against the limit.
        while (!queue.empty() && queue.front() <= now)
            queue.pop_front();
        while (tunlink_cc_pace_wait_us(&cc, now) == 0) {
            uint32_t s = 0, e = 0, fl = 0;
            int32_t wait = 0;
            // The scan picks the next block s..e and says why, or that nothing may go now. The
            // in-flight count it returns is taken to exclude that block, whose length is added
            // below.
            int r = lbt_scan_cc(tx, now, tunlink_rtt_rto_ms(&rtt), tunlink_rtt_pto_ms(&rtt),
                                cc.min_rtt_us, tunlink_cc_cwnd(&cc), tunlink_cc_send_quantum(&cc),
                                &s, &e, &wait, &fl);
            inflight = fl;
            if (r != LBT_SCAN_FIRST && r != LBT_SCAN_LOST && r != LBT_SCAN_TIMEOUT &&
                r != LBT_SCAN_PROBE)
                break;
            if (r == LBT_SCAN_TIMEOUT)
                tunlink_cc_on_timeout(&cc);
            if (r == LBT_SCAN_LOST) {
                tunlink_cc_on_loss(&cc, seq_offset(s, e));
                tunlink_lossmon_on_lost(&mon, seq_offset(s, e));
            }
            if (r != LBT_SCAN_FIRST)
                res.resent++;
            res.sent++;
            uint32_t len = (uint32_t)seq_offset(s, e);
            inflight += len;
            // Charged before the fate of the datagram is drawn, as a real sender cannot know it
            // was lost.
            tunlink_cc_on_send(&cc, len, now);
            // Random loss strikes ahead of the bottleneck, so a datagram lost here uses no link
            // time.
            if (rng.next() < link.loss)
                continue;
            if (queue.size() >= link.queue_pkts) {
                res.queue_drops++;
                continue;
            }
            // Sending starts when the link is free or now, whichever is later. Two full blocks
            // offered to an idle 100 Mbit/s link at 1000000 us leave at about 1000106 and 1000213.
            double dep = (last_dep > (double)now ? last_dep : (double)now) + len * us_per_byte;
            last_dep = dep;
            queue.push_back((uint64_t)dep);
            data.push_back({(uint64_t)dep + owd, s, e});
        }
    }
    // The receiver's in-order edge, counted from zero, so resent copies and data beyond a hole do
    // not count. The fastest link could carry 375 MB in its 3 s, well short of 32-bit wrap.
    double bytes = (double)(uint32_t)lbt_seq_start(rx);
    res.share = bytes / ((double)(end - start) / us_per_byte);
    lbt_free(tx);
    lbt_free(rx);
    return res;
}

TEST(Controller, FillsTheLinkWithoutFloodingIt)
{
    const Link links[] = {
        /* name, Mbit/s, rtt, loss, queue (one bandwidth-delay product), s, share */
        {"lan", 1000, 2, 0, 167, 3, 0.80},
        {"broadband", 100, 30, 0.005, 250, 8, 0.80},
        {"lossy", 50, 50, 0.02, 208, 10, 0.70},
        {"far", 20, 200, 0.01, 333, 30, 0.70},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        SimResult r = simulate(l);
        EXPECT_GE(r.share, l.min_share);
        EXPECT_EQ(r.gave_up, 0) << "random loss and the start-up probe are no reason to leave";
        // Goodput above the link rate would mean the emulation itself is wrong.
        EXPECT_LE(r.share, 1.0);
        /* Pacing and the window keep the queue from overflowing but for the
         * start-up probe. */
        EXPECT_LT(r.queue_drops, r.sent / 100 + 50) << r.queue_drops << " of " << r.sent;
        printf("%s: %.2f of the link, %u queue drops, %llu of %llu resent\n", l.name, r.share,
               r.queue_drops, (unsigned long long)r.resent, (unsigned long long)r.sent);
    }
}

/* A path at 10 MB/s and 10 ms whose acknowledgements come every ack_ms,
 * each for what arrived since the last; gives the controller after 2 s. */
tunlink_cc_t run_acks(uint32_t ack_ms)
{
    const uint64_t rate = 10000000, rtt_us = 10000;
    uint64_t now = 1000000;
    tunlink_cc_t cc;
    tunlink_cc_init(&cc, 1330, 0, now);
    uint64_t delivered = 0;
    for (int i = 0; i < 2000; i++) {
        now += 1000;
        if ((i + 1) % ack_ms != 0)
            continue;
        uint32_t acked = (uint32_t)(rate * ack_ms / 1000);
        delivered += acked;
        // What had been delivered one round trip earlier, 100000 bytes less, held at zero during
        // the first round trip.
        uint64_t sent_then = delivered > rate * rtt_us / 1000000
                                 ? delivered - rate * rtt_us / 1000000
                                 : 0;
        // The rate sample is 100000 bytes over 10 ms whatever ack_ms is, so runs differ in the
        // grouping of acknowledgements and not in bandwidth.
        tunlink_cc_ack_t a = {acked,
                              (int64_t)rtt_us,
                              delivered,
                              sent_then,
                              rate * rtt_us / 1000000,
                              rtt_us,
                              (uint32_t)(rate * rtt_us / 1000000)};
        tunlink_cc_on_ack(&cc, &a, now);
    }
    return cc;
}

TEST(Controller, WindowCarriesAcknowledgementBursts)
{
    tunlink_cc_t steady = run_acks(1);
    tunlink_cc_t bursty = run_acks(8);
    ASSERT_EQ(steady.mode, TUNLINK_CC_PROBE_BW);
    ASSERT_EQ(bursty.mode, TUNLINK_CC_PROBE_BW);
    EXPECT_EQ(steady.btlbw, bursty.btlbw);
    /* Eight milliseconds of the rate arrive at once, one of them expected. */
    int64_t more = (int64_t)tunlink_cc_cwnd(&bursty) - (int64_t)tunlink_cc_cwnd(&steady);
    EXPECT_GE(more, 60000);
    EXPECT_LE(more, 80000);
    /* A loss takes the allowance back with the next acknowledgement. */
    tunlink_cc_on_loss(&bursty, 1330);
    // Carries no round-trip or rate sample, so the drop in the window comes from the loss. The
    // time given next equals the end of run_acks, so the clock does not step back.
    tunlink_cc_ack_t a = {1330, -1, 0, 0, 0, 0, 100000};
    tunlink_cc_on_ack(&bursty, &a, 3000000);
    EXPECT_LE(tunlink_cc_cwnd(&bursty), tunlink_cc_cwnd(&steady));
}

TEST(Controller, SendsAboutAMillisecondAtOnce)
{
    struct {
        uint64_t rate; /* bytes/s */
        uint32_t quantum;
    } cases[] = {
        {100000, 2 * 1330}, /* slow: still two datagrams */
        {1000000, 2 * 1330},
        {10000000, 7 * 1330},   /* 10 000 bytes in a ms, whole datagrams */
        {300000000, 49 * 1330}, /* fast: at most 64 KiB */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        tunlink_cc_t cc;
        tunlink_cc_init(&cc, 1330, 0, 1000000);
        // Rate and gain are set by hand so the quantum follows from the row alone: 10000 / 1330
        // rounds down to 7 datagrams, and 65536 / 1330 to 49.
        cc.btlbw = c.rate;
        cc.pacing_gain_pct = 100;
        EXPECT_EQ(tunlink_cc_send_quantum(&cc), c.quantum);
    }
}

}  // namespace
