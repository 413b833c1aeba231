#ifndef TUNLINK_CC_H
#define TUNLINK_CC_H

/*
 * Congestion control and pacing of a session's direct path, after the
 * published BBR algorithm (version 1): the bottleneck rate is the largest
 * delivery rate seen over the last ten round trips, the propagation delay
 * the smallest round trip of the last ten seconds; the sender paces at a gain
 * times that rate and keeps one and a half times their product in flight
 * (or the rate times the measured round trip, when others keep a queue
 * standing). Random loss does not shrink the window, which is what a lossy
 * long link needs.
 * Above the window, the session's ring bounds what is in flight: at most
 * 1 MiB beyond what the peer has written out, so on a 200 ms path with 1%
 * loss, where lost blocks hold the ring for a round trip or more, the ring
 * and not the window limits the rate (about 5 MB/s without loss).
 * Pure: every input, the clock included, comes from the caller.
 */

#include <stdint.h>

#define TUNLINK_CC_BW_ROUNDS      10
#define TUNLINK_CC_MIN_RTT_WIN_US 10000000u
#define TUNLINK_CC_PROBE_RTT_US   200000u
#define TUNLINK_CC_INIT_PKTS      10u
#define TUNLINK_CC_MIN_PKTS       4u
#define TUNLINK_CC_PACE_CREDIT_US 1000u
#define TUNLINK_CC_QUANTUM_US     1000u
#define TUNLINK_CC_QUANTUM_MAX    65536u
/* Rounds per slot of the burst excess filter (two slots). */
#define TUNLINK_CC_EXTRA_ROUNDS 5u
/* The burst excess never adds more than the rate over this. */
#define TUNLINK_CC_EXTRA_MAX_US 100000u

enum {
    TUNLINK_CC_STARTUP = 0,
    TUNLINK_CC_DRAIN = 1,
    TUNLINK_CC_PROBE_BW = 2,
    TUNLINK_CC_PROBE_RTT = 3,
};

/* One acknowledgement event as the transmit table reports it. */
typedef struct tunlink_cc_ack {
    uint32_t acked_bytes;
    int64_t rtt_us;           /* -1: none */
    uint64_t delivered;       /* all bytes acknowledged so far */
    uint64_t prior_delivered; /* delivered when the newest acknowledged block was sent */
    uint64_t rate_delivered;
    uint64_t rate_interval_us; /* 0: no rate sample */
    uint32_t inflight;         /* bytes still on the way */
} tunlink_cc_ack_t;

typedef struct tunlink_cc {
    uint32_t mss;
    uint32_t min_cwnd;
    int mode;
    uint64_t bw_round[TUNLINK_CC_BW_ROUNDS]; /* largest rate per round, bytes/s */
    uint64_t round;
    uint64_t next_round_delivered;
    int round_start; /* the last acknowledgement began a round */
    uint64_t btlbw;  /* bytes/s, 0 until the first sample */
    uint32_t min_rtt_us;
    uint32_t srtt_us; /* smoothed round trip, queueing included */
    uint64_t min_rtt_stamp_us;
    uint64_t round_lost;      /* bytes found lost in this round */
    uint64_t round_delivered; /* delivered when this round began */
    uint64_t full_bw;
    uint32_t full_bw_rounds;
    int filled; /* startup found the bottleneck */
    int cycle;
    uint64_t cycle_stamp_us;
    uint64_t probe_rtt_done_us;
    uint32_t probe_min_us;    /* smallest round trip during the probe */
    uint32_t pacing_gain_pct; /* per cent */
    uint32_t cwnd_gain_pct;
    uint32_t cwnd;
    uint32_t prior_cwnd; /* before a time-out, restored on the next acknowledgement */
    /* Acknowledgements that come in bursts (a peer that acknowledges late,
     * from a thread that must first be woken) deliver more than the rate
     * explains; the window carries that excess too, or the sender idles. */
    uint64_t agg_stamp_us;   /* start of the current burst epoch */
    uint64_t agg_acked;      /* bytes acknowledged in it */
    uint32_t extra_acked[2]; /* largest excess per half of the filter window */
    int extra_slot;
    uint64_t extra_round; /* round at which the slot last changed */
    uint64_t loss_round;  /* one past the last round that lost, 0: none */
    uint64_t next_send_us;
} tunlink_cc_t;

/* min_cwnd: the window never shrinks below it (at least TUNLINK_CC_MIN_PKTS
 * datagrams); a peer that acknowledges only every so many bytes needs more. */
void tunlink_cc_init(tunlink_cc_t* cc, uint32_t mss, uint32_t min_cwnd, uint64_t now_us);
void tunlink_cc_on_ack(tunlink_cc_t* cc, const tunlink_cc_ack_t* a, uint64_t now_us);
/* Bytes found lost (a later block was acknowledged). */
void tunlink_cc_on_loss(tunlink_cc_t* cc, uint32_t bytes);
/* A retransmission time-out fired: little may be in flight until an
 * acknowledgement comes back. */
void tunlink_cc_on_timeout(tunlink_cc_t* cc);
uint32_t tunlink_cc_cwnd(const tunlink_cc_t* cc);
/* Bytes per second at which the sender spaces its datagrams. */
uint64_t tunlink_cc_pacing_rate(const tunlink_cc_t* cc);
/* Microseconds until the next datagram may leave (0: now). */
uint32_t tunlink_cc_pace_wait_us(const tunlink_cc_t* cc, uint64_t now_us);
void tunlink_cc_on_send(tunlink_cc_t* cc, uint32_t bytes, uint64_t now_us);
/* Most bytes to send in one go: about TUNLINK_CC_QUANTUM_US at the pacing
 * rate, whole datagrams, at least two and at most TUNLINK_CC_QUANTUM_MAX. */
uint32_t tunlink_cc_send_quantum(const tunlink_cc_t* cc);

#endif
