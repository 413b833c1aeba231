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
    int32_t retry; /* transmit: -1 never sent, else retransmissions so far */
    grtc_time_t ts;     /* transmit: last transmission; receive: hole found */
    struct list_head link;
} lb_t;

typedef struct lbt {
    pthread_mutex_t mutex;
    struct list_head list;
    int32_t max_retry;
    uint32_t rto; /* ms */
    uint32_t lseq_start;
    uint32_t lseq_end;
    uint32_t cseq_start;
    uint32_t cseq_end;
    /* Receive holes by their end, so that a block finds its place in
     * O(log n) however many holes a peer has made (lbt.cpp). */
    void* rx_index;
} lbt_t;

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
int lbt_scan_at(lbt_t* lbt, const grtc_time_t* now, uint32_t jitter, uint32_t* start,
                uint32_t* end, int32_t* wait);

/* Retransmission time-out of a block, in ms (exposed for tests). */
uint32_t lbt_timeout_ms(int32_t max_retry, uint32_t rto, int32_t retry, uint32_t jitter);

#endif
