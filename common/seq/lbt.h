#ifndef COMMON_SEQ_LBT_H
#define COMMON_SEQ_LBT_H

/*
 * Block sequence table: which byte ranges of one direction of a session
 * have arrived (receive table, blocks are holes) or are still
 * unacknowledged (transmit table, blocks are ranges on the way).
 * Only sequence ranges and timers live here; the bytes stay in the
 * session's rings.
 */

#include <pthread.h>
#include <stdint.h>

#include "common/common_list.h"
#include "common/common_time.h"

/* Sequence numbers are byte counts modulo 2^32; compare only through this. */
static inline int32_t seq_offset(uint32_t a, uint32_t b)
{
    return (int32_t)(b - a);
}

/* Position of s in a ring of m + 1 bytes. */
static inline uint32_t seq_pos(uint32_t s, uint32_t m)
{
    return s % (m + 1);
}

static inline uint32_t min2(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

static inline uint32_t min3(uint32_t a, uint32_t b, uint32_t c)
{
    return min2(min2(a, b), c);
}

typedef struct lb {
    uint32_t start;
    uint32_t end;
    int32_t retry;   /* transmit: -1 never sent, else retransmissions so far */
    int rack_resent; /* transmit: last sent again because a later block was acknowledged */
    grtc_time_t ts;  /* transmit: last transmission; receive: hole found */
    /* transmit, paced sending (lbt_scan_cc): last transmission in us, and the
     * table's delivery state at that moment, for delivery-rate samples */
    uint64_t sent_us;
    uint64_t p_delivered;
    uint64_t p_delivered_us;
    uint64_t p_first_sent_us;
    struct list_head link;
} lb_t;

#define LBT_RX_PREV_MAX 16

typedef struct lbt {
    pthread_mutex_t mutex;
    struct list_head list;
    int32_t max_retry;
    uint32_t rto; /* ms */
    uint32_t lseq_start;
    uint32_t lseq_end;
    uint32_t cseq_start;
    uint32_t cseq_end;
    /* Receive side: ranges the selective range left since the last
     * lbt_rxbuf_takeprev, newest last. An acknowledgement names one range,
     * so without these the bytes of a range that a new hole cut short look
     * lost to the sender and go out again. */
    uint32_t prev_start[LBT_RX_PREV_MAX];
    uint32_t prev_end[LBT_RX_PREV_MAX];
    int prev_n;
    /* Receive holes by their end, so that a block finds its place in
     * O(log n) however many holes a peer has made (lbt.cpp). */
    void* rx_index;
    /* Transmit side, paced sending: bytes acknowledged so far and when, the
     * send time that opened the current sampling interval, and the latest
     * send time among acknowledged blocks (a block sent well before it and
     * still unacknowledged is lost). */
    uint64_t tx_delivered;
    uint64_t tx_delivered_us;
    uint64_t tx_first_sent_us;
    uint64_t rack_sent_us;
    /* A block sent again as lost was answered too soon for the copy: the
     * path reorders, and a block needs more time before it counts as lost. */
    int reordering_seen;
    uint32_t min_rtt_us; /* as the sender last gave it to lbt_scan_cc */
    /* What acknowledgements brought since lbt_txbuf_takeack last ran. */
    uint32_t ack_bytes;
    int64_t ack_rtt_us; /* newest sample from an original transmission, -1 none */
    uint64_t ack_newest_sent_us;
    uint64_t ack_prior_delivered;
    uint64_t ack_prior_delivered_us;
    uint64_t ack_send_elapsed_us;
} lbt_t;

/* What the acknowledgements since the last call brought, for the sender's
 * estimators. */
typedef struct lbt_ackinfo {
    uint32_t acked_bytes;
    int64_t rtt_us;            /* -1: no sample (only retransmitted bytes acknowledged) */
    uint64_t delivered;        /* all bytes acknowledged so far */
    uint64_t prior_delivered;  /* delivered when the newest acknowledged block was sent */
    uint64_t rate_delivered;   /* bytes of the delivery-rate sample */
    uint64_t rate_interval_us; /* its interval; 0: no sample */
} lbt_ackinfo_t;

/* lbt_scan_cc results besides LBT_SCAN_IDLE and LBT_SCAN_FIRST */
enum {
    LBT_SCAN_LOST = 3,    /* retransmission: a later block was acknowledged */
    LBT_SCAN_TIMEOUT = 4, /* retransmission: its time-out expired */
    LBT_SCAN_BLOCKED = 5, /* something to send, but the window is full */
    LBT_SCAN_PROBE = 6,   /* the last block sent again: nothing after it could
                           * show its loss (tail loss probe) */
};

/* lbt_scan results */
enum {
    LBT_SCAN_GIVEUP = -1,
    LBT_SCAN_IDLE = 0,
    LBT_SCAN_FIRST = 1,
    LBT_SCAN_RETRY = 2,
};

lbt_t* lbt_init(int32_t max_retry, uint32_t rto);
void lbt_reconf(lbt_t* lbt, int32_t max_retry, uint32_t rto);
void lbt_free(lbt_t* lbt);
uint32_t lbt_seq_start(lbt_t* lbt);
uint32_t lbt_seq_end(lbt_t* lbt);

lb_t* lb_create(uint32_t start, uint32_t end, int32_t retry, const grtc_time_t* ts);

/* Receive side. */
int lbt_rxbuf_gotblk(lbt_t* lbt, uint32_t blk_start, uint32_t blk_end);
int lbt_blk_is_lost(lbt_t* lbt, uint32_t start, uint32_t end);
void lbt_rxbuf_getcseq(lbt_t* lbt, uint32_t* cseq_start, uint32_t* cseq_end);
/* The ranges the selective range moved away from since the last call that
 * still lie beyond the in-order data, oldest first (at most max, and at most
 * LBT_RX_PREV_MAX); forgets them. Returns how many. */
int lbt_rxbuf_takeprev(lbt_t* lbt, uint32_t* starts, uint32_t* ends, int max);
/* Copies the block into the ring (which it must not cross) if those bytes
 * are missing, and records it: 1 copied, 0 duplicate, -1 already delivered. */
int lbt_rxbuf_putblk(lbt_t* lbt, uint32_t start, uint32_t end, uint8_t* ring, uint32_t ring_size,
                     const uint8_t* data);

/* Transmit side. */
void lbt_txbuf_putblk(lbt_t* lbt, uint32_t blk_end);
/* 0, or -1 when the acknowledgement names bytes never entered (dropped). */
int lbt_txbuf_gotacklseq(lbt_t* lbt, uint32_t lseq);
int lbt_txbuf_gotackcseq(lbt_t* lbt, uint32_t cseq_start, uint32_t cseq_end);
int lbt_txbuf_gotnaklb(lbt_t* lbt, uint32_t start, uint32_t end);
void lbt_reload(lbt_t* lbt);
int lbt_isempty(lbt_t* lbt);
int lbt_scan(lbt_t* lbt, uint32_t* start, uint32_t* end, int32_t* wait);
/* lbt_scan against a given time and jitter draw (0..39); what lbt_scan runs. */
int lbt_scan_at(lbt_t* lbt, const grtc_time_t* now, uint32_t jitter, uint32_t* start, uint32_t* end,
                int32_t* wait);

/* The acknowledgement ranges below, with the time of arrival given. */
int lbt_txbuf_gotack_at(lbt_t* lbt, uint32_t lseq, uint32_t cseq_start, uint32_t cseq_end,
                        uint64_t now_us);
/* Moves the acknowledgement report into *out and clears it; 1 when bytes
 * were acknowledged since the last call, else 0. */
int lbt_txbuf_takeack(lbt_t* lbt, lbt_ackinfo_t* out);
/*
 * Next range to send under a congestion window: a retransmission first (a
 * block sent more than a quarter of min_rtt_us, at least 1 ms, before an
 * acknowledged one: LOST; one whose
 * time-out rto_ms, doubled per retransmission, expired: TIMEOUT), then the
 * first unsent block if the bytes in flight leave room for it within
 * cwnd (FIRST), else BLOCKED. IDLE and BLOCKED give in *wait the ms until the
 * next time-out (-1: none); *inflight is the bytes on the way that are
 * neither lost nor timed out. A last block sent once and unanswered for
 * pto_ms (0: never) while nothing new may follow it is sent again (PROBE).
 * A first send takes at most burst bytes (0: the whole block); the rest of
 * the block stays unsent behind it.
 */
int lbt_scan_cc(lbt_t* lbt, uint64_t now_us, uint32_t rto_ms, uint32_t pto_ms, uint32_t min_rtt_us,
                uint32_t cwnd, uint32_t burst, uint32_t* start, uint32_t* end, int32_t* wait,
                uint32_t* inflight);

/* Retransmission time-out of a block, in ms (exposed for tests). */
uint32_t lbt_timeout_ms(int32_t max_retry, uint32_t rto, int32_t retry, uint32_t jitter);

#endif
