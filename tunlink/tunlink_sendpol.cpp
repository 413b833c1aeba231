/*
 * Turns byte counts and caller-supplied clock readings into send decisions, without sending,
 * sleeping or locking. Acknowledgements close loss rounds, while the check adds silent rounds to
 * the same bad run and gives the verdict. Path probing is a small state machine: arming starts the
 * wait, and steps alternate between waiting and probing until an answer disarms it.
 */
#include "tunlink/tunlink_sendpol.h"

#include <string.h>

int tunlink_ack_due(const tunlink_ack_state_t* s, int32_t* wait_ms)
{
    if (!s->pending)
        return 0;
    if (s->new_hole || s->new_in_order >= TUNLINK_ACK_EVERY_BYTES ||
        s->new_delivered >= TUNLINK_ACK_DELIVERED_BYTES || s->since_send_ms >= TUNLINK_ACK_DELAY_MS)
        return 1;
    // A negative age counts as 0, so the wait never exceeds the delay; an age of 4 ms leaves 6.
    int32_t left = TUNLINK_ACK_DELAY_MS - (s->since_send_ms < 0 ? 0 : s->since_send_ms);
    // A negative *wait_ms means no limit yet, so it is replaced, not kept as the smaller value.
    if (left < *wait_ms || *wait_ms < 0)
        *wait_ms = left;
    return 0;
}

void tunlink_lossmon_init(tunlink_lossmon_t* m, uint64_t now_ms)
{
    memset(m, 0, sizeof(*m));
    // Silence is measured from here; left at 0, the first check with data outstanding could see a
    // huge gap.
    m->progress_ms = now_ms;
    m->round_start_ms = now_ms;
}

static void lossmon_round(tunlink_lossmon_t* m, int bad, uint64_t began_ms)
{
    if (bad && m->bad_rounds == 0)
        m->bad_since_ms = began_ms;
    m->bad_rounds = bad ? m->bad_rounds + 1 : 0;
}

void tunlink_lossmon_on_ack(tunlink_lossmon_t* m, uint32_t acked, int round_start, uint64_t now_ms)
{
    uint64_t total = m->round_acked + m->round_lost;
    // A round that is too small stays open and keeps its start time. This acknowledgement's own
    // bytes are added after the close, so they count towards the new round.
    if (round_start && total >= TUNLINK_LOSS_ROUND_MIN_BYTES) {
        lossmon_round(m, m->round_lost * 100u >= total * TUNLINK_LOSS_BAD_PCT, m->round_start_ms);
        m->round_acked = 0;
        m->round_lost = 0;
        m->round_start_ms = now_ms;
    }
    m->round_acked += acked;
    if (acked > 0) {
        m->progress_ms = now_ms;
        m->silent_rounds = 0;
    }
}

void tunlink_lossmon_on_lost(tunlink_lossmon_t* m, uint32_t bytes)
{
    m->round_lost += bytes;
}

int tunlink_lossmon_check(tunlink_lossmon_t* m, uint32_t outstanding, uint32_t rto_ms,
                          uint64_t now_ms)
{
    if (outstanding == 0) {
        /* Silence with nothing on the way is no loss. */
        m->progress_ms = now_ms;
        m->silent_rounds = 0;
    } else if (rto_ms > 0 && now_ms > m->progress_ms) {
        uint64_t silent = now_ms - m->progress_ms;
        uint64_t rounds = silent >= TUNLINK_LOSS_SILENT_MIN_MS ? silent / rto_ms : 0;
        // silent_rounds remembers what this silence has already added. With a 400 ms time-out,
        // 2000 ms of silence adds 5 bad rounds at once, and 2400 ms adds only the sixth.
        while (m->silent_rounds < rounds) {
            m->silent_rounds++;
            lossmon_round(m, 1, m->progress_ms);
        }
    }
    return m->bad_rounds >= TUNLINK_LOSS_BAD_ROUNDS &&
           now_ms >= m->bad_since_ms + TUNLINK_LOSS_BAD_MIN_MS;
}

void tunlink_pathback_init(tunlink_pathback_t* p)
{
    memset(p, 0, sizeof(*p));
}

void tunlink_pathback_arm(tunlink_pathback_t* p, uint64_t now_ms)
{
    p->armed = 1;
    p->probing = 0;
    p->interval_ms = TUNLINK_PATHBACK_FIRST_MS;
    p->next_ms = now_ms + TUNLINK_PATHBACK_FIRST_MS;
}

int tunlink_pathback_step(tunlink_pathback_t* p, int answered, uint64_t now_ms)
{
    if (!p->armed)
        return TUNLINK_PATHBACK_IDLE;
    if (p->probing) {
        // Tested before the deadline, so an answer seen late still counts while the probe is open.
        if (answered) {
            p->armed = 0;
            p->probing = 0;
            return TUNLINK_PATHBACK_BACK;
        }
        if (now_ms < p->deadline_ms)
            return TUNLINK_PATHBACK_IDLE;
        p->probing = 0;
        // Failed probes give waits of 10000, 20000, 40000, then 60000 ms.
        p->interval_ms = p->interval_ms * 2 > TUNLINK_PATHBACK_MAX_MS ? TUNLINK_PATHBACK_MAX_MS
                                                                      : p->interval_ms * 2;
        p->next_ms = now_ms + p->interval_ms;
        return TUNLINK_PATHBACK_IDLE;
    }
    if (now_ms < p->next_ms)
        return TUNLINK_PATHBACK_IDLE;
    p->probing = 1;
    p->deadline_ms = now_ms + TUNLINK_PATHBACK_WAIT_MS;
    return TUNLINK_PATHBACK_PROBE;
}

int32_t tunlink_pathback_wait_ms(const tunlink_pathback_t* p, uint64_t now_ms)
{
    if (!p->armed)
        return -1;
    /* While a probe is out its answer is looked for often. */
    if (p->probing)
        return 50;
    return p->next_ms > now_ms ? (int32_t)(p->next_ms - now_ms) : 0;
}
