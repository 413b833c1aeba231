#ifndef TUNLINK_SENDPOL_H
#define TUNLINK_SENDPOL_H

/*
 * The sender thread's timing decisions, as pure functions of what it
 * observed and of the clock it passes in: when an acknowledgement leaves,
 * when the direct path counts as lost, and when a session that fell back to
 * the relay probes the direct path again.
 */

#include <stdint.h>

#define TUNLINK_ACK_DELAY_MS 10
/* Received bytes not yet acknowledged that make an acknowledgement due at
 * once: the peer's window and its round-trip samples need them. */
#define TUNLINK_ACK_EVERY_BYTES (16u * 1024u)
/* Delivered bytes not yet reported that make an acknowledgement due at once
 * (the peer may have only its ring in flight). */
#define TUNLINK_ACK_DELIVERED_BYTES (256u * 1024u)
/* The direct path's smallest window. The peer's acknowledgements come from
 * another thread after a wake-up, so on a fast short path a window of a few
 * acknowledgement strides idles between them (loopback: 141-151 MB/s with
 * 32 KiB, 166-260 MB/s with this); pacing still holds the rate on slow links. */
#define TUNLINK_CC_MIN_WINDOW_BYTES (16u * TUNLINK_ACK_EVERY_BYTES)

/* What the sender knows when it considers acknowledging. */
typedef struct tunlink_ack_state {
    int pending;            /* something arrived or was delivered since the last report */
    int32_t since_send_ms;  /* since the sender's last message of any kind */
    uint32_t new_in_order;  /* bytes received in order since the last report */
    uint32_t new_delivered; /* bytes written locally since the last report */
    int new_hole;           /* out-of-order data the last report did not show */
} tunlink_ack_state_t;

/* 1: acknowledge now; 0: not now, and *wait_ms lowered to when it is due. */
int tunlink_ack_due(const tunlink_ack_state_t* s, int32_t* wait_ms);

/*
 * Loss on the direct path, counted per round trip: a round whose loss
 * reaches TUNLINK_LOSS_BAD_PCT is bad, and so is every round-trip time-out
 * that passes with data outstanding and nothing acknowledged (once that
 * silence reaches TUNLINK_LOSS_SILENT_MIN_MS). After
 * TUNLINK_LOSS_BAD_ROUNDS bad rounds in a row that span at least
 * TUNLINK_LOSS_BAD_MIN_MS the path is given up.
 */
/* Half: an acknowledgement names one selective range, so when a burst leaves
 * several holes before the peer acknowledges, the ranges between them look
 * lost too; a real loss of half is still far beyond any link's own. */
#define TUNLINK_LOSS_BAD_PCT    50u
#define TUNLINK_LOSS_BAD_ROUNDS 6u
/* Round trips that carried less than this are pooled with the next: a
 * fraction of a handful of datagrams says nothing. */
#define TUNLINK_LOSS_ROUND_MIN_BYTES (32u * 1024u)
/* Silence counts only once it lasts this long: at the smallest time-out a
 * retransmission lost three times in a row (200 + 400 + 800 ms) already
 * spans six rounds, and that is bad luck on a lossy path, not a dead one. */
#define TUNLINK_LOSS_SILENT_MIN_MS 2000u
/* On a short path six rounds pass in a few milliseconds: a stalled receiver
 * or one burst must not cost the path. */
#define TUNLINK_LOSS_BAD_MIN_MS 1000u

typedef struct tunlink_lossmon {
    uint64_t round_acked;
    uint64_t round_lost;
    uint32_t bad_rounds;
    uint64_t bad_since_ms;   /* when the first of the bad rounds began */
    uint64_t round_start_ms; /* when the current round began */
    uint64_t progress_ms;    /* last acknowledgement, or start of the outstanding data */
    uint32_t silent_rounds;
} tunlink_lossmon_t;

void tunlink_lossmon_init(tunlink_lossmon_t* m, uint64_t now_ms);
/* An acknowledgement of acked bytes; round_start when it began a round trip. */
void tunlink_lossmon_on_ack(tunlink_lossmon_t* m, uint32_t acked, int round_start, uint64_t now_ms);
/* Bytes found lost and sent again. */
void tunlink_lossmon_on_lost(tunlink_lossmon_t* m, uint32_t bytes);
/* 1 when the direct path should be given up. outstanding: bytes on the way. */
int tunlink_lossmon_check(tunlink_lossmon_t* m, uint32_t outstanding, uint32_t rto_ms,
                          uint64_t now_ms);

/*
 * Probing the direct path after a fall-back: first after
 * TUNLINK_PATHBACK_FIRST_MS, then at doubling intervals up to
 * TUNLINK_PATHBACK_MAX_MS. A probe is answered within TUNLINK_PATHBACK_WAIT_MS
 * or counts as failed.
 */
#define TUNLINK_PATHBACK_FIRST_MS 5000u
#define TUNLINK_PATHBACK_MAX_MS   60000u
#define TUNLINK_PATHBACK_WAIT_MS  2000u

enum {
    TUNLINK_PATHBACK_IDLE = 0,  /* nothing to do now */
    TUNLINK_PATHBACK_PROBE = 1, /* send a probe now */
    TUNLINK_PATHBACK_BACK = 2,  /* the probe was answered: move back */
};

typedef struct tunlink_pathback {
    int armed;
    int probing;
    uint32_t interval_ms;
    uint64_t next_ms;     /* next probe */
    uint64_t deadline_ms; /* of the probe on the way */
} tunlink_pathback_t;

void tunlink_pathback_init(tunlink_pathback_t* p);
/* The session fell back to the relay at now_ms. */
void tunlink_pathback_arm(tunlink_pathback_t* p, uint64_t now_ms);
/* What to do at now_ms; answered: a probe answer has come in. */
int tunlink_pathback_step(tunlink_pathback_t* p, int answered, uint64_t now_ms);
/* ms until the next step has something to do (-1: never). */
int32_t tunlink_pathback_wait_ms(const tunlink_pathback_t* p, uint64_t now_ms);

#endif
