/*
 * Keeps a sorted list of sequence ranges between lseq_start and lseq_end, and serves both ends of
 * a reliable byte stream. In a receive table the blocks are holes, the bytes still missing, and an
 * index by hole end finds the right one quickly; arriving data fills holes and yields the
 * selective range to report. In a transmit table the blocks are data not yet acknowledged: they
 * are appended unsent, handed out one at a time by a scan, and removed or cut by acknowledgements,
 * which also gather round-trip and delivery-rate figures. Public calls take the mutex and the
 * static helpers expect it held.
 */
#include "common/seq/lbt.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iterator>
#include <map>

#include "common/common_assert.h"
#include "common/common_log.h"

// Bounds the shift in lbt_timeout_ms, also when the number of retries is unlimited.
#define LBT_RETRY_EXP_MAX 10

static lb_t* lb_of(struct list_head* pos)
{
    return list_entry(pos, lb_t, link);
}

static lb_t* lbt_first(lbt_t* lbt)
{
    return list_isempty(&lbt->list) ? NULL : lb_of(lbt->list.next);
}

static void lb_delete(lb_t* b)
{
    list_del(&b->link);
    free(b);
}

/*
 * Holes never overlap and all lie within one window, far less than half the
 * sequence space apart, so ordering their ends through seq_offset is a
 * consistent order even across the wrap.
 */
struct seq_less {
    bool operator()(uint32_t a, uint32_t b) const { return seq_offset(a, b) > 0; }
};
typedef std::map<uint32_t, lb_t*, seq_less> rx_index_t;

static rx_index_t* rx_index(lbt_t* lbt)
{
    return (rx_index_t*)lbt->rx_index;
}

static void rx_index_add(lbt_t* lbt, lb_t* b)
{
    // Holes do not overlap, so their ends differ. emplace would silently keep the old entry if two
    // blocks had the same end.
    rx_index(lbt)->emplace(b->end, b);
}

/* Transmit blocks are never indexed: removing one is a miss here. */
static void rx_index_del(lbt_t* lbt, lb_t* b)
{
    // The lookup uses the block's present end, so this has to run before that end changes or the
    // block is freed.
    rx_index_t* idx = rx_index(lbt);
    auto it = idx->find(b->end);
    if (it != idx->end() && it->second == b)
        idx->erase(it);
}

static void rx_hole_set_end(lbt_t* lbt, lb_t* b, uint32_t end)
{
    // The end is the key, so the entry is taken out under the old one and put back under the new.
    // A hole's start is not part of the index and may be written directly.
    rx_index_del(lbt, b);
    b->end = end;
    rx_index_add(lbt, b);
}

static void lbt_delete(lbt_t* lbt, lb_t* b)
{
    rx_index_del(lbt, b);
    lb_delete(b);
}

/* The first hole that ends after s, or NULL; *pred_end: the end of the one before it. */
static lb_t* rx_first_ending_after(lbt_t* lbt, uint32_t s, uint32_t* pred_end, int* has_pred)
{
    rx_index_t* idx = rx_index(lbt);
    // upper_bound is strict: with holes [10,20) and [30,40), s = 20 gives the second hole and a
    // predecessor end of 20, while s = 15 gives the first hole and no predecessor.
    auto it = idx->upper_bound(s);
    *has_pred = it != idx->begin();
    if (*has_pred)
        *pred_end = std::prev(it)->first;
    return it == idx->end() ? NULL : it->second;
}

lbt_t* lbt_init(int32_t max_retry, uint32_t rto)
{
    lbt_t* lbt = (lbt_t*)calloc(1, sizeof(*lbt));
    TL_ASSERT(lbt != NULL);
    pthread_mutex_init(&lbt->mutex, NULL);
    list_init(&lbt->list);
    // Transmit tables get an index as well, which stays empty; the calls made on a table, not a
    // flag, decide its role.
    lbt->rx_index = new rx_index_t();
    lbt->max_retry = max_retry;
    lbt->rto = rto;
    // -1 stands for no round-trip sample, since 0 would be a valid one.
    lbt->ack_rtt_us = -1;
    return lbt;
}

void lbt_reconf(lbt_t* lbt, int32_t max_retry, uint32_t rto)
{
    pthread_mutex_lock(&lbt->mutex);
    // Time-outs are worked out at scan time, so new values also apply to blocks already sent.
    // lbt_scan_cc takes its timing from its arguments instead.
    lbt->max_retry = max_retry;
    lbt->rto = rto;
    pthread_mutex_unlock(&lbt->mutex);
}

void lbt_free(lbt_t* lbt)
{
    if (lbt == NULL)
        return;
    // The blocks bypass the index here, because the whole index goes right after and its
    // destructor does not follow the pointers.
    while (!list_isempty(&lbt->list))
        lb_delete(lb_of(lbt->list.next));
    delete rx_index(lbt);
    pthread_mutex_destroy(&lbt->mutex);
    free(lbt);
}

uint32_t lbt_seq_start(lbt_t* lbt)
{
    pthread_mutex_lock(&lbt->mutex);
    uint32_t s = lbt->lseq_start;
    pthread_mutex_unlock(&lbt->mutex);
    return s;
}

uint32_t lbt_seq_end(lbt_t* lbt)
{
    pthread_mutex_lock(&lbt->mutex);
    uint32_t e = lbt->lseq_end;
    pthread_mutex_unlock(&lbt->mutex);
    return e;
}

lb_t* lb_create(uint32_t start, uint32_t end, int32_t retry, const grtc_time_t* ts)
{
    // A block is never empty, and the signed distance also limits it to less than half the
    // sequence space. It comes back unlinked with zeroed send state.
    TL_ASSERT(seq_offset(start, end) > 0);
    lb_t* b = (lb_t*)calloc(1, sizeof(*b));
    TL_ASSERT(b != NULL);
    b->start = start;
    b->end = end;
    b->retry = retry;
    if (ts != NULL)
        b->ts = *ts;
    list_init(&b->link);
    return b;
}

/* The tail [start, b->end) of a transmit block, with all its send state. */
static lb_t* lb_tail(const lb_t* b, uint32_t start)
{
    // Reads b->end, so callers must make the tail before they shorten b. Both parts then time out
    // and count as the one transmission they came from.
    lb_t* t = lb_create(start, b->end, b->retry, &b->ts);
    t->sent_us = b->sent_us;
    t->p_delivered = b->p_delivered;
    t->p_delivered_us = b->p_delivered_us;
    t->p_first_sent_us = b->p_first_sent_us;
    t->rack_resent = b->rack_resent;
    return t;
}

/* n bytes of the sent block b were acknowledged at now_us. */
static void lbt_tx_account(lbt_t* lbt, const lb_t* b, uint32_t n, uint64_t now_us)
{
    // Blocks not sent, or marked for resending by lbt_reload, have retry below 0 and add nothing
    // to the delivery figures.
    if (b->retry < 0 || b->sent_us == 0 || n == 0)
        return;
    lbt->tx_delivered += n;
    lbt->tx_delivered_us = now_us;
    lbt->ack_bytes += n;
    /* An answer sooner than a round trip after a retransmission is the
     * original's: the retransmission's send state says nothing about it. */
    int ambiguous = b->retry > 0 && now_us - b->sent_us < lbt->min_rtt_us;
    // Of all blocks acknowledged since the last lbt_txbuf_takeack, the one sent last supplies the
    // rate sample. With a minimum round trip of 40000 us, a block resent at 100000 and
    // acknowledged at 110000 is ambiguous: its bytes are counted above, but its times are not
    // used.
    if (!ambiguous && b->sent_us >= lbt->ack_newest_sent_us) {
        /* Karn: a retransmitted block's acknowledgement may answer either copy. */
        if (b->retry == 0 && now_us >= b->sent_us)
            lbt->ack_rtt_us = (int64_t)(now_us - b->sent_us);
        lbt->ack_newest_sent_us = b->sent_us;
        lbt->ack_prior_delivered = b->p_delivered;
        lbt->ack_prior_delivered_us = b->p_delivered_us;
        // How long the sending side took between the start of the sample and this block;
        // lbt_txbuf_takeack compares it with the time the acknowledgements took.
        lbt->ack_send_elapsed_us = b->sent_us - b->p_first_sent_us;
        // Blocks sent from now on start their own send interval at this block.
        lbt->tx_first_sent_us = b->sent_us;
    }
    // The latest send time known to have been delivered. It only moves forward, and lbt_scan_cc
    // judges blocks sent clearly earlier as lost.
    if (!ambiguous && b->sent_us > lbt->rack_sent_us)
        lbt->rack_sent_us = b->sent_us;
    /* Half a round trip is too soon for the copy's answer, and too late for
     * a hole that an acknowledgement lost on the way back left unreported. */
    if (b->retry > 0 && b->rack_resent && now_us - b->sent_us < lbt->min_rtt_us / 2)
        lbt->reordering_seen = 1;
}

/* Accounts the sent bytes of [s, e) before the ack removes them. */
static void lbt_tx_account_range(lbt_t* lbt, uint32_t s, uint32_t e, uint64_t now_us)
{
    struct list_head* pos;
    list_for_each(pos, &lbt->list)
    {
        lb_t* b = list_entry(pos, lb_t, link);
        if (seq_offset(b->end, s) >= 0)
            continue;
        // The list is in sequence order, so nothing further on can overlap the range.
        if (seq_offset(e, b->start) >= 0)
            break;
        // Only the overlap counts: block [100,200) against the range [150,300) gives from 150, to
        // 200, so 50 bytes.
        uint32_t from = seq_offset(b->start, s) > 0 ? s : b->start;
        uint32_t to = seq_offset(b->end, e) < 0 ? e : b->end;
        lbt_tx_account(lbt, b, (uint32_t)seq_offset(from, to), now_us);
    }
}

/*
 * lseq_start has moved forward: drop the blocks wholly before it, cut the
 * one that straddles it, and let a later first block define it.
 */
static void lbt_trim_front(lbt_t* lbt)
{
    struct list_head* pos = lbt->list.next;
    while (pos != &lbt->list) {
        struct list_head* next = pos->next;
        lb_t* b = lb_of(pos);
        // The bytes before the next block are already dealt with, so the start jumps to it. With
        // blocks [100,200) and [300,400) and a new start of 200, the first is deleted and
        // lseq_start becomes 300.
        if (seq_offset(lbt->lseq_start, b->start) >= 0) {
            lbt->lseq_start = b->start;
            return;
        }
        if (seq_offset(lbt->lseq_start, b->end) > 0) {
            // Only the start moves, so the index entry of a hole stays valid.
            b->start = lbt->lseq_start;
            return;
        }
        lbt_delete(lbt, b);
        pos = next;
    }
    // No block is left: everything up to the end has arrived or been acknowledged.
    lbt->lseq_start = lbt->lseq_end;
}

// The receive table's invariant, checked after each recorded block: the ends meet exactly when
// there are no holes, and otherwise the first hole begins at lseq_start.
static void lbt_check_rx(lbt_t* lbt)
{
    if (lbt->lseq_start == lbt->lseq_end) {
        TL_ASSERT(list_isempty(&lbt->list) == true);
        return;
    }
    if (list_isempty(&lbt->list)) {
        TL_LOG("[bug]:lseq_start = %d, lseq_end:%d, but table is empty", (int)lbt->lseq_start,
               (int)lbt->lseq_end);
    }
    TL_ASSERT(list_isempty(&lbt->list) != true);
    lb_t* flb = lbt_first(lbt);
    TL_ASSERT(flb->start == lbt->lseq_start);
}

/* The selective range becomes [cs, ce); the one it leaves is kept for the
 * next acknowledgement when it still says something. */
static void lbt_rx_set_cseq(lbt_t* lbt, uint32_t cs, uint32_t ce)
{
    uint32_t os = lbt->cseq_start;
    uint32_t oe = lbt->cseq_end;
    // An old range that lies within the new one is already reported by it. From [300,400), a
    // change to [200,450) saves nothing, and neither does [300,450) with its equal start; a change
    // to [500,600) saves the old range.
    int inside = seq_offset(cs, os) >= 0 && seq_offset(oe, ce) >= 0;
    if (os != cs && os != oe && !inside && seq_offset(lbt->lseq_start, oe) > 0) {
        // When the array is full the oldest range is dropped to make room for the newest.
        if (lbt->prev_n == LBT_RX_PREV_MAX) {
            memmove(lbt->prev_start, lbt->prev_start + 1, (LBT_RX_PREV_MAX - 1) * sizeof(uint32_t));
            memmove(lbt->prev_end, lbt->prev_end + 1, (LBT_RX_PREV_MAX - 1) * sizeof(uint32_t));
            lbt->prev_n--;
        }
        lbt->prev_start[lbt->prev_n] = os;
        lbt->prev_end[lbt->prev_n] = oe;
        lbt->prev_n++;
    }
    lbt->cseq_start = cs;
    lbt->cseq_end = ce;
}

/*
 * The range [s, e) arrived somewhere inside the holes (s after lseq_start).
 * The holes that end at or before s only give the selective range its
 * start: the walk begins after them.
 */
static void lbt_rx_fill(lbt_t* lbt, uint32_t s, uint32_t e)
{
    uint32_t cs = s;
    uint32_t ce = e;
    int has_pred = 0;
    // Example with holes [100,200), [300,400) and [500,600) and [150,450) arriving: the first is
    // cut to [100,150), the second is deleted, and the third starts after the range and ends the
    // walk. The selective range becomes [150,500), wider than the block because [450,500) was
    // there already.
    lb_t* first = rx_first_ending_after(lbt, s, &cs, &has_pred);
    if (!has_pred)
        cs = s;
    struct list_head* pos = first != NULL ? &first->link : &lbt->list;
    while (pos != &lbt->list) {
        struct list_head* next = pos->next;
        lb_t* b = lb_of(pos);
        if (seq_offset(b->end, s) >= 0) {
            cs = b->end;
        } else if (seq_offset(e, b->start) >= 0) {
            // The bytes from e up to this hole have arrived before, so the run extends to its
            // start.
            ce = b->start;
            break;
        } else if (b->end == e) {
            if (seq_offset(b->start, s) <= 0) {
                /* The hole is gone: the range runs on to the next one. */
                ce = next != &lbt->list ? lb_of(next)->start : lbt->lseq_end;
                lbt_delete(lbt, b);
                break;
            }
            // The hole keeps its front part. The walk goes on, because the next hole or the end of
            // the list tells how far the run reaches.
            rx_hole_set_end(lbt, b, s);
            cs = s;
        } else if (seq_offset(e, b->end) > 0) {
            if (seq_offset(b->start, s) <= 0) {
                // Only the front of the hole is filled; its end, the index key, stays as it is.
                b->start = e;
                ce = e;
                break;
            }
            // The range lies inside the hole and splits it: [100,400) with [200,300) arriving
            // leaves [100,200) and [300,400).
            lb_t* tail = lb_create(e, b->end, b->retry, &b->ts);
            list_add(&tail->link, &b->link);
            // b must be re-keyed before the tail is added. Until then both have the same end, and
            // the index would refuse the tail.
            rx_hole_set_end(lbt, b, s);
            rx_index_add(lbt, tail);
            cs = s;
            ce = e;
            break;
        } else if (seq_offset(b->start, s) <= 0) {
            s = b->end;
            lbt_delete(lbt, b);
        } else {
            rx_hole_set_end(lbt, b, s);
            cs = s;
        }
        pos = next;
    }
    // No hole follows the run, so it reaches the end of what is known.
    if (pos == &lbt->list)
        ce = lbt->lseq_end;
    lbt_rx_set_cseq(lbt, cs, ce);
}

// Records a block and returns 1 only when it opened a new hole. A block that ends at or before
// lseq_start changes nothing.
static int lbt_rx_got_locked(lbt_t* lbt, uint32_t blk_start, uint32_t blk_end)
{
    TL_ASSERT(blk_end != blk_start);
    int ret = 0;
    if (seq_offset(lbt->lseq_start, blk_end) <= 0)
        return 0;
    int32_t off = seq_offset(lbt->lseq_end, blk_start);
    if (off > 0) {
        grtc_time_t now;
        grtc_get(&now);
        // The block skipped ahead: with lseq_end 500 and [700,800) arriving, the hole is
        // [500,700), lseq_end becomes 800 and the selective range [700,800).
        lb_t* hole = lb_create(lbt->lseq_end, blk_start, 0, &now);
        list_add_tail(&hole->link, &lbt->list);
        rx_index_add(lbt, hole);
        lbt->lseq_end = blk_end;
        lbt_rx_set_cseq(lbt, blk_start, blk_end);
        ret = 1;
    } else if (off == 0) {
        lbt->lseq_end = blk_end;
        // The block continues the data in order. If it also begins at lseq_start there are no
        // holes, and both ends advance together.
        if (blk_start == lbt->lseq_start) {
            lbt->lseq_start = blk_end;
        } else {
            TL_ASSERT(list_isempty(&lbt->list) == false);
            // Behind the last hole everything has arrived, so the run goes from that hole's end to
            // the end of this block.
            lbt_rx_set_cseq(lbt, lb_of(lbt->list.prev)->end, blk_end);
        }
    } else {
        // The end grows first, because the trimming and filling below use it as the limit of what
        // has arrived.
        if (seq_offset(lbt->lseq_end, blk_end) > 0)
            lbt->lseq_end = blk_end;
        if (seq_offset(lbt->lseq_start, blk_start) <= 0) {
            lbt->lseq_start = blk_end;
            lbt_trim_front(lbt);
        } else {
            lbt_rx_fill(lbt, blk_start, blk_end);
        }
    }
    lbt_check_rx(lbt);
    return ret;
}

int lbt_rxbuf_gotblk(lbt_t* lbt, uint32_t blk_start, uint32_t blk_end)
{
    pthread_mutex_lock(&lbt->mutex);
    int ret = lbt_rx_got_locked(lbt, blk_start, blk_end);
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}

static int lbt_rx_lost_locked(lbt_t* lbt, uint32_t start, uint32_t end)
{
    // Bytes past lseq_end have not arrived, although no hole describes them yet.
    if (seq_offset(lbt->lseq_end, end) > 0)
        return 1;
    uint32_t pred_end = 0;
    int has_pred = 0;
    lb_t* b = rx_first_ending_after(lbt, start, &pred_end, &has_pred);
    // Checking one hole is enough: those before it end at or before start, and those after it
    // begin later still.
    return b != NULL && seq_offset(end, b->start) < 0;
}

int lbt_blk_is_lost(lbt_t* lbt, uint32_t start, uint32_t end)
{
    pthread_mutex_lock(&lbt->mutex);
    // The answer can be out of date once the mutex is released, which is why lbt_rxbuf_putblk
    // makes this test inside its own critical section.
    int lost = lbt_rx_lost_locked(lbt, start, end);
    pthread_mutex_unlock(&lbt->mutex);
    return lost;
}

/* Bytes [s, e) of a block that begins at `start` into the ring. */
static void ring_copy(uint8_t* ring, uint32_t ring_size, uint32_t s, uint32_t e,
                      const uint8_t* data, uint32_t start)
{
    uint32_t pos = seq_pos(s, ring_size - 1);
    uint32_t len = (uint32_t)seq_offset(s, e);
    // A piece may not run across the end of the ring, as it is copied in one go. Position 4000
    // with 200 bytes in a ring of 4096 would fail here.
    TL_ASSERT(pos + len <= ring_size);
    memcpy(ring + pos, data + seq_offset(start, s), len);
}

/*
 * Copies only the bytes of [start, end) that have not arrived yet: bytes
 * already received stay as they came, whatever a later block carries.
 */
static void lbt_rx_copy_missing(lbt_t* lbt, uint32_t start, uint32_t end, uint8_t* ring,
                                uint32_t ring_size, const uint8_t* data)
{
    uint32_t pred_end = 0;
    int has_pred = 0;
    lb_t* b = rx_first_ending_after(lbt, start, &pred_end, &has_pred);
    // Visits each hole that overlaps the block and copies just the shared part.
    for (; b != NULL && seq_offset(end, b->start) < 0;
         b = b->link.next == &lbt->list ? NULL : lb_of(b->link.next)) {
        uint32_t s = seq_offset(start, b->start) > 0 ? b->start : start;
        uint32_t e = seq_offset(end, b->end) < 0 ? b->end : end;
        ring_copy(ring, ring_size, s, e, data, start);
    }
    // The new bytes past the known end have no hole. With lseq_end 500, a hole [450,480) and block
    // [400,600), the loop copies [450,480) and this step [500,600).
    if (seq_offset(lbt->lseq_end, end) > 0) {
        uint32_t s = seq_offset(start, lbt->lseq_end) > 0 ? lbt->lseq_end : start;
        ring_copy(ring, ring_size, s, end, data, start);
    }
}

/*
 * The relay and the direct path deliver on different threads, and a block
 * may come over both: checking, copying and recording under one lock keeps
 * the second copy from writing bytes the reader may already have freed.
 */
int lbt_rxbuf_putblk(lbt_t* lbt, uint32_t start, uint32_t end, uint8_t* ring, uint32_t ring_size,
                     const uint8_t* data)
{
    TL_ASSERT(end != start);
    pthread_mutex_lock(&lbt->mutex);
    // The reader may have taken bytes before lseq_start, so their ring space must not be written.
    // An entirely old block gives -1; a partly old one loses its front.
    if (seq_offset(lbt->lseq_start, start) < 0) {
        if (seq_offset(lbt->lseq_start, end) <= 0) {
            pthread_mutex_unlock(&lbt->mutex);
            return -1;
        }
        // The data pointer moves first, because the distance is taken from the old start.
        data += seq_offset(start, lbt->lseq_start);
        start = lbt->lseq_start;
    }
    // The copy depends on the holes as they were before this block, so the block is recorded only
    // afterwards. Recording first would remove the very holes that say what to copy.
    int lost = lbt_rx_lost_locked(lbt, start, end);
    if (lost)
        lbt_rx_copy_missing(lbt, start, end, ring, ring_size, data);
    lbt_rx_got_locked(lbt, start, end);
    pthread_mutex_unlock(&lbt->mutex);
    // 1 when the block brought missing bytes, 0 when all had come before. Such a duplicate is
    // still recorded, which makes the selective range point at it.
    return lost;
}

void lbt_rxbuf_getcseq(lbt_t* lbt, uint32_t* cseq_start, uint32_t* cseq_end)
{
    pthread_mutex_lock(&lbt->mutex);
    // The cumulative point may have passed the stored range since. With lseq_start 500, [300,400)
    // turns into the empty [500,500) and [400,600) into [500,600).
    if (seq_offset(lbt->lseq_start, lbt->cseq_start) < 0)
        lbt->cseq_start = lbt->lseq_start;
    if (seq_offset(lbt->lseq_start, lbt->cseq_end) < 0)
        lbt->cseq_end = lbt->lseq_start;
    *cseq_start = lbt->cseq_start;
    *cseq_end = lbt->cseq_end;
    pthread_mutex_unlock(&lbt->mutex);
}

int lbt_rxbuf_takeprev(lbt_t* lbt, uint32_t* starts, uint32_t* ends, int max)
{
    int n = 0;
    pthread_mutex_lock(&lbt->mutex);
    for (int i = 0; i < lbt->prev_n && n < max; i++) {
        uint32_t s = lbt->prev_start[i];
        uint32_t e = lbt->prev_end[i];
        // Ranges the cumulative point has passed tell the peer nothing new; a partly passed one is
        // cut to its remainder.
        if (seq_offset(lbt->lseq_start, e) <= 0)
            continue;
        if (seq_offset(lbt->lseq_start, s) < 0)
            s = lbt->lseq_start;
        starts[n] = s;
        ends[n] = e;
        n++;
    }
    // Empties the store entirely, so ranges that did not fit into max are dropped and not handed
    // out next time.
    lbt->prev_n = 0;
    pthread_mutex_unlock(&lbt->mutex);
    return n;
}

void lbt_txbuf_putblk(lbt_t* lbt, uint32_t blk_end)
{
    pthread_mutex_lock(&lbt->mutex);
    TL_ASSERT(seq_offset(lbt->lseq_end, blk_end) > 0);
    if (!list_isempty(&lbt->list)) {
        lb_t* last = lb_of(lbt->list.prev);
        TL_ASSERT(seq_offset(last->end, blk_end) > 0);
    }
    // Starts where the last block ended, so the transmit table has no gaps until acknowledgements
    // make them. The retry of -1 marks it as not yet sent.
    lb_t* b = lb_create(lbt->lseq_end, blk_end, -1, NULL);
    list_add_tail(&b->link, &lbt->list);
    lbt->lseq_end = blk_end;
    pthread_mutex_unlock(&lbt->mutex);
}

static int lbt_tx_acklseq_locked(lbt_t* lbt, uint32_t lseq, uint64_t now_us)
{
    // An old or repeated acknowledgement is normal and counts as success without effect.
    if (seq_offset(lbt->lseq_start, lseq) <= 0)
        return 0;
    if (seq_offset(lbt->lseq_end, lseq) > 0) {
        TL_LOG("[warning]: ack %u beyond sent data (lseq_end %u), dropped", lseq, lbt->lseq_end);
        return -1;
    }
    // The accounting needs the blocks' send state, so it comes before the trim that frees them.
    lbt_tx_account_range(lbt, lbt->lseq_start, lseq, now_us);
    lbt->lseq_start = lseq;
    // The start can end up past lseq when the bytes after it were acknowledged selectively before.
    lbt_trim_front(lbt);
    return 0;
}

int lbt_txbuf_gotacklseq(lbt_t* lbt, uint32_t lseq)
{
    uint64_t now_us = grtc_now_us();
    pthread_mutex_lock(&lbt->mutex);
    int ret = lbt_tx_acklseq_locked(lbt, lseq, now_us);
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}

static void lbt_tx_ackrange_locked(lbt_t* lbt, uint32_t cs, uint32_t ce)
{
    // Cuts [cs, ce) out of the list much as lbt_rx_fill does with holes, but needs no index and
    // reports no run. Parts already gone from the list are passed over.
    struct list_head* pos = lbt->list.next;
    while (pos != &lbt->list) {
        struct list_head* next = pos->next;
        lb_t* b = lb_of(pos);
        if (seq_offset(b->end, cs) >= 0) {
            pos = next;
            continue;
        }
        if (seq_offset(ce, b->start) >= 0)
            return;
        if (b->end == ce) {
            if (seq_offset(b->start, cs) <= 0)
                lb_delete(b);
            else
                b->end = cs;
            return;
        }
        if (seq_offset(ce, b->end) > 0) {
            if (seq_offset(b->start, cs) <= 0) {
                b->start = ce;
            } else {
                // The range lies inside the block, leaving a piece on each side. The tail is made
                // first, while b->end still holds the old end.
                lb_t* tail = lb_tail(b, ce);
                list_add(&tail->link, &b->link);
                b->end = cs;
            }
            return;
        }
        if (seq_offset(b->start, cs) <= 0) {
            // The block is wholly covered; the rest of the range goes on to the following blocks.
            cs = b->end;
            lb_delete(b);
        } else {
            b->end = cs;
        }
        pos = next;
    }
}

static int lbt_tx_ackcseq_locked(lbt_t* lbt, uint32_t cseq_start, uint32_t cseq_end,
                                 uint64_t now_us)
{
    int ret = 0;
    if (seq_offset(lbt->lseq_start, cseq_end) <= 0 || cseq_start == cseq_end) {
        /* nothing new; an empty range is what a peer reports with its
         * cumulative point read a moment before its selective range */
    } else if (seq_offset(lbt->lseq_end, cseq_end) > 0 || seq_offset(cseq_start, cseq_end) <= 0) {
        TL_LOG("[warning]: selective ack (%u,%u) outside sent data [%u,%u), dropped", cseq_start,
               cseq_end, lbt->lseq_start, lbt->lseq_end);
        ret = -1;
    } else if (seq_offset(lbt->lseq_start, cseq_start) <= 0) {
        // A selective range that reaches back to the cumulative point leaves no gap before it, so
        // it acts as a cumulative acknowledgement of its end.
        ret = lbt_tx_acklseq_locked(lbt, cseq_end, now_us);
    } else {
        lbt_tx_account_range(lbt, cseq_start, cseq_end, now_us);
        lbt_tx_ackrange_locked(lbt, cseq_start, cseq_end);
        // The range began after lseq_start, so at least the bytes in front of it are still
        // waiting.
        TL_ASSERT(!list_isempty(&lbt->list));
    }
    return ret;
}

int lbt_txbuf_gotackcseq(lbt_t* lbt, uint32_t cseq_start, uint32_t cseq_end)
{
    uint64_t now_us = grtc_now_us();
    pthread_mutex_lock(&lbt->mutex);
    int ret = lbt_tx_ackcseq_locked(lbt, cseq_start, cseq_end, now_us);
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}

int lbt_txbuf_gotack_at(lbt_t* lbt, uint32_t lseq, uint32_t cseq_start, uint32_t cseq_end,
                        uint64_t now_us)
{
    pthread_mutex_lock(&lbt->mutex);
    int ret = lbt_tx_acklseq_locked(lbt, lseq, now_us);
    // Both parts are applied under one lock, so lbt_txbuf_takeack cannot see half of an
    // acknowledgement. A rejected cumulative part drops the selective one too.
    if (ret == 0)
        ret = lbt_tx_ackcseq_locked(lbt, cseq_start, cseq_end, now_us);
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}

int lbt_txbuf_takeack(lbt_t* lbt, lbt_ackinfo_t* out)
{
    pthread_mutex_lock(&lbt->mutex);
    memset(out, 0, sizeof(*out));
    out->acked_bytes = lbt->ack_bytes;
    out->rtt_us = lbt->ack_rtt_us;
    out->delivered = lbt->tx_delivered;
    int got = lbt->ack_bytes > 0;
    if (got && lbt->ack_newest_sent_us != 0) {
        out->prior_delivered = lbt->ack_prior_delivered;
        // The bytes delivered since the sampled block was sent. With 50000 delivered now and 20000
        // then, the sample is 30000 bytes; an acknowledgement time of 40000 us and a send time of
        // 30000 us give an interval of 40000 us.
        out->rate_delivered = lbt->tx_delivered - lbt->ack_prior_delivered;
        uint64_t ack_elapsed = lbt->tx_delivered_us - lbt->ack_prior_delivered_us;
        /* The slower of sending and acknowledging bounds what the path carried. */
        out->rate_interval_us = ack_elapsed > lbt->ack_send_elapsed_us ? ack_elapsed
                                                                       : lbt->ack_send_elapsed_us;
    }
    // Each call starts a new collection period. The zero send time lets the next acknowledged
    // block supply the sample, whatever its age.
    lbt->ack_bytes = 0;
    lbt->ack_rtt_us = -1;
    lbt->ack_newest_sent_us = 0;
    pthread_mutex_unlock(&lbt->mutex);
    return got;
}

int lbt_txbuf_gotnaklb(lbt_t* lbt, uint32_t start, uint32_t end)
{
    (void)lbt;
    (void)start;
    (void)end;
    return 0;
}

void lbt_reload(lbt_t* lbt)
{
    // With retry at -1 each block is again treated as unsent, so the next scans hand out
    // everything still unacknowledged with a fresh retry count.
    pthread_mutex_lock(&lbt->mutex);
    struct list_head* pos;
    list_for_each(pos, &lbt->list)
    {
        lb_of(pos)->retry = -1;
    }
    pthread_mutex_unlock(&lbt->mutex);
}

int lbt_isempty(lbt_t* lbt)
{
    pthread_mutex_lock(&lbt->mutex);
    int empty = list_isempty(&lbt->list);
    pthread_mutex_unlock(&lbt->mutex);
    return empty;
}

uint32_t lbt_timeout_ms(int32_t max_retry, uint32_t rto, int32_t retry, uint32_t jitter)
{
    if (max_retry == 0)
        return 2 * rto;
    int32_t m = (max_retry < 0 || max_retry > LBT_RETRY_EXP_MAX) ? LBT_RETRY_EXP_MAX : max_retry;
    // Limited to 0..m, so the shift below is never negative and at most LBT_RETRY_EXP_MAX.
    int32_t k = retry < m ? retry : m;
    if (k < 0)
        k = 0;
    // The extra wait doubles with each retry until it is about one rto. With max_retry 3, rto 800
    // and jitter 20, retry 1 adds 800 >> 2 = 200 for a time-out of 1000, and retry 3 adds 800 for
    // 1600.
    double backoff = (0.8 + (double)jitter / 100.0) * (double)(rto >> (m - k));
    return rto + (uint32_t)backoff;
}

int lbt_scan_at(lbt_t* lbt, const grtc_time_t* now, uint32_t jitter, uint32_t* start, uint32_t* end,
                int32_t* wait)
{
    // Hands out at most one block per call, the first in sequence order that is unsent or overdue,
    // and marks it as sent now. The caller sends it and scans again until the result is idle; only
    // then is *wait set.
    int32_t m = INT32_MAX;
    int ret = LBT_SCAN_IDLE;
    pthread_mutex_lock(&lbt->mutex);
    struct list_head* pos;
    list_for_each(pos, &lbt->list)
    {
        lb_t* b = lb_of(pos);
        if (b->retry < 0) {
            b->retry = 0;
            b->ts = *now;
            b->sent_us = grtc_us(now);
            b->p_delivered = lbt->tx_delivered;
            // The rate interval of such a block starts at its own sending, so its send time
            // contributes nothing.
            b->p_delivered_us = b->p_first_sent_us = b->sent_us;
            *start = b->start;
            *end = b->end;
            ret = LBT_SCAN_FIRST;
            break;
        }
        uint32_t timeout = lbt_timeout_ms(lbt->max_retry, lbt->rto, b->retry, jitter);
        int32_t elapsed = grtc_pastmsec2(&b->ts, now);
        if ((uint32_t)elapsed >= timeout) {
            // With max_retry 3 a block is sent four times in all, and the next time-out gives up.
            // A negative limit retries without end.
            if (lbt->max_retry >= 0 && b->retry >= lbt->max_retry) {
                ret = LBT_SCAN_GIVEUP;
                break;
            }
            b->retry++;
            b->rack_resent = 0;
            b->ts = *now;
            b->sent_us = grtc_us(now);
            *start = b->start;
            *end = b->end;
            ret = LBT_SCAN_RETRY;
            break;
        }
        int32_t left = (int32_t)(timeout - (uint32_t)elapsed);
        if (left < m)
            m = left;
    }
    if (ret == LBT_SCAN_IDLE)
        *wait = (m == INT32_MAX) ? -1 : m;
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}

int lbt_scan(lbt_t* lbt, uint32_t* start, uint32_t* end, int32_t* wait)
{
    grtc_time_t now;
    grtc_get(&now);
    /* Jitter from a private generator seeded with the calendar second, so the
     * host's own rand() sequence is left alone. */
    unsigned int seed = (unsigned int)time(NULL);
    // 0 to 39, which scales the backoff by 0.8 to 1.19. Calls within one second share the same
    // value.
    uint32_t jitter = (uint32_t)(rand_r(&seed) % 40);
    return lbt_scan_at(lbt, &now, jitter, start, end, wait);
}

/* Marks b as sent now with the table's delivery state. */
static void lbt_tx_mark_sent(lbt_t* lbt, lb_t* b, uint64_t now_us)
{
    b->sent_us = now_us;
    /* The caller's time, not the clock: paced sending is tested in simulated time. */
    b->ts = grtc_of_us(now_us);
    // A snapshot of the delivery counters: when this block is acknowledged, their growth since now
    // is what the path carried in the meantime.
    b->p_delivered = lbt->tx_delivered;
    b->p_delivered_us = lbt->tx_delivered_us;
    b->p_first_sent_us = lbt->tx_first_sent_us;
}

// The time-out doubles per retry up to a factor of 64 and then stops at the ceiling: 200 ms grows
// to at most 12800 ms, while 1500 ms would reach 96000 and is held at 60000.
#define LBT_CC_BACKOFF_MAX    6
#define LBT_CC_TIMEOUT_MAX_MS 60000u

int lbt_scan_cc(lbt_t* lbt, uint64_t now_us, uint32_t rto_ms, uint32_t pto_ms, uint32_t min_rtt_us,
                uint32_t cwnd, uint32_t burst, uint32_t* start, uint32_t* end, int32_t* wait,
                uint32_t* inflight)
{
    // Walks from the oldest block, adding up in flight the sent bytes it passes, and stops at the
    // first block to send. After such an early stop *inflight covers only the blocks before that
    // one, not the whole table.
    uint64_t m = UINT64_MAX;
    uint32_t flight = 0;
    int ret = LBT_SCAN_IDLE;
    pthread_mutex_lock(&lbt->mutex);
    /* Reordering allowance before a block counts as lost: a quarter of the
     * round trip once the path has shown that it reorders, a millisecond
     * until then (on a long path the quarter holds the ring's head back). */
    uint32_t reo_us = lbt->reordering_seen && min_rtt_us / 4 > 1000u ? min_rtt_us / 4 : 1000u;
    // Kept for lbt_tx_account, which uses it to tell whether an acknowledgement can belong to a
    // retransmission.
    lbt->min_rtt_us = min_rtt_us;
    struct list_head* pos;
    list_for_each(pos, &lbt->list)
    {
        lb_t* b = lb_of(pos);
        uint32_t len = (uint32_t)seq_offset(b->start, b->end);
        if (b->retry < 0) {
            if (burst > 0 && len > burst) {
                /* A whole local read sent at once would arrive at a full
                 * queue as one burst and lose most of it. */
                lb_t* rest = lb_tail(b, b->start + burst);
                // Only the front goes out now: with a burst of 1000, an unsent [0,5000) becomes
                // [0,1000) and [1000,5000), and a later scan takes the rest.
                list_add(&rest->link, &b->link);
                b->end = b->start + burst;
                len = burst;
            }
            // With a window of 10000 and 9500 bytes in flight, a block of 1000 has to wait. When
            // nothing is in flight a block goes out even if it exceeds the window, or sending
            // could stall for good.
            if (flight > 0 && flight + len > cwnd) {
                ret = LBT_SCAN_BLOCKED;
                break;
            }
            if (flight == 0) {
                /* Nothing on the way: the next rate sample starts here. */
                lbt->tx_first_sent_us = now_us;
                // Both times are set before lbt_tx_mark_sent copies them into the block, so an
                // idle pause does not count as slow delivery.
                lbt->tx_delivered_us = now_us;
            }
            b->retry = 0;
            lbt_tx_mark_sent(lbt, b, now_us);
            *start = b->start;
            *end = b->end;
            ret = LBT_SCAN_FIRST;
            break;
        }
        int shift = b->retry < LBT_CC_BACKOFF_MAX ? b->retry : LBT_CC_BACKOFF_MAX;
        uint64_t timeout_ms = (uint64_t)rto_ms << shift;
        if (timeout_ms > LBT_CC_TIMEOUT_MAX_MS)
            timeout_ms = LBT_CC_TIMEOUT_MAX_MS;
        uint64_t timeout_us = timeout_ms * 1000u;
        // A send time later than now_us counts as no time elapsed, so the subtraction cannot wrap.
        uint64_t elapsed = now_us > b->sent_us ? now_us - b->sent_us : 0;
        // Something sent later has been delivered already. With an allowance of 1000 us and a
        // newest delivered send time of 7000, a block sent at 5000 is lost and one sent at 6500 is
        // not yet.
        int lost = b->sent_us + reo_us < lbt->rack_sent_us;
        if (lost || elapsed >= timeout_us) {
            b->retry++;
            // Remembers why the copy was sent, so that an acknowledgement coming too soon for it
            // can be taken as a sign of reordering.
            b->rack_resent = lost;
            lbt_tx_mark_sent(lbt, b, now_us);
            *start = b->start;
            *end = b->end;
            ret = lost ? LBT_SCAN_LOST : LBT_SCAN_TIMEOUT;
            break;
        }
        flight += len;
        uint64_t due_us = timeout_us;
        // A probe is for a block sent once only, and only if it would come before the regular
        // time-out.
        if (pto_ms > 0 && b->retry == 0 && (uint64_t)pto_ms * 1000u < timeout_us) {
            struct list_head* nx = pos->next;
            // True when no further block can follow this one for now, either because the list ends
            // or because the next unsent block does not fit the window. No later delivery would
            // then reveal its loss, so it gets the shorter probe time.
            int tail = nx == &lbt->list;
            if (!tail && lb_of(nx)->retry < 0) {
                uint32_t nlen = (uint32_t)seq_offset(lb_of(nx)->start, lb_of(nx)->end);
                tail = flight + nlen > cwnd;
            }
            if (tail) {
                due_us = (uint64_t)pto_ms * 1000u;
                if (elapsed >= due_us) {
                    b->retry++;
                    lbt_tx_mark_sent(lbt, b, now_us);
                    *start = b->start;
                    *end = b->end;
                    // Added above while the block counted as on the way; taken off again so that
                    // *inflight excludes the returned block, as in the other cases.
                    flight -= len;
                    ret = LBT_SCAN_PROBE;
                    break;
                }
            }
        }
        // The block is not due yet, so the difference is positive; the smallest one sets the
        // sleep.
        if (due_us - elapsed < m)
            m = due_us - elapsed;
    }
    // Rounded up so the caller does not wake just before the block is due: 1500 us gives 2 ms. -1
    // means that no sent block is waiting for a time-out.
    if (ret == LBT_SCAN_IDLE || ret == LBT_SCAN_BLOCKED)
        *wait = m == UINT64_MAX ? -1 : (int32_t)((m + 999u) / 1000u);
    *inflight = flight;
    pthread_mutex_unlock(&lbt->mutex);
    return ret;
}
