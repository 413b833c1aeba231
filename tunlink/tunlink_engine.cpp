#include "tunlink/tunlink_engine.h"

#include <string.h>

/* Relay table: no retransmission (the relay is reliable), a long time-out.
 * Direct table: retransmitted under the controller. */
#define ENGINE_RELAY_RETRY  0
#define ENGINE_RELAY_RTO_MS 10000u
#define ENGINE_DIRECT_RETRY 10
#define ENGINE_DIRECT_RTO   100u

int tunlink_engine_init(tunlink_engine_t* e, uint64_t now_us, uint32_t seed)
{
    memset(e, 0, sizeof(*e));
    e->rx = lbt_init(0, 0);
    e->tx = lbt_init(ENGINE_RELAY_RETRY, ENGINE_RELAY_RTO_MS);
    if (e->rx == NULL || e->tx == NULL) {
        tunlink_engine_free(e);
        return -1;
    }
    e->jitter = seed != 0 ? seed : 1u;
    e->last_send_us = now_us;
    tunlink_rtt_init(&e->rtt);
    tunlink_pathback_init(&e->pathback);
    return 0;
}

void tunlink_engine_free(tunlink_engine_t* e)
{
    if (e->rx != NULL)
        lbt_free(e->rx);
    if (e->tx != NULL)
        lbt_free(e->tx);
    e->rx = e->tx = NULL;
}

void tunlink_engine_on_read(tunlink_engine_t* e, uint32_t end)
{
    lbt_txbuf_putblk(e->tx, end);
}

int tunlink_engine_on_ack(tunlink_engine_t* e, uint32_t in_order, uint32_t cseq_start,
                          uint32_t cseq_end, uint64_t now_us)
{
    return lbt_txbuf_gotack_at(e->tx, in_order, cseq_start, cseq_end, now_us);
}

void tunlink_engine_on_relay_sent(tunlink_engine_t* e, uint32_t start, uint32_t end,
                                  uint64_t now_us)
{
    /* The in-order point given is the table's own: only the range counts. */
    lbt_txbuf_gotack_at(e->tx, lbt_seq_start(e->tx), start, end, now_us);
}

void tunlink_engine_ack_fields(tunlink_engine_t* e, uint32_t delivered, uint32_t* last_seq,
                               uint32_t* in_order, uint32_t* cs, uint32_t* ce)
{
    *last_seq = delivered;
    *in_order = lbt_seq_start(e->rx);
    lbt_rxbuf_getcseq(e->rx, cs, ce);
}

void tunlink_engine_on_ack_sent(tunlink_engine_t* e, int direct, int lone, uint32_t last_seq,
                                uint32_t in_order, uint32_t ce, uint64_t now_us)
{
    e->ack_unconfirmed = direct;
    e->ack_reported = last_seq;
    e->ack_reported_rx = in_order;
    e->ack_reported_ce = ce;
    if (direct || lone)
        e->ack_us = now_us;
}

int tunlink_engine_ack_direct(const tunlink_engine_in_t* in, uint64_t now_us)
{
    return in->direct && now_us / 1000u - in->direct_heard_ms < TUNLINK_ENGINE_DIRECT_SILENT_MS;
}

uint64_t tunlink_engine_sleep_us(const tunlink_engine_out_t* out)
{
    /* A pacing wait rounded up to whole milliseconds would cost most of the
     * rate on a fast path. */
    bool paced = out->pace_us > 0 && (int64_t)out->pace_us < (int64_t)out->wait_ms * 1000;
    return paced ? out->pace_us : (uint64_t)out->wait_ms * 1000u;
}

static void engine_act(tunlink_engine_out_t* out, int kind, int direct)
{
    tunlink_engine_action_t* a = &out->act[out->n++];
    memset(a, 0, sizeof(*a));
    a->kind = kind;
    a->direct = direct;
}

static bool scan_sends(int r)
{
    return r == LBT_SCAN_FIRST || r == LBT_SCAN_RETRY || r == LBT_SCAN_LOST ||
           r == LBT_SCAN_TIMEOUT || r == LBT_SCAN_PROBE;
}

/* The relay's time-outs vary a little so that sessions do not retry in step. */
static uint32_t engine_jitter(tunlink_engine_t* e)
{
    uint32_t x = e->jitter;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    e->jitter = x;
    return x % 40u;
}

static void engine_cc_start(tunlink_engine_t* e, uint32_t mss, uint64_t now_us)
{
    tunlink_cc_init(&e->cc, mss > 0 ? mss : 1u, TUNLINK_CC_MIN_WINDOW_BYTES, now_us);
    tunlink_lossmon_init(&e->lossmon, now_us / 1000u);
    lbt_ackinfo_t stale;
    lbt_txbuf_takeack(e->tx, &stale);
    e->inflight = 0;
    e->cc_active = 1;
}

/* Feeds what the acknowledgements since the last pass brought to the
 * estimator, the controller and the loss watch. */
static void engine_take_acks(tunlink_engine_t* e, uint64_t now_us)
{
    lbt_ackinfo_t ai;
    if (!lbt_txbuf_takeack(e->tx, &ai))
        return;
    if (ai.rtt_us > 0)
        tunlink_rtt_sample(&e->rtt, (uint32_t)ai.rtt_us);
    e->inflight = e->inflight > ai.acked_bytes ? e->inflight - ai.acked_bytes : 0;
    tunlink_cc_ack_t a = {ai.acked_bytes,    ai.rtt_us,           ai.delivered, ai.prior_delivered,
                          ai.rate_delivered, ai.rate_interval_us, e->inflight};
    tunlink_cc_on_ack(&e->cc, &a, now_us);
    tunlink_lossmon_on_ack(&e->lossmon, ai.acked_bytes, e->cc.round_start, now_us / 1000u);
}

static void engine_blocked(tunlink_engine_t* e, uint64_t now_us, int by_pace)
{
    if (by_pace)
        e->stat.pace_blocks++;
    else
        e->stat.cwnd_blocks++;
    e->stat.blocked_us = now_us;
    e->stat.blocked_by_pace = by_pace;
}

static void engine_unblocked(tunlink_engine_t* e, uint64_t now_us)
{
    if (e->stat.blocked_us == 0)
        return;
    uint64_t d = now_us - e->stat.blocked_us;
    if (e->stat.blocked_by_pace)
        e->stat.pace_us += d;
    else
        e->stat.cwnd_us += d;
    e->stat.blocked_us = 0;
}

/* The direct path's scan: the next range under the window and the pacer,
 * or LBT_SCAN_GIVEUP when the loss watch gives the path up. */
static int engine_scan_direct(tunlink_engine_t* e, uint32_t mss, uint64_t now_us, uint32_t* start,
                              uint32_t* end, tunlink_engine_out_t* out)
{
    if (!e->cc_active)
        engine_cc_start(e, mss, now_us);
    engine_take_acks(e, now_us);
    engine_unblocked(e, now_us);
    uint32_t rto = tunlink_rtt_rto_ms(&e->rtt);
    if (tunlink_lossmon_check(&e->lossmon, e->inflight, rto, now_us / 1000u))
        return LBT_SCAN_GIVEUP;
    uint32_t pace = tunlink_cc_pace_wait_us(&e->cc, now_us);
    if (pace > 0) {
        out->wait_ms = (int32_t)((pace + 999u) / 1000u);
        out->pace_us = pace;
        engine_blocked(e, now_us, 1);
        return LBT_SCAN_BLOCKED;
    }
    int32_t wait = out->wait_ms;
    int r = lbt_scan_cc(e->tx, now_us, rto, tunlink_rtt_pto_ms(&e->rtt), e->cc.min_rtt_us,
                        tunlink_cc_cwnd(&e->cc), tunlink_cc_send_quantum(&e->cc), start, end, &wait,
                        &e->inflight);
    out->wait_ms = wait;
    if (scan_sends(r)) {
        uint32_t len = (uint32_t)seq_offset(*start, *end);
        if (r == LBT_SCAN_LOST) {
            tunlink_lossmon_on_lost(&e->lossmon, len);
            tunlink_cc_on_loss(&e->cc, len);
        }
        if (r == LBT_SCAN_TIMEOUT)
            tunlink_cc_on_timeout(&e->cc);
        e->inflight += len;
        tunlink_cc_on_send(&e->cc, len, now_us);
        e->stat.sends++;
    } else if (r == LBT_SCAN_BLOCKED) {
        engine_blocked(e, now_us, 0);
    }
    return r;
}

/* Persistent loss on the direct path: everything unacknowledged goes again
 * over the relay, and the direct path is probed later. */
static void engine_fall_back(tunlink_engine_t* e, uint64_t now_us)
{
    tunlink_engine_on_peer_left(e);
    e->cc_active = 0;
    tunlink_pathback_arm(&e->pathback, now_us / 1000u);
}

int tunlink_engine_scan(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                        tunlink_engine_out_t* out)
{
    int direct = in->direct && !(in->wake & TUNLINK_ENGINE_EXIT);
    uint32_t start = 0, end = 0;
    int r;
    if (direct) {
        r = engine_scan_direct(e, in->mss, now_us, &start, &end, out);
    } else {
        e->cc_active = 0;
        grtc_time_t now = grtc_of_us(now_us);
        int32_t wait = out->wait_ms;
        r = lbt_scan_at(e->tx, &now, engine_jitter(e), &start, &end, &wait);
        out->wait_ms = wait;
    }
    out->scan = r;
    if (r == LBT_SCAN_GIVEUP) {
        engine_fall_back(e, now_us);
        engine_act(out, TUNLINK_ENGINE_TO_RELAY, 0);
        out->act[out->n - 1].lost = 1;
        out->wait_ms = 0;
    } else if (scan_sends(r)) {
        engine_act(out, TUNLINK_ENGINE_SEND, direct);
        tunlink_engine_action_t* a = &out->act[out->n - 1];
        a->start = start;
        a->end = end;
        a->retrans = r != LBT_SCAN_FIRST;
        out->wait_ms = 0;
        out->again |= TUNLINK_ENGINE_TXDATA;
        e->last_send_us = now_us;
        e->ack_pending = 0;
    }
    return r;
}

/* What an acknowledgement sent now would tell the peer that the last did not. */
static void engine_ack_state(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                             tunlink_ack_state_t* st)
{
    uint32_t sent, in_order, cs, ce;
    tunlink_engine_ack_fields(e, in->delivered, &sent, &in_order, &cs, &ce);
    int32_t d_in = seq_offset(e->ack_reported_rx, in_order);
    int32_t d_del = seq_offset(e->ack_reported, sent);
    st->pending = e->ack_pending ||
                  (in->wake & (TUNLINK_ENGINE_DELIVERED | TUNLINK_ENGINE_RECEIVED));
    st->since_send_ms = (int32_t)((now_us - e->last_send_us) / 1000u);
    st->new_in_order = d_in > 0 ? (uint32_t)d_in : 0;
    st->new_delivered = d_del > 0 ? (uint32_t)d_del : 0;
    st->new_hole = seq_offset(in_order, ce) > 0 && ce != e->ack_reported_ce;
}

/* Nothing to send: an acknowledgement when one is due, the repeat of one
 * the direct path may have lost, or leaving a direct path gone idle. */
static void engine_when_idle(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                             tunlink_engine_out_t* out)
{
    if (out->wait_ms == -1)
        out->wait_ms = TUNLINK_ENGINE_WAIT_MAX_MS;
    tunlink_ack_state_t st;
    engine_ack_state(e, in, now_us, &st);
    if (st.pending) {
        if (tunlink_ack_due(&st, &out->wait_ms)) {
            engine_act(out, TUNLINK_ENGINE_ACK, tunlink_engine_ack_direct(in, now_us));
            e->last_send_us = now_us;
            e->ack_pending = 0;
        } else {
            e->ack_pending = 1;
        }
    } else if (in->wake == 0 && e->ack_unconfirmed &&
               now_us - e->ack_us >= (uint64_t)TUNLINK_ENGINE_ACK_REPEAT_MS * 1000u) {
        /* The last acknowledgement may have been lost on the direct path,
         * and a sender waiting for window sends nothing that would make us
         * repeat it: repeat it once, reliably. */
        engine_act(out, TUNLINK_ENGINE_ACK, 0);
    } else if (in->wake == 0 && in->direct &&
               st.since_send_ms > (int32_t)TUNLINK_ENGINE_DIRECT_IDLE_MS && lbt_isempty(e->tx)) {
        engine_act(out, TUNLINK_ENGINE_LEAVE_DIRECT, 0);
        e->last_send_us = now_us;
    }
}

/* On the relay, data or not, the direct path is probed again. */
static void engine_path_back(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                             tunlink_engine_out_t* out)
{
    uint64_t now_ms = now_us / 1000u;
    int answered = e->probing && in->probe_answered;
    int step = tunlink_pathback_step(&e->pathback, answered, now_ms);
    if (step == TUNLINK_PATHBACK_PROBE) {
        e->probing = 1;
        engine_act(out, TUNLINK_ENGINE_PROBE, 0);
    } else if (step == TUNLINK_PATHBACK_BACK) {
        e->probing = 0;
        /* Nothing is in flight on the relay: its sends count as acknowledged,
         * so the direct path starts from the first unsent byte. */
        tunlink_engine_direct_ready(e);
        engine_act(out, TUNLINK_ENGINE_TO_DIRECT, 1);
        out->wait_ms = 0;
        out->again |= TUNLINK_ENGINE_TXDATA;
        return;
    } else if (!e->pathback.probing && e->probing) {
        e->probing = 0;
        engine_act(out, TUNLINK_ENGINE_PROBE_END, 0);
    }
    int32_t w = tunlink_pathback_wait_ms(&e->pathback, now_ms);
    if (w >= 0 && w < out->wait_ms)
        out->wait_ms = w;
}

void tunlink_engine_pass(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                         tunlink_engine_out_t* out)
{
    tunlink_engine_out_reset(out);
    int exiting = (in->wake & TUNLINK_ENGINE_EXIT) != 0;
    if (exiting) {
        /* Everything still unacknowledged goes out over the relay now. */
        lbt_reload(e->tx);
    }
    if (in->peer_left) {
        /* The peer left the direct path; the session followed, and comes
         * back by probing as after its own fall-back. */
        e->cc_active = 0;
        tunlink_pathback_arm(&e->pathback, now_us / 1000u);
        engine_act(out, TUNLINK_ENGINE_TO_RELAY, 0);
    }
    int r = tunlink_engine_scan(e, in, now_us, out);
    if (!scan_sends(r) && r != LBT_SCAN_GIVEUP)
        engine_when_idle(e, in, now_us, out);
    int direct = in->direct && !exiting;
    if (!direct && r != LBT_SCAN_GIVEUP && !exiting)
        engine_path_back(e, in, now_us, out);
    if (out->wait_ms > TUNLINK_ENGINE_WAIT_MAX_MS || out->wait_ms < 0)
        out->wait_ms = TUNLINK_ENGINE_WAIT_MAX_MS;
}

void tunlink_engine_out_reset(tunlink_engine_out_t* out)
{
    memset(out, 0, sizeof(*out));
    out->wait_ms = TUNLINK_ENGINE_WAIT_MAX_MS;
}

int tunlink_engine_flushed(tunlink_engine_t* e)
{
    return lbt_isempty(e->tx);
}

void tunlink_engine_direct_ready(tunlink_engine_t* e)
{
    lbt_reconf(e->tx, ENGINE_DIRECT_RETRY, ENGINE_DIRECT_RTO);
}

void tunlink_engine_on_peer_left(tunlink_engine_t* e)
{
    lbt_reload(e->tx);
    lbt_reconf(e->tx, ENGINE_RELAY_RETRY, ENGINE_RELAY_RTO_MS);
}
