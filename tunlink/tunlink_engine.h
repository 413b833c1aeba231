#ifndef TUNLINK_ENGINE_H
#define TUNLINK_ENGINE_H

/*
 * The sending side of one session as a machine that is told the time: its
 * two sequence tables, the direct path's round-trip estimate, congestion
 * control, pacing and loss watch, the path it sends on and the way back to
 * the direct path, and what its acknowledgements have told the peer.
 * No threads, locks of its own, clock or sockets: a pass takes what the
 * carrier saw and the time, and gives the actions to carry out and when to
 * call again. The carrier serialises passes; only the calls marked as table
 * inputs below may come from other threads, as the tables lock themselves.
 */

#include <stdint.h>

#include "common/seq/lbt.h"
#include "tunlink/tunlink_cc.h"
#include "tunlink/tunlink_rtt.h"
#include "tunlink/tunlink_sendpol.h"

/* Longest wait between two passes. */
#define TUNLINK_ENGINE_WAIT_MAX_MS 1000
/* A session on the direct path with nothing to send for this long leaves it. */
#define TUNLINK_ENGINE_DIRECT_IDLE_MS 5000u
/* An acknowledgement that went out only over the direct path is repeated over
 * the relay when nothing else happened for this long. */
#define TUNLINK_ENGINE_ACK_REPEAT_MS 1000u
/* Nothing from the peer over the direct path for this long: acknowledge over
 * the relay, as the peer may have left the path. */
#define TUNLINK_ENGINE_DIRECT_SILENT_MS 1000u

/* What woke the carrier since its last pass. */
#define TUNLINK_ENGINE_EXIT      1u /* the session ends: flush over the relay */
#define TUNLINK_ENGINE_RECEIVED  2u /* data arrived from the peer */
#define TUNLINK_ENGINE_DELIVERED 4u /* bytes were written to the local socket */
#define TUNLINK_ENGINE_TXDATA    8u /* local data was read, or a pass asked to run again */

enum {
    TUNLINK_ENGINE_SEND = 1,     /* [start, end) as DATA; direct: on the direct path */
    TUNLINK_ENGINE_ACK,          /* a lone acknowledgement; direct: on the direct path */
    TUNLINK_ENGINE_TO_RELAY,     /* the session now sends over the relay; lost: the direct
                                  * path failed, else the peer left it first */
    TUNLINK_ENGINE_LEAVE_DIRECT, /* idle on the direct path: leave it */
    TUNLINK_ENGINE_PROBE,        /* probe the direct path (a new probe replaces the last) */
    TUNLINK_ENGINE_PROBE_END,    /* no probe is wanted */
    TUNLINK_ENGINE_TO_DIRECT,    /* a probe was answered: the session is back on the direct path */
};

typedef struct tunlink_engine_action {
    int kind;
    int direct;
    int retrans; /* SEND: a retransmission */
    int lost;    /* TO_RELAY */
    uint32_t start;
    uint32_t end;
} tunlink_engine_action_t;

/* What the carrier observed, as of the pass. */
typedef struct tunlink_engine_in {
    uint32_t wake;            /* TUNLINK_ENGINE_* bits */
    int direct;               /* the session is on the direct path */
    int peer_left;            /* the peer left the direct path and the session followed */
    int probe_answered;       /* the probe on the way was answered */
    uint32_t mss;             /* direct-path payload per message */
    uint32_t delivered;       /* position written to the local socket */
    uint64_t direct_heard_ms; /* last data from the peer over the direct path */
} tunlink_engine_in_t;

#define TUNLINK_ENGINE_ACTIONS_MAX 3

typedef struct tunlink_engine_out {
    int n;
    tunlink_engine_action_t act[TUNLINK_ENGINE_ACTIONS_MAX];
    int scan;         /* the table scan's result (LBT_SCAN_*) */
    int32_t wait_ms;  /* call again within this, 0..TUNLINK_ENGINE_WAIT_MAX_MS */
    uint32_t pace_us; /* the pacer's wait, 0: none */
    uint32_t again;   /* TUNLINK_ENGINE_TXDATA: the next pass is due at once */
} tunlink_engine_out_t;

typedef struct tunlink_engine {
    lbt_t* tx;
    lbt_t* rx;
    uint32_t jitter;       /* state of the relay time-outs' jitter */
    uint64_t last_send_us; /* of data or an acknowledgement */
    int ack_pending;       /* an acknowledgement waits out its delay */
    /* The latest acknowledgement state went out over the direct path only,
     * and when. */
    int ack_unconfirmed;
    uint64_t ack_us;
    uint32_t ack_reported;    /* the delivered position the last message carried */
    uint32_t ack_reported_rx; /* its in-order position */
    uint32_t ack_reported_ce; /* and the end of its selective range */
    /* The direct path's estimate, controller, loss watch and, after a
     * fall-back, the probes that bring it back. */
    int cc_active;
    tunlink_rtt_t rtt;
    tunlink_cc_t cc;
    tunlink_lossmon_t lossmon;
    tunlink_pathback_t pathback;
    int probing; /* a PROBE action is outstanding */
    uint32_t inflight;
    /* Where the direct path's sender waited, for the closing debug line. */
    struct {
        uint64_t sends, pace_blocks, cwnd_blocks;
        uint64_t pace_us, cwnd_us; /* time until the next scan */
        uint64_t blocked_us;       /* when the last block began, 0: none */
        int blocked_by_pace;
    } stat;
} tunlink_engine_t;

/* Tables on the relay's settings; seed varies the relay time-outs. 0, or -1. */
int tunlink_engine_init(tunlink_engine_t* e, uint64_t now_us, uint32_t seed);
void tunlink_engine_free(tunlink_engine_t* e);

/* Table inputs, safe from any thread. */
/* Local bytes up to end are ready to send. */
void tunlink_engine_on_read(tunlink_engine_t* e, uint32_t end);
/* The peer's acknowledgement fields; 0, or -1 when they name bytes never sent. */
int tunlink_engine_on_ack(tunlink_engine_t* e, uint32_t in_order, uint32_t cseq_start,
                          uint32_t cseq_end, uint64_t now_us);
/* The direct path works: its tables' settings. */
void tunlink_engine_direct_ready(tunlink_engine_t* e);
/* The peer left the direct path: everything unacknowledged goes again over
 * the relay (the next pass is told with in->peer_left). */
void tunlink_engine_on_peer_left(tunlink_engine_t* e);
/* Nothing is left unacknowledged: a session that ends may go. */
int tunlink_engine_flushed(tunlink_engine_t* e);

void tunlink_engine_out_reset(tunlink_engine_out_t* out);
/* One pass: what is due at now_us. */
void tunlink_engine_pass(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                         tunlink_engine_out_t* out);
/* The first step of a pass alone, for a sender that only has fresh data
 * (out reset first): the scan's result, with a SEND or TO_RELAY action in out
 * when it has one. */
int tunlink_engine_scan(tunlink_engine_t* e, const tunlink_engine_in_t* in, uint64_t now_us,
                        tunlink_engine_out_t* out);
/* Microseconds the carrier may sleep after a pass. */
uint64_t tunlink_engine_sleep_us(const tunlink_engine_out_t* out);

/* The carrier sent [start, end) over the relay: nothing to keep. */
void tunlink_engine_on_relay_sent(tunlink_engine_t* e, uint32_t start, uint32_t end,
                                  uint64_t now_us);
/* The acknowledgement fields a message carries now. */
void tunlink_engine_ack_fields(tunlink_engine_t* e, uint32_t delivered, uint32_t* last_seq,
                               uint32_t* in_order, uint32_t* cs, uint32_t* ce);
/* A message with acknowledgement fields went out; lone: an ACK message. */
void tunlink_engine_on_ack_sent(tunlink_engine_t* e, int direct, int lone, uint32_t last_seq,
                                uint32_t in_order, uint32_t ce, uint64_t now_us);
/* Acknowledgements go on the direct path while the peer is heard there. */
int tunlink_engine_ack_direct(const tunlink_engine_in_t* in, uint64_t now_us);

#endif
