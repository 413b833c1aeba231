#ifndef TUNLINK_SESSION_H
#define TUNLINK_SESSION_H

/*
 * One mapped TCP connection (or one listening port) of a peer, with the
 * data pump that carries its bytes both ways: the context's event loop
 * reads the local socket, runs the sender and writes the local socket; the
 * receive path runs on the rendezvous client's threads and tells the loop.
 */

#include <pthread.h>
#include <stdint.h>

#include "common/common_time.h"
#include "common/seq/lbt.h"
#include "tunlink/proto/ack.pb-c.h"
#include "tunlink/proto/data.pb-c.h"
#include "tunlink/tunlink_engine.h"
#include "tunlink/tunlink_loop.h"
#include "tunlink/tunlink_peer.h"

#define SESSION_RING_SIZE 1048576u
#define SESSION_BUF_MAX   (SESSION_RING_SIZE - 1)
/* Per local read and write: what one system call moves, not what one
 * message carries. */
#define SESSION_READ_MAX  65536u
#define SESSION_WRITE_MAX 65536u
#define SESSION_MSG_MAX   4096u /* one encoded message over the relay */
/* Payload per relayed DATA: the header, four acknowledgement fields, seq
 * and sealing still fit SESSION_MSG_MAX (and the relay's 4096). */
#define SESSION_RELAY_PAYLOAD 4000u
/* A message this short that is all there is to write goes to the local
 * socket from the receiving thread: interactive traffic saves a thread
 * wake-up, bulk traffic keeps the writer's large writes. */
#define SESSION_WRITE_THROUGH_MAX 1024u
/* Encoded messages the sender gathers into one send. */
#define SESSION_BATCH_BYTES  (64u * 1024u)
#define SESSION_P2P_OVERHEAD 48 /* txmtu minus this is the direct-path payload */
#define SESSION_ACK_DELAY_MS TUNLINK_ACK_DELAY_MS
/* Nothing from the peer over the direct path for this long while its data
 * comes over the relay: it left the path, and acknowledgements follow it. */
#define SESSION_P2P_SILENT_MS TUNLINK_ENGINE_DIRECT_SILENT_MS
/* A direction idle this long with nothing owed gives its ring back. */
#define SESSION_RING_IDLE_MS 2000u
#define SESSION_RING_BUSY    ((uint8_t*)1)
/* A local service that does not answer a connect within this is refused. */
#define SESSION_CONNECT_TIMEOUT_S 5

#define SS_EV_EXIT      1u
#define SS_EV_RXDATA    2u
#define SS_EV_DELIVERED 4u
#define SS_EV_LOCAL     8u
#define SS_EV_TXDATA    16u
#define SS_EV_RECEIVED  32u

typedef struct tunlink_session {
    tunlink_peer_t* peer;
    uint8_t type;
    uint32_t rfd; /* peer kind: remote handle; others: remote port */
    int fd;
    uint32_t session;      /* 0 for a listening session */
    uint8_t slot;          /* holds one of the peer's connection slots */
    uint16_t connect_port; /* peer kind: the service its path-test thread connects to */
    uint32_t refcnt;
    void (*release)(struct tunlink_session* ss);
    uint32_t rx_sent;  /* atomic */
    uint32_t tx_acked; /* atomic */
    /* Orders the sender's reads of txbuf before the reader's reuse of the
     * same bytes once an acknowledgement released them. */
    pthread_mutex_t tx_ring_lock;
    /* Held while bytes go from rxbuf to the local socket: by the writer
     * thread, and by the receive path for a short message. */
    pthread_mutex_t rx_write_lock;
    /* Set once the local socket is connected and the loop runs the
     * session: before, the receive path leaves every byte to the loop; atomic */
    uint8_t local_up;
    uint8_t started;  /* atomic: handed to the loop */
    uint8_t exit_req; /* atomic: the exit bit was ever sent */
    uint32_t pending; /* atomic: SS_EV_* bits for the loop's next run */
    tl_loop_item_t item;
    /* The loop's own state of the session, touched on its thread only. */
    uint8_t in_loop, finished, exiting;
    uint8_t reader_done, sender_done, writer_done;
    uint8_t readable, writable, input_open, tx_full;
    uint64_t sender_due_us;  /* the engine's next pass */
    uint64_t tx_read_us;     /* last local read (the transmit ring's idle clock) */
    uint64_t rx_active_us;   /* last local write or data (the receive ring's) */
    uint64_t stuck_since_us; /* an ending session's local socket took nothing since */
    tunlink_engine_out_t out;
    /* The direct-path test at connection start, run by the loop. */
    uint8_t pt_wanted, pt_listening, pt_tries;
    void* pt;
    uint64_t pt_try_end_us, pt_ready_us, pt_poll_us;
    uint8_t p2p; /* atomic */
    /* Monotonic ms of the last data from the peer over the direct path (or
     * of the switch to it); atomic */
    uint64_t p2p_rx_ms;
    uint8_t p2r_pending; /* the sender owes the host a path-change report; atomic */
    /* Bytes received since the sender last looked; atomic. A hole, or
     * enough for an acknowledgement, posts the session; the first of them only
     * when it would not look within the acknowledgement delay anyway. */
    uint32_t rx_unseen;
    /* When the sender's next pass is due (grtc_now_us() clock), 0 while it
     * runs; atomic. Work due later than that need not post the session. */
    uint64_t sender_wake_us;
    uint32_t delivered_unseen; /* bytes written locally since the sender looked; atomic */
    /* Held by the loop while the sender runs, and by the session-info call
     * that reads its round trip. The engine's passes and everything below
     * up to the stats run only under it. */
    pthread_mutex_t send_lock;
    tunlink_engine_t eng;
    uint8_t* tx_batch;           /* messages of one send, made on first use */
    void* probe;                 /* the direct-path probe the engine asked for */
    tunlink_session_stats stats; /* fields added atomically */
    /* Rings, mapped when data comes and given back once a direction has
     * been idle for SESSION_RING_IDLE_MS with nothing owed. txbuf is the
     * local reader's; it changes under tx_ring_lock. rxbuf is given back
     * by the local writer: it parks SESSION_RING_BUSY there and waits out
     * rx_users, the receive threads inside it. */
    uint8_t* txbuf;
    uint8_t* rxbuf;    /* atomic */
    uint32_t rx_users; /* atomic */
} tunlink_session_t;

tunlink_session_t* session_create(tunlink_peer_t* peer, uint32_t rfd, int fd, uint32_t session,
                                  uint8_t type);
int session_attach(tunlink_session_t* ss);
void session_detach(tunlink_session_t* ss);
void session_destroy(tunlink_session_t* ss);
void session_retain(tunlink_session_t* ss);
void session_release(tunlink_session_t* ss);
/* The counters so far and the direct path's smoothed round trip (0: none). */
void session_read_stats(tunlink_session_t* ss, tunlink_session_stats* st, uint32_t* srtt_us);
/* A fresh session number: random, never 0, not held by a live session here. */
uint32_t session_productor(void);
/* Gives a number back once its session is gone. */
void session_number_free(uint32_t s);
/* Replaces the random source (tests only; NULL restores it). */
void session_productor_set_source(uint32_t (*source)(void));
/* The session's key in its peer's map of its kind. */
uint32_t session_key(const tunlink_session_t* ss);
/* The fd field of messages this session sends (direction in bit 31). */
uint32_t session_wire_fd(const tunlink_session_t* ss);
int session_start(tunlink_session_t* ss);

/* Receive path, on the rendezvous client's threads. */
void deal_data(tunlink_session_t* ss, const Tunlink__Data* data, int reliable);
void deal_ack(tunlink_session_t* ss, const Tunlink__Ack* ack);
void session_deal_ack(tunlink_session_t* ss, uint32_t last_seq, uint32_t buf_last_seq,
                      uint32_t cseq_start, uint32_t cseq_end);
int do_p2ss(tunlink_session_t* ss, const uint8_t* data, uint32_t seq, uint32_t len, int reliable);

/* Starts a new connection, with its path test; owns the creator's
 * reference. The serving end connects its service first. */
int session_spawn_css(tunlink_session_t* ss);
/* Tells the session's run on the loop (SS_EV_* bits), from any thread. */
void ss_signal(tunlink_session_t* ss, uint32_t bits);

#endif
