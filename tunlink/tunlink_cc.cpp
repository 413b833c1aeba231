#include "tunlink/tunlink_cc.h"

#include <string.h>

/* 2/ln 2: doubles the rate every round trip while the bottleneck is unknown. */
#define CC_HIGH_GAIN_PCT  289u
#define CC_DRAIN_GAIN_PCT 35u
#define CC_CWND_GAIN_PCT  150u
/* Before the first sample the round trip is taken as this. */
#define CC_RTT_GUESS_US 10000u
/* Startup ends when three rounds in a row did not raise the rate by a quarter. */
#define CC_FULL_BW_PCT    125u
#define CC_FULL_BW_ROUNDS 3u
/* Loss in a startup round above this means the bottleneck queue is full. */
#define CC_STARTUP_LOSS_PCT 5u

static const uint32_t cc_cycle_gain_pct[8] = {125, 75, 100, 100, 100, 100, 100, 100};

void tunlink_cc_init(tunlink_cc_t* cc, uint32_t mss, uint32_t min_cwnd, uint64_t now_us)
{
    memset(cc, 0, sizeof(*cc));
    cc->mss = mss;
    cc->min_cwnd = min_cwnd > TUNLINK_CC_MIN_PKTS * mss ? min_cwnd : TUNLINK_CC_MIN_PKTS * mss;
    cc->mode = TUNLINK_CC_STARTUP;
    cc->pacing_gain_pct = CC_HIGH_GAIN_PCT;
    cc->cwnd_gain_pct = CC_HIGH_GAIN_PCT;
    cc->cwnd = TUNLINK_CC_INIT_PKTS * mss > cc->min_cwnd ? TUNLINK_CC_INIT_PKTS * mss
                                                         : cc->min_cwnd;
    cc->min_rtt_stamp_us = now_us;
    cc->next_send_us = now_us;
}

static uint64_t cc_bdp(const tunlink_cc_t* cc)
{
    return cc->btlbw * cc->min_rtt_us / 1000000u;
}

static uint32_t cc_target_cwnd(const tunlink_cc_t* cc, uint32_t gain_pct)
{
    uint64_t w = cc_bdp(cc) * gain_pct / 100u;
    if (cc->filled) {
        uint64_t extra = cc->extra_acked[0] > cc->extra_acked[1] ? cc->extra_acked[0]
                                                                 : cc->extra_acked[1];
        uint64_t cap = cc->btlbw * TUNLINK_CC_EXTRA_MAX_US / 1000000u;
        w += extra < cap ? extra : cap;
    }
    /* A queue that others keep standing lengthens every round trip: the
     * window must carry the rate over the round trip as it is, or it starves.
     * Not on top of the burst allowance: a late acknowledgement lengthens
     * the round trip too, and both would count the same wait. */
    uint64_t seen = cc->btlbw * cc->srtt_us / 1000000u;
    if (seen > w)
        w = seen;
    w += 3u * cc->mss;
    uint64_t floor = cc->min_cwnd;
    if (w < floor)
        w = floor;
    return w > UINT32_MAX / 2 ? UINT32_MAX / 2 : (uint32_t)w;
}

static void cc_update_bw(tunlink_cc_t* cc, const tunlink_cc_ack_t* a)
{
    cc->round_start = 0;
    if (a->prior_delivered >= cc->next_round_delivered) {
        /* Startup also ends on a round that lost more than the link's own
         * share: the queue overflowed, and more speed would only lose more. */
        uint64_t carried = a->delivered - cc->round_delivered;
        if (cc->mode == TUNLINK_CC_STARTUP && cc->round_lost >= 3u * cc->mss &&
            cc->round_lost * 100u > (carried + cc->round_lost) * CC_STARTUP_LOSS_PCT)
            cc->filled = 1;
        cc->round_lost = 0;
        cc->round_delivered = a->delivered;
        cc->next_round_delivered = a->delivered;
        cc->round++;
        cc->round_start = 1;
        cc->bw_round[cc->round % TUNLINK_CC_BW_ROUNDS] = 0;
    }
    /* A sample shorter than a round trip comes from compressed acknowledgements
     * and overstates the rate. */
    if (a->rate_interval_us == 0 || a->rate_interval_us < cc->min_rtt_us)
        return;
    uint64_t bw = a->rate_delivered * 1000000u / a->rate_interval_us;
    uint64_t* slot = &cc->bw_round[cc->round % TUNLINK_CC_BW_ROUNDS];
    if (bw > *slot)
        *slot = bw;
    uint64_t best = 0;
    for (int i = 0; i < TUNLINK_CC_BW_ROUNDS; i++) {
        if (cc->bw_round[i] > best)
            best = cc->bw_round[i];
    }
    cc->btlbw = best;
}

/* How much more than the rate explains the acknowledgements of the current
 * burst carried (the published BBR estimate of acknowledgement aggregation). */
static void cc_update_aggregation(tunlink_cc_t* cc, const tunlink_cc_ack_t* a, uint64_t now_us)
{
    if (cc->round_start && cc->round - cc->extra_round >= TUNLINK_CC_EXTRA_ROUNDS) {
        cc->extra_round = cc->round;
        cc->extra_slot ^= 1;
        cc->extra_acked[cc->extra_slot] = 0;
    }
    /* Around a loss, a filled hole acknowledges a whole stretch at once:
     * that is recovery, not a burst the path will repeat. */
    if (a->acked_bytes == 0 || cc->btlbw == 0 ||
        (cc->loss_round != 0 && cc->round <= cc->loss_round)) {
        cc->agg_acked = 0;
        cc->agg_stamp_us = now_us;
        return;
    }
    uint64_t expected = cc->btlbw * (now_us - cc->agg_stamp_us) / 1000000u;
    /* A burst that the rate has caught up with is over: a new one starts. */
    if (cc->agg_acked <= expected || cc->agg_acked + a->acked_bytes >= (uint64_t)UINT32_MAX / 2) {
        cc->agg_acked = 0;
        cc->agg_stamp_us = now_us;
        expected = 0;
    }
    cc->agg_acked += a->acked_bytes;
    uint64_t extra = cc->agg_acked - expected;
    if (extra > cc->cwnd)
        extra = cc->cwnd;
    if (extra > cc->extra_acked[cc->extra_slot])
        cc->extra_acked[cc->extra_slot] = (uint32_t)extra;
}

static void cc_check_full(tunlink_cc_t* cc)
{
    if (cc->filled || !cc->round_start)
        return;
    if (cc->btlbw * 100u >= cc->full_bw * CC_FULL_BW_PCT) {
        cc->full_bw = cc->btlbw;
        cc->full_bw_rounds = 0;
        return;
    }
    if (++cc->full_bw_rounds >= CC_FULL_BW_ROUNDS)
        cc->filled = 1;
}

static void cc_enter_probe_bw(tunlink_cc_t* cc, uint64_t now_us)
{
    cc->mode = TUNLINK_CC_PROBE_BW;
    cc->cwnd_gain_pct = CC_CWND_GAIN_PCT;
    /* Start cruising; the probe for more comes at the end of the cycle. */
    cc->cycle = 2;
    cc->cycle_stamp_us = now_us;
    cc->pacing_gain_pct = cc_cycle_gain_pct[cc->cycle];
}

static void cc_advance_cycle(tunlink_cc_t* cc, const tunlink_cc_ack_t* a, uint64_t now_us)
{
    int elapsed = now_us - cc->cycle_stamp_us > cc->min_rtt_us;
    uint64_t bdp = cc_bdp(cc);
    int next = 0;
    if (cc->pacing_gain_pct > 100)
        next = elapsed && a->inflight >= bdp * cc->pacing_gain_pct / 100u;
    else if (cc->pacing_gain_pct < 100)
        next = elapsed || a->inflight <= bdp;
    else
        next = elapsed;
    if (!next)
        return;
    cc->cycle = (cc->cycle + 1) % 8;
    cc->cycle_stamp_us = now_us;
    cc->pacing_gain_pct = cc_cycle_gain_pct[cc->cycle];
}

void tunlink_cc_on_ack(tunlink_cc_t* cc, const tunlink_cc_ack_t* a, uint64_t now_us)
{
    if (a->rtt_us > 0) {
        uint32_t rtt = a->rtt_us > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)a->rtt_us;
        cc->srtt_us = cc->srtt_us == 0 ? rtt : (uint32_t)(((uint64_t)cc->srtt_us * 7 + rtt) / 8);
        if (cc->min_rtt_us == 0 || rtt <= cc->min_rtt_us) {
            cc->min_rtt_us = rtt;
            cc->min_rtt_stamp_us = now_us;
        }
        if (cc->mode == TUNLINK_CC_PROBE_RTT && (cc->probe_min_us == 0 || rtt < cc->probe_min_us))
            cc->probe_min_us = rtt;
    }
    if (cc->mode != TUNLINK_CC_PROBE_RTT && cc->min_rtt_us != 0 &&
        now_us - cc->min_rtt_stamp_us > TUNLINK_CC_MIN_RTT_WIN_US) {
        /* The floor was not seen for a while: drain the queue once to see it again. */
        cc->mode = TUNLINK_CC_PROBE_RTT;
        cc->pacing_gain_pct = 100;
        cc->probe_rtt_done_us = now_us + TUNLINK_CC_PROBE_RTT_US;
        cc->probe_min_us = 0;
        if (cc->prior_cwnd < cc->cwnd)
            cc->prior_cwnd = cc->cwnd;
    }
    cc_update_bw(cc, a);
    cc_update_aggregation(cc, a, now_us);
    cc_check_full(cc);
    switch (cc->mode) {
    case TUNLINK_CC_STARTUP:
        if (cc->filled) {
            cc->mode = TUNLINK_CC_DRAIN;
            cc->pacing_gain_pct = CC_DRAIN_GAIN_PCT;
            cc->cwnd_gain_pct = CC_HIGH_GAIN_PCT;
        }
        break;
    case TUNLINK_CC_DRAIN:
        if (a->inflight <= cc_bdp(cc))
            cc_enter_probe_bw(cc, now_us);
        break;
    case TUNLINK_CC_PROBE_BW:
        cc_advance_cycle(cc, a, now_us);
        break;
    case TUNLINK_CC_PROBE_RTT:
        if (now_us >= cc->probe_rtt_done_us) {
            if (cc->probe_min_us != 0)
                cc->min_rtt_us = cc->probe_min_us;
            cc->min_rtt_stamp_us = now_us;
            if (cc->filled) {
                cc_enter_probe_bw(cc, now_us);
            } else {
                cc->mode = TUNLINK_CC_STARTUP;
                cc->pacing_gain_pct = CC_HIGH_GAIN_PCT;
                cc->cwnd_gain_pct = CC_HIGH_GAIN_PCT;
            }
        }
        break;
    }
    if (a->acked_bytes > 0 && cc->prior_cwnd > 0 && cc->mode != TUNLINK_CC_PROBE_RTT) {
        if (cc->cwnd < cc->prior_cwnd)
            cc->cwnd = cc->prior_cwnd;
        cc->prior_cwnd = 0;
    }
    if (cc->mode == TUNLINK_CC_PROBE_RTT) {
        cc->cwnd = cc->min_cwnd;
        return;
    }
    uint64_t grown = (uint64_t)cc->cwnd + a->acked_bytes;
    if (cc->btlbw > 0 && cc->min_rtt_us > 0) {
        uint32_t target = cc_target_cwnd(cc, cc->cwnd_gain_pct);
        /* Grow towards the target: in startup its high gain doubles the
         * window each round, beyond it nothing but loss is gained. */
        if (grown > target)
            grown = target;
    }
    if (grown < cc->min_cwnd)
        grown = cc->min_cwnd;
    cc->cwnd = grown > UINT32_MAX / 2 ? UINT32_MAX / 2 : (uint32_t)grown;
}

void tunlink_cc_on_loss(tunlink_cc_t* cc, uint32_t bytes)
{
    cc->round_lost += bytes;
    /* The queue overflowed: the burst allowance is the first thing to go. */
    cc->loss_round = cc->round + 1;
    cc->extra_acked[0] = 0;
    cc->extra_acked[1] = 0;
}

void tunlink_cc_on_timeout(tunlink_cc_t* cc)
{
    if (cc->prior_cwnd < cc->cwnd)
        cc->prior_cwnd = cc->cwnd;
    cc->cwnd = cc->min_cwnd;
}

uint32_t tunlink_cc_cwnd(const tunlink_cc_t* cc)
{
    return cc->cwnd;
}

uint64_t tunlink_cc_pacing_rate(const tunlink_cc_t* cc)
{
    uint64_t rate;
    if (cc->btlbw > 0) {
        rate = cc->btlbw;
    } else {
        uint32_t rtt = cc->min_rtt_us ? cc->min_rtt_us : CC_RTT_GUESS_US;
        rate = (uint64_t)cc->cwnd * 1000000u / rtt;
    }
    rate = rate * cc->pacing_gain_pct / 100u;
    return rate < cc->mss ? cc->mss : rate;
}

uint32_t tunlink_cc_pace_wait_us(const tunlink_cc_t* cc, uint64_t now_us)
{
    if (now_us >= cc->next_send_us)
        return 0;
    uint64_t w = cc->next_send_us - now_us;
    return w > UINT32_MAX ? UINT32_MAX : (uint32_t)w;
}

void tunlink_cc_on_send(tunlink_cc_t* cc, uint32_t bytes, uint64_t now_us)
{
    uint64_t rate = tunlink_cc_pacing_rate(cc);
    /* A sender that woke late may catch up what one of its millisecond
     * sleeps costs, never more. */
    uint64_t credit_us = (uint64_t)4 * cc->mss * 1000000u / rate;
    if (credit_us < TUNLINK_CC_PACE_CREDIT_US)
        credit_us = TUNLINK_CC_PACE_CREDIT_US;
    uint64_t base = cc->next_send_us;
    if (base + credit_us < now_us)
        base = now_us - credit_us;
    cc->next_send_us = base + (uint64_t)bytes * 1000000u / rate;
}

uint32_t tunlink_cc_send_quantum(const tunlink_cc_t* cc)
{
    uint64_t q = tunlink_cc_pacing_rate(cc) * TUNLINK_CC_QUANTUM_US / 1000000u;
    if (q > TUNLINK_CC_QUANTUM_MAX)
        q = TUNLINK_CC_QUANTUM_MAX;
    q -= q % cc->mss;
    return q < 2u * cc->mss ? 2u * cc->mss : (uint32_t)q;
}
