#include "tunlink/tunlink_session.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common/common_log.h"
#include "common/common_net.h"
#include "common/common_time.h"
#include "common/mrthread/mrthread_thread.h"
#include "tunlink/tunlink_context.h"
#include "tunlink/tunlink_loop.h"
#include "tunlink/tunlink_pathtest.h"
#include "tunlink/protomsg.h"
#include "tunlink/tunlink_secure.h"

#define STAT_ADD(ss, field, n) \
    __atomic_fetch_add(&(ss)->stats.field, (uint64_t)(n), __ATOMIC_RELAXED)

/* ---- threads and sockets ---- */

/* True while the peer has been heard over the direct path lately. */
static bool ss_p2p_heard(tunlink_session_t* ss)
{
    return grtc_now_ms() - __atomic_load_n(&ss->p2p_rx_ms, __ATOMIC_ACQUIRE) <
           SESSION_P2P_SILENT_MS;
}

/* ---- rings ---- */

static uint8_t* ss_ring_map(void)
{
    void* p = mmap(NULL, SESSION_RING_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0);
    if (p == MAP_FAILED) {
        TL_LOG("[error]: no memory for a ring");
        return NULL;
    }
    return (uint8_t*)p;
}

static void ss_ring_unmap(uint8_t* ring)
{
    if (ring != NULL && ring != SESSION_RING_BUSY)
        munmap(ring, SESSION_RING_SIZE);
}

static void ss_rx_ring_leave(tunlink_session_t* ss)
{
    __atomic_sub_fetch(&ss->rx_users, 1, __ATOMIC_SEQ_CST);
}

/* The receive ring for a receive thread, mapped on first use, or NULL when
 * there is no memory; the caller leaves it with ss_rx_ring_leave. */
static uint8_t* ss_rx_ring_enter(tunlink_session_t* ss)
{
    for (;;) {
        __atomic_add_fetch(&ss->rx_users, 1, __ATOMIC_SEQ_CST);
        uint8_t* ring = __atomic_load_n(&ss->rxbuf, __ATOMIC_SEQ_CST);
        if (ring != NULL && ring != SESSION_RING_BUSY)
            return ring;
        if (ring == NULL) {
            uint8_t* fresh = ss_ring_map();
            if (fresh == NULL) {
                ss_rx_ring_leave(ss);
                return NULL;
            }
            if (__atomic_compare_exchange_n(&ss->rxbuf, &ring, fresh, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST))
                return fresh;
            ss_ring_unmap(fresh);
        }
        /* Another thread mapped one, or the writer is giving it back. */
        ss_rx_ring_leave(ss);
        if (ring == SESSION_RING_BUSY)
            sched_yield();
    }
}

/* ---- objects ---- */

/*
 * Session numbers are drawn at random so that no one can guess the number
 * of a connection they are not part of; the live ones are kept to avoid
 * handing out a number twice.
 */
static u32map_t* g_live_numbers;
static pthread_once_t g_live_once = PTHREAD_ONCE_INIT;
static uint32_t (*g_number_source)(void);

static void live_numbers_init(void)
{
    g_live_numbers = u32map_init();
    TL_ASSERT(g_live_numbers != NULL);
}

static uint32_t random_u32(void)
{
    uint32_t v = 0;
    while (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) {
        /* Only a signal can cut a 4-byte read short. */
        TL_ASSERT(errno == EINTR);
    }
    return v;
}

uint32_t session_productor(void)
{
    pthread_once(&g_live_once, live_numbers_init);
    uint32_t (*source)(void) = __atomic_load_n(&g_number_source, __ATOMIC_ACQUIRE);
    for (;;) {
        uint32_t s = source != NULL ? source() : random_u32();
        /* The map stores any non-null pointer; the number is the key. */
        if (s != 0 && u32map_add(g_live_numbers, s, g_live_numbers) == 0)
            return s;
    }
}

void session_number_free(uint32_t s)
{
    pthread_once(&g_live_once, live_numbers_init);
    u32map_del_specified(g_live_numbers, s, g_live_numbers);
}

void session_productor_set_source(uint32_t (*source)(void))
{
    __atomic_store_n(&g_number_source, source, __ATOMIC_RELEASE);
}

uint32_t session_key(const tunlink_session_t* ss)
{
    return ss->type == SS_TYPE_PEER ? ss->rfd : (uint32_t)ss->fd;
}

uint32_t session_wire_fd(const tunlink_session_t* ss)
{
    if (ss->type == SS_TYPE_PEER)
        return ss->rfd | TUNLINK_FD_PEER_FLAG;
    return (uint32_t)ss->fd;
}

static tunlink_context_t* ss_ctx(const tunlink_session_t* ss)
{
    return ss->peer->context;
}

static int ss_send_relay(tunlink_session_t* ss, const uint8_t* buf, size_t len)
{
    tunlink_context_t* c = ss_ctx(ss);
    return secure_send(c, ss->peer->name, ss->peer->session, buf, (int)len, 0) == (int)len ? 0 : -1;
}

static int ss_send_p2p(tunlink_session_t* ss, const uint8_t* buf, size_t len)
{
    tunlink_context_t* c = ss_ctx(ss);
    return secure_send(c, ss->peer->name, ss->peer->session, buf, (int)len, 1) == (int)len ? 0 : -1;
}

/* The counters are added atomically by several threads. */
static void session_load_stats(tunlink_session_t* ss, tunlink_session_stats* st)
{
    st->relay_tx_bytes = __atomic_load_n(&ss->stats.relay_tx_bytes, __ATOMIC_RELAXED);
    st->p2p_tx_bytes = __atomic_load_n(&ss->stats.p2p_tx_bytes, __ATOMIC_RELAXED);
    st->p2p_tx_msgs = __atomic_load_n(&ss->stats.p2p_tx_msgs, __ATOMIC_RELAXED);
    st->p2p_tx_retrans_msgs = __atomic_load_n(&ss->stats.p2p_tx_retrans_msgs, __ATOMIC_RELAXED);
    st->relay_rx_bytes = __atomic_load_n(&ss->stats.relay_rx_bytes, __ATOMIC_RELAXED);
    st->p2p_rx_bytes = __atomic_load_n(&ss->stats.p2p_rx_bytes, __ATOMIC_RELAXED);
    st->p2p_rx_msgs = __atomic_load_n(&ss->stats.p2p_rx_msgs, __ATOMIC_RELAXED);
    st->rx_useless_msgs = __atomic_load_n(&ss->stats.rx_useless_msgs, __ATOMIC_RELAXED);
}

void session_read_stats(tunlink_session_t* ss, tunlink_session_stats* st, uint32_t* srtt_us)
{
    session_load_stats(ss, st);
    /* The estimate is the sender's, kept under its lock. */
    pthread_mutex_lock(&ss->send_lock);
    *srtt_us = ss->eng.rtt.srtt_us;
    pthread_mutex_unlock(&ss->send_lock);
}

static void session_release_fn(tunlink_session_t* ss)
{
    tunlink_peer_t* peer = ss->peer;
    tunlink_context_t* ctx = peer->context;
    if (ss->session != 0) {
        tunlink_session_close_cb cb = CALLBACK_LOAD(ctx->session_close_cb);
        /* A request whose service never answered had no connection to report. */
        if (cb != NULL && !(ss->slot && ss->fd < 0)) {
            tunlink_session_stats st;
            session_load_stats(ss, &st);
            cb(ctx->usrdata, peer->name, ss->fd, &st);
        }
        size_t len = 0;
        uint8_t* msg = disconnectmsg_create(&len, session_wire_fd(ss), ss->session);
        if (msg != NULL) {
            ss_send_relay(ss, msg, len);
            free(msg);
        }
    }
    if (ss->type == SS_TYPE_LOCAL && ss->session != 0)
        session_number_free(ss->session);
    if (ss->slot)
        __atomic_sub_fetch(&peer->served, 1, __ATOMIC_ACQ_REL);
    free(ss->tx_batch);
    ss_ring_unmap(ss->txbuf);
    ss_ring_unmap(ss->rxbuf);
    tunlink_engine_free(&ss->eng);
    pthread_mutex_destroy(&ss->tx_ring_lock);
    pthread_mutex_destroy(&ss->rx_write_lock);
    pthread_mutex_destroy(&ss->send_lock);
    if (ss->fd >= 0)
        sock_close(ss->fd);
    free(ss);
    TL_RELEASE(peer);
}

static void ss_run(tl_loop_item_t* it, uint32_t events, uint64_t now_us);
static void ss_item_retain(tl_loop_item_t* it);
static void ss_item_release(tl_loop_item_t* it);

tunlink_session_t* session_create(tunlink_peer_t* peer, uint32_t rfd, int fd, uint32_t session,
                                  uint8_t type)
{
    tunlink_session_t* ss = (tunlink_session_t*)calloc(1, sizeof(*ss));
    if (ss == NULL) {
        TL_LOG("[error]: no memory for a session");
        return NULL;
    }
    RETAIN(peer);
    ss->peer = peer;
    ss->type = type;
    ss->rfd = rfd;
    ss->fd = fd;
    ss->session = session;
    ss->refcnt = 1;
    ss->release = session_release_fn;
    int eng = tunlink_engine_init(&ss->eng, grtc_now_us(), random_u32());
    TL_ASSERT(eng == 0);
    ss->item.run = ss_run;
    ss->item.retain = ss_item_retain;
    ss->item.release = ss_item_release;
    ss->item.fd = -1;
    pthread_mutex_init(&ss->tx_ring_lock, NULL);
    pthread_mutex_init(&ss->rx_write_lock, NULL);
    pthread_mutex_init(&ss->send_lock, NULL);
    return ss;
}

void session_retain(tunlink_session_t* ss)
{
    RETAIN(ss);
}

void session_release(tunlink_session_t* ss)
{
    TL_RELEASE(ss);
}

int session_attach(tunlink_session_t* ss)
{
    session_retain(ss);
    if (u32map_add(ss->peer->sessions[ss->type], session_key(ss), ss) != 0) {
        session_release(ss);
        return -1;
    }
    return 0;
}

void session_detach(tunlink_session_t* ss)
{
    if (u32map_del_specified(ss->peer->sessions[ss->type], session_key(ss), ss) == 1)
        session_release(ss);
}

void session_destroy(tunlink_session_t* ss)
{
    ss_signal(ss, SS_EV_EXIT);
    session_release(ss);
}

static tl_loop_t* ss_loop(const tunlink_session_t* ss)
{
    return ss->peer->context->loop;
}

/* Tells the session's run on the loop: bits are kept until it looks. A
 * session that has not started yet sees them when it does. */
void ss_signal(tunlink_session_t* ss, uint32_t bits)
{
    if (bits & SS_EV_EXIT)
        __atomic_store_n(&ss->exit_req, 1, __ATOMIC_RELEASE);
    __atomic_fetch_or(&ss->pending, bits, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ss->started, __ATOMIC_ACQUIRE))
        tl_loop_post(ss_loop(ss), &ss->item);
}

/* The first part to end ends the others: they finish on the exit bit. */
static void ss_end(tunlink_session_t* ss)
{
    session_detach(ss);
    ss->exiting = 1;
    __atomic_store_n(&ss->exit_req, 1, __ATOMIC_RELEASE);
}

static void ss_engine_in(tunlink_session_t* ss, uint32_t got, tunlink_engine_in_t* in);
static int ss_carry_out(tunlink_session_t* ss, const tunlink_engine_in_t* in,
                        const tunlink_engine_out_t* out, uint64_t now_us);

/* Hands the sender work that must be looked at within due_ms: the loop is
 * asked only when the sender's next pass is later than that, so that a
 * message does not cost a run that would find nothing to do yet. The caller
 * has made the work visible (with sequential consistency) first. */
static void ss_nudge_sender(tunlink_session_t* ss, uint32_t bit, uint32_t due_ms)
{
    uint64_t at = __atomic_load_n(&ss->sender_wake_us, __ATOMIC_SEQ_CST);
    if (at == 0 || at > grtc_now_us() + (uint64_t)due_ms * 1000u)
        ss_signal(ss, bit);
}

/* ---- local reader: local socket -> transmit ring ---- */

/* The transmit ring back to the system when the peer has written out
 * everything read: the sender has nothing left to take from it. */
static void ss_tx_ring_give_back(tunlink_session_t* ss)
{
    uint32_t end = lbt_seq_end(ss->eng.tx);
    pthread_mutex_lock(&ss->tx_ring_lock);
    if (ss->txbuf != NULL && __atomic_load_n(&ss->tx_acked, __ATOMIC_ACQUIRE) == end) {
        ss_ring_unmap(ss->txbuf);
        ss->txbuf = NULL;
    }
    pthread_mutex_unlock(&ss->tx_ring_lock);
}

/* Maps the transmit ring once the local side has something to send:
 * 1 mapped, 0 nothing yet, -1 failed or the local side has ended. */
static int ss_tx_ring_when_readable(tunlink_session_t* ss)
{
    uint8_t peek;
    ssize_t r = recv(ss->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ss->readable = 0;
        return 0;
    }
    if (r <= 0) {
        TL_LOG("recv failed, ret = %d", (int)r);
        return -1;
    }
    uint8_t* ring = ss_ring_map();
    if (ring == NULL)
        return -1;
    pthread_mutex_lock(&ss->tx_ring_lock);
    ss->txbuf = ring;
    pthread_mutex_unlock(&ss->tx_ring_lock);
    return 1;
}

#define SS_READS_PER_RUN  16
#define SS_WRITES_PER_RUN 16

/* Reads what the local socket has into the transmit ring, a bounded
 * number of reads per run so that one busy connection does not hold up the
 * others. SS_EV_TXDATA when something was read. */
static uint32_t ss_reader_step(tunlink_session_t* ss, uint64_t now_us, bool* again)
{
    if (ss->reader_done)
        return 0;
    uint32_t got = 0;
    if (ss->exiting) {
        ss->reader_done = 1;
        TL_LOG("l2ss_send_thread exit");
        return 0;
    }
    for (int i = 0; i < SS_READS_PER_RUN && ss->readable; i++) {
        uint32_t end = lbt_seq_end(ss->eng.tx);
        pthread_mutex_lock(&ss->tx_ring_lock);
        uint32_t acked = __atomic_load_n(&ss->tx_acked, __ATOMIC_ACQUIRE);
        pthread_mutex_unlock(&ss->tx_ring_lock);
        int32_t off = seq_offset(acked, end);
        TL_ASSERT(off <= (int32_t)SESSION_BUF_MAX && off >= 0);
        /* Full: the acknowledgement that frees room runs us again. */
        if (off == (int32_t)SESSION_BUF_MAX) {
            if (!ss->tx_full)
                TL_LOG("缓存满了!");
            ss->tx_full = 1;
            return got;
        }
        ss->tx_full = 0;
        if (ss->txbuf == NULL) {
            int m = ss_tx_ring_when_readable(ss);
            if (m == 0)
                break;
            if (m < 0)
                goto ended;
        }
        uint32_t pos = seq_pos(end, SESSION_BUF_MAX);
        uint32_t n = min3(SESSION_RING_SIZE - pos, SESSION_BUF_MAX - (uint32_t)off,
                          SESSION_READ_MAX);
        ssize_t rn = recv(ss->fd, ss->txbuf + pos, n, MSG_DONTWAIT);
        if (rn < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ss->readable = 0;
            break;
        }
        if (rn < 0 && errno == EINTR)
            continue;
        if (rn <= 0) {
            TL_LOG("recv failed, ret = %d", (int)rn);
            goto ended;
        }
        ss->tx_read_us = now_us;
        tunlink_engine_on_read(&ss->eng, end + (uint32_t)rn);
        got |= SS_EV_TXDATA;
    }
    if (ss->readable)
        *again = true;
    return got;
ended:
    ss->reader_done = 1;
    TL_LOG("l2ss_send_thread exit");
    ss_end(ss);
    return got;
}

/* ---- sender: carries out the engine's actions ---- */

static uint32_t ss_engine_wake(uint32_t got)
{
    uint32_t w = 0;
    if (got & SS_EV_EXIT)
        w |= TUNLINK_ENGINE_EXIT;
    if (got & SS_EV_RECEIVED)
        w |= TUNLINK_ENGINE_RECEIVED;
    if (got & SS_EV_DELIVERED)
        w |= TUNLINK_ENGINE_DELIVERED;
    if (got & SS_EV_TXDATA)
        w |= TUNLINK_ENGINE_TXDATA;
    return w;
}

/* What the engine is told of the session's shared state, read once a pass. */
static void ss_engine_in(tunlink_session_t* ss, uint32_t got, tunlink_engine_in_t* in)
{
    memset(in, 0, sizeof(*in));
    in->wake = ss_engine_wake(got);
    in->direct = __atomic_load_n(&ss->p2p, __ATOMIC_ACQUIRE);
    int32_t mss = ss->peer->txmtu - SESSION_P2P_OVERHEAD;
    in->mss = mss > 0 ? (uint32_t)mss : 0;
    in->delivered = __atomic_load_n(&ss->rx_sent, __ATOMIC_ACQUIRE);
    in->direct_heard_ms = __atomic_load_n(&ss->p2p_rx_ms, __ATOMIC_ACQUIRE);
}

static void ss_fill_ackstate(tunlink_session_t* ss, uint32_t* last_seq, uint32_t* buf_last_seq,
                             uint32_t* cs, uint32_t* ce)
{
    tunlink_engine_ack_fields(&ss->eng, __atomic_load_n(&ss->rx_sent, __ATOMIC_ACQUIRE), last_seq,
                              buf_last_seq, cs, ce);
}

static void ss_leave_p2p(tunlink_session_t* ss)
{
    tunlink_context_t* c = ss_ctx(ss);
    void* test = c->tp->p2p_test_start(c->cli, ss->peer->name, 0);
    if (test != NULL) {
        c->tp->p2p_test_step1(test, c->cli, ss->peer->name);
        c->tp->p2p_test_step2(test, 0);
        c->tp->p2p_test_done(test);
        __atomic_store_n(&ss->p2p, 0, __ATOMIC_RELEASE);
    }
}

static int ss_send_one_ack(tunlink_session_t* ss, bool direct, uint32_t l, uint32_t b, uint32_t cs,
                           uint32_t ce)
{
    size_t len = 0;
    uint8_t* msg = ackmsg_create(&len, session_wire_fd(ss), ss->session, l, b, cs, ce);
    if (msg == NULL)
        return -1;
    int r = direct ? ss_send_p2p(ss, msg, len) : ss_send_relay(ss, msg, len);
    free(msg);
    return r;
}

/* The ranges that new holes cut short, each in its own acknowledgement, so
 * that the sender does not take their bytes for lost. They go before any
 * message that carries only the newest range: a DATA message's range would
 * otherwise count as reported and leave them waiting. Fills in the current
 * acknowledgement state. */
static int ss_send_cut_ranges(tunlink_session_t* ss, bool direct, uint32_t* l, uint32_t* b,
                              uint32_t* cs, uint32_t* ce)
{
    uint32_t ps[LBT_RX_PREV_MAX], pe[LBT_RX_PREV_MAX];
    int np = lbt_rxbuf_takeprev(ss->eng.rx, ps, pe, LBT_RX_PREV_MAX);
    ss_fill_ackstate(ss, l, b, cs, ce);
    for (int i = 0; i < np; i++) {
        if (ps[i] == *cs && pe[i] == *ce)
            continue;
        if (ss_send_one_ack(ss, direct, *l, *b, ps[i], pe[i]) != 0)
            return -1;
    }
    return 0;
}

/* DATA messages packed for one send, all on the same path. */
typedef struct ss_batch {
    int count;
    bool relay;
    size_t used; /* bytes of tx_batch */
    const void* msg[TUNLINK_SEND_MANY_MAX];
    int len[TUNLINK_SEND_MANY_MAX];
    uint32_t seq[TUNLINK_SEND_MANY_MAX];
    uint32_t n[TUNLINK_SEND_MANY_MAX];
    uint32_t last_seq; /* the delivered position the newest message carries */
    uint32_t last_rx;  /* its in-order position */
    uint32_t last_ce;  /* and the end of its selective range */
} ss_batch_t;

#define SS_BATCH_CAP (SESSION_BATCH_BYTES + SESSION_MSG_MAX)

/* Sends what the batch holds and books it; 0, or -1 on a failed send. */
static int ss_batch_flush(tunlink_session_t* ss, ss_batch_t* b, int retrans, uint64_t now_us)
{
    if (b->count == 0)
        return 0;
    tunlink_context_t* c = ss_ctx(ss);
    int r = secure_send_many(c, ss->peer->name, ss->peer->session, b->msg, b->len, b->count,
                             b->relay ? 0 : 1);
    if (r != b->count)
        return -1;
    tunlink_engine_on_ack_sent(&ss->eng, !b->relay, 0, b->last_seq, b->last_rx, b->last_ce, now_us);
    for (int i = 0; i < b->count; i++) {
        if (b->relay) {
            STAT_ADD(ss, relay_tx_bytes, b->n[i]);
            tunlink_engine_on_relay_sent(&ss->eng, b->seq[i], b->seq[i] + b->n[i], now_us);
        } else {
            STAT_ADD(ss, p2p_tx_bytes, b->n[i]);
            STAT_ADD(ss, p2p_tx_msgs, 1);
            if (retrans)
                STAT_ADD(ss, p2p_tx_retrans_msgs, 1);
        }
    }
    b->count = 0;
    b->used = 0;
    return 0;
}

/* Sends the action's range of the transmit ring as DATA messages, many per
 * send; 0, or -1 on a failed send. A message too long for a datagram, and
 * everything of a session that ends, goes over the relay. */
static int ss_send_range(tunlink_session_t* ss, const tunlink_engine_in_t* in,
                         const tunlink_engine_action_t* a, uint64_t now_us)
{
    uint32_t start = a->start, end = a->end;
    uint32_t head_pos = seq_pos(start, SESSION_BUF_MAX);
    int32_t off_tmp = seq_offset(start, end);
    TL_ASSERT(off_tmp > 0 && off_tmp <= (int32_t)(SESSION_RING_SIZE - head_pos));
    if (ss->tx_batch == NULL && (ss->tx_batch = (uint8_t*)malloc(SS_BATCH_CAP)) == NULL) {
        TL_LOG("[error]: no memory for a send");
        return -1;
    }
    uint32_t al, ab, acs, ace;
    if (ss_send_cut_ranges(ss, tunlink_engine_ack_direct(in, now_us), &al, &ab, &acs, &ace) != 0)
        return -1;
    int p2p = in->direct;
    int32_t txmtu = ss->peer->txmtu;
    uint32_t chunk_max = p2p ? (uint32_t)(txmtu - SESSION_P2P_OVERHEAD) : SESSION_RELAY_PAYLOAD;
    ss_batch_t b;
    b.count = 0;
    b.used = 0;
    b.relay = true;
    uint32_t seq = start;
    while (seq != end) {
        if (b.count == TUNLINK_SEND_MANY_MAX || b.used + SESSION_MSG_MAX > SS_BATCH_CAP) {
            if (ss_batch_flush(ss, &b, a->retrans, now_us) != 0)
                return -1;
        }
        Tunlink__Data d = TUNLINK__DATA__INIT;
        ss_fill_ackstate(ss, &d.last_seq, &d.buf_last_seq, &d.cseq_start, &d.cseq_end);
        /* Bytes the peer has already written may be reused by the local
         * reader at any moment: leave them out, and pack the rest before the
         * reader can see a newer acknowledgement. */
        pthread_mutex_lock(&ss->tx_ring_lock);
        uint32_t acked = __atomic_load_n(&ss->tx_acked, __ATOMIC_ACQUIRE);
        if (seq_offset(acked, seq) < 0)
            seq = seq_offset(acked, end) > 0 ? acked : end;
        if (seq == end) {
            pthread_mutex_unlock(&ss->tx_ring_lock);
            break;
        }
        uint32_t n = min2((uint32_t)seq_offset(seq, end), chunk_max);
        d.seq = seq;
        d.data.data = ss->txbuf + seq_pos(seq, SESSION_BUF_MAX);
        d.data.len = n;
        uint8_t* at = ss->tx_batch + b.used;
        size_t msg_len = datamsg_pack_into(at, SESSION_MSG_MAX, session_wire_fd(ss), ss->session,
                                           &d);
        pthread_mutex_unlock(&ss->tx_ring_lock);
        TL_ASSERT(msg_len > 0 && msg_len <= SESSION_MSG_MAX);
        bool relay = !p2p || msg_len > (size_t)txmtu || (in->wake & TUNLINK_ENGINE_EXIT);
        if (b.count > 0 && relay != b.relay) {
            /* The batch goes on one path: send what it holds first. */
            if (ss_batch_flush(ss, &b, a->retrans, now_us) != 0)
                return -1;
            memmove(ss->tx_batch, at, msg_len);
            at = ss->tx_batch;
        }
        b.relay = relay;
        b.msg[b.count] = at;
        b.len[b.count] = (int)msg_len;
        b.seq[b.count] = seq;
        b.n[b.count] = n;
        b.last_seq = d.last_seq;
        b.last_rx = d.buf_last_seq;
        b.last_ce = d.cseq_end;
        b.count++;
        b.used = (size_t)(at - ss->tx_batch) + msg_len;
        seq += n;
    }
    return ss_batch_flush(ss, &b, a->retrans, now_us);
}

static int ss_send_ack(tunlink_session_t* ss, bool direct, uint64_t now_us)
{
    uint32_t l, b, cs, ce;
    if (ss_send_cut_ranges(ss, direct, &l, &b, &cs, &ce) != 0)
        return -1;
    int r = ss_send_one_ack(ss, direct, l, b, cs, ce);
    if (r == 0)
        tunlink_engine_on_ack_sent(&ss->eng, direct, 1, l, b, ce, now_us);
    return r;
}

static void ss_report_p2r(tunlink_session_t* ss)
{
    tunlink_context_t* c = ss_ctx(ss);
    tunlink_session_p2r_cb cb = CALLBACK_LOAD(c->session_p2r_cb);
    if (cb != NULL)
        cb(c->usrdata, ss->peer->name, ss->fd);
}

static void ss_probe_done(tunlink_session_t* ss)
{
    if (ss->probe != NULL) {
        tunlink_context_t* c = ss_ctx(ss);
        c->tp->p2p_test_done(ss->probe);
        ss->probe = NULL;
    }
}

static void ss_probe_start(tunlink_session_t* ss)
{
    tunlink_context_t* c = ss_ctx(ss);
    ss_probe_done(ss);
    ss->probe = c->tp->p2p_test_start(c->cli, ss->peer->name, 0);
    if (ss->probe != NULL)
        c->tp->p2p_test_step1(ss->probe, c->cli, ss->peer->name);
}

/* The session now sends over the relay; lost: because the direct path lost
 * too much (the peer leaving it first was logged where it was noticed). */
static void ss_to_relay(tunlink_session_t* ss, int lost)
{
    if (lost) {
        const tunlink_engine_t* e = &ss->eng;
        TL_LOG("P2P丢包严重，切换为RELAY模式");
        TL_LOG(
            "[debug]: %u bad round trips in a row (%u without any answer), srtt %u us, rto %u ms",
            e->lossmon.bad_rounds, e->lossmon.silent_rounds, e->rtt.srtt_us,
            tunlink_rtt_rto_ms(&e->rtt));
        __atomic_store_n(&ss->p2p, 0, __ATOMIC_RELEASE);
    }
    ss_report_p2r(ss);
}

static void ss_to_direct(tunlink_session_t* ss, uint64_t now_us)
{
    tunlink_context_t* c = ss_ctx(ss);
    ss_probe_done(ss);
    TL_LOG("[debug]: the direct path answers again, leaving the relay");
    __atomic_store_n(&ss->p2p_rx_ms, now_us / 1000u, __ATOMIC_RELEASE);
    __atomic_store_n(&ss->p2p, 1, __ATOMIC_RELEASE);
    tunlink_session_r2p_cb cb = CALLBACK_LOAD(c->session_r2p_cb);
    if (cb != NULL)
        cb(c->usrdata, ss->peer->name, ss->fd);
}

/* Under send_lock: does what a pass of the engine asked for; 0, or -1 when
 * a send failed. */
static int ss_carry_out(tunlink_session_t* ss, const tunlink_engine_in_t* in,
                        const tunlink_engine_out_t* out, uint64_t now_us)
{
    for (int i = 0; i < out->n; i++) {
        const tunlink_engine_action_t* a = &out->act[i];
        switch (a->kind) {
        case TUNLINK_ENGINE_SEND:
            if (ss_send_range(ss, in, a, now_us) != 0)
                return -1;
            break;
        case TUNLINK_ENGINE_ACK:
            if (ss_send_ack(ss, a->direct, now_us) != 0)
                return -1;
            break;
        case TUNLINK_ENGINE_TO_RELAY:
            ss_to_relay(ss, a->lost);
            break;
        case TUNLINK_ENGINE_LEAVE_DIRECT:
            ss_leave_p2p(ss);
            break;
        case TUNLINK_ENGINE_PROBE:
            ss_probe_start(ss);
            break;
        case TUNLINK_ENGINE_PROBE_END:
            ss_probe_done(ss);
            break;
        case TUNLINK_ENGINE_TO_DIRECT:
            ss_to_direct(ss, now_us);
            break;
        default:
            TL_ASSERT(0 && "unknown engine action");
        }
    }
    return 0;
}

static void ss_log_direct_sender(tunlink_session_t* ss)
{
    const tunlink_engine_t* e = &ss->eng;
    if (e->stat.sends == 0)
        return;
    TL_LOG(
        "[debug]: direct sender: %llu sends; paced %llu times, %llu us; window-bound %llu times, "
        "%llu us; rate %llu B/s, min rtt %u us, srtt %u us, window %u, burst %u/%u, mode %d",
        (unsigned long long)e->stat.sends, (unsigned long long)e->stat.pace_blocks,
        (unsigned long long)e->stat.pace_us, (unsigned long long)e->stat.cwnd_blocks,
        (unsigned long long)e->stat.cwnd_us, (unsigned long long)e->cc.btlbw, e->cc.min_rtt_us,
        e->cc.srtt_us, tunlink_cc_cwnd(&e->cc), e->cc.extra_acked[0], e->cc.extra_acked[1],
        e->cc.mode);
}

/* A pass of the engine when something woke the sender or its time has
 * come; carries out what it asks for and keeps its next time. */
static void ss_sender_step(tunlink_session_t* ss, uint32_t got, uint64_t now_us, bool* again)
{
    if (ss->sender_done)
        return;
    got &= SS_EV_EXIT | SS_EV_DELIVERED | SS_EV_TXDATA | SS_EV_RECEIVED;
    if (ss->exiting)
        got |= SS_EV_EXIT;
    if (__atomic_exchange_n(&ss->rx_unseen, 0, __ATOMIC_SEQ_CST) != 0)
        got |= SS_EV_RECEIVED;
    if (__atomic_exchange_n(&ss->delivered_unseen, 0, __ATOMIC_SEQ_CST) != 0)
        got |= SS_EV_DELIVERED;
    if (got == 0 && now_us < ss->sender_due_us)
        return;
    pthread_mutex_lock(&ss->send_lock);
    __atomic_store_n(&ss->sender_wake_us, 0, __ATOMIC_SEQ_CST);
    tunlink_engine_in_t in;
    /* Taken before the path is read: the receive path clears the path
     * first, then leaves this. */
    int peer_left = __atomic_exchange_n(&ss->p2r_pending, 0, __ATOMIC_ACQ_REL);
    ss_engine_in(ss, got, &in);
    in.peer_left = peer_left;
    if (ss->probe != NULL && !in.direct && !(got & SS_EV_EXIT))
        in.probe_answered = ss_ctx(ss)->tp->p2p_test_step2(ss->probe, 0) == 1;
    tunlink_engine_pass(&ss->eng, &in, now_us, &ss->out);
    bool done = ss_carry_out(ss, &in, &ss->out, now_us) != 0;
    if (!done && (got & SS_EV_EXIT) && tunlink_engine_flushed(&ss->eng))
        done = true;
    if (done) {
        ss_probe_done(ss);
        ss_log_direct_sender(ss);
        pthread_mutex_unlock(&ss->send_lock);
        ss->sender_done = 1;
        TL_LOG("local recv thread exit");
        ss_end(ss);
        return;
    }
    uint64_t sleep_us = tunlink_engine_sleep_us(&ss->out);
    /* An ending session flushes as fast as the engine lets it. */
    if (ss->exiting && sleep_us > 1000)
        sleep_us = 1000;
    ss->sender_due_us = now_us + (sleep_us > 0 ? sleep_us : 1);
    if (ss->out.again & TUNLINK_ENGINE_TXDATA) {
        __atomic_fetch_or(&ss->pending, SS_EV_TXDATA, __ATOMIC_SEQ_CST);
        *again = true;
    }
    __atomic_store_n(&ss->sender_wake_us, ss->sender_due_us, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&ss->send_lock);
}

/* ---- local writer: receive ring -> local socket ---- */

static int32_t ss_rx_avail(tunlink_session_t* ss)
{
    uint32_t sent = __atomic_load_n(&ss->rx_sent, __ATOMIC_ACQUIRE);
    int32_t off = seq_offset(sent, lbt_seq_start(ss->eng.rx));
    TL_ASSERT(off >= 0 && off <= (int32_t)SESSION_BUF_MAX);
    return off;
}

/* Under rx_write_lock: writes what is in order to the local socket. Bytes
 * written, 0 when none could go, -1 when the socket failed. */
static int ss_local_write(tunlink_session_t* ss, const uint8_t* ring, int flags)
{
    int32_t avail = ss_rx_avail(ss);
    if (avail == 0)
        return 0;
    uint32_t sent = __atomic_load_n(&ss->rx_sent, __ATOMIC_ACQUIRE);
    uint32_t pos = seq_pos(sent, SESSION_BUF_MAX);
    uint32_t c_len = min3(SESSION_RING_SIZE - pos, (uint32_t)avail, SESSION_WRITE_MAX);
    TL_ASSERT(c_len > 0);
    /* No SIGPIPE for the host when the local client has gone. */
    ssize_t ret = send(ss->fd, ring + pos, c_len, MSG_NOSIGNAL | flags);
    if (ret > 0) {
        /* A large write may end early on a signal or the time-out: the rest
         * goes next round. */
        __atomic_store_n(&ss->rx_sent, sent + (uint32_t)ret, __ATOMIC_RELEASE);
        /* The peer's window opens with our acknowledgement: the sender
         * thread must look at once when much was written since it last
         * looked, otherwise within the acknowledgement delay. */
        uint32_t prev = __atomic_fetch_add(&ss->delivered_unseen, (uint32_t)ret, __ATOMIC_SEQ_CST);
        if (prev < TUNLINK_ACK_DELIVERED_BYTES &&
            prev + (uint32_t)ret >= TUNLINK_ACK_DELIVERED_BYTES)
            ss_signal(ss, SS_EV_DELIVERED);
        else if (prev == 0)
            ss_nudge_sender(ss, SS_EV_DELIVERED, TUNLINK_ACK_DELAY_MS);
        return (int)ret;
    }
    if (ret == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    TL_LOG("[debug]: send to local_fd failed, ret = %d, errno = %d", (int)ret, errno);
    return -1;
}

/* How long a session that has ended waits for a local socket that takes
 * nothing before it gives up the bytes still owed to it. */
#define SESSION_DRAIN_IDLE_MS 30000u

/* Once the local reader has ended, what the local side sends is read and
 * dropped, as nothing can carry it any more: a service that writes before
 * it reads (an echo) would otherwise wait on us while we wait on it. */
static void ss_drop_input(tunlink_session_t* ss)
{
    uint8_t scratch[16384];
    for (int i = 0; i < SS_READS_PER_RUN && ss->readable && ss->input_open; i++) {
        ssize_t n = recv(ss->fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n == 0)
            ss->input_open = 0;
        else if (n < 0 && errno != EINTR)
            ss->readable = 0;
    }
}

static bool ss_rx_idle(tunlink_session_t* ss)
{
    return ss_rx_avail(ss) == 0 && lbt_seq_end(ss->eng.rx) == lbt_seq_start(ss->eng.rx);
}

/* The receive ring back to the system when everything received was written
 * out and nothing waits beyond a hole. Receive threads already in it are
 * waited out; new ones wait while it is parked. */
static void ss_rx_ring_give_back(tunlink_session_t* ss)
{
    uint8_t* ring = __atomic_load_n(&ss->rxbuf, __ATOMIC_SEQ_CST);
    if (ring == NULL || !ss_rx_idle(ss))
        return;
    __atomic_store_n(&ss->rxbuf, SESSION_RING_BUSY, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&ss->rx_users, __ATOMIC_SEQ_CST) != 0)
        sched_yield();
    if (ss_rx_idle(ss)) {
        ss_ring_unmap(ring);
        ring = NULL;
    }
    __atomic_store_n(&ss->rxbuf, ring, __ATOMIC_SEQ_CST);
}

/* Writes what is in order from the receive ring to the local socket, a
 * bounded number of writes per run. An ending session drains first. */
static void ss_writer_step(tunlink_session_t* ss, uint32_t got, uint64_t now_us, bool* again)
{
    if (ss->writer_done)
        return;
    if (got & SS_EV_RXDATA)
        ss->rx_active_us = now_us;
    if (ss->reader_done)
        ss_drop_input(ss);
    for (int i = 0; i < SS_WRITES_PER_RUN && ss->writable && ss_rx_avail(ss) > 0; i++) {
        /* Data is waiting, so the ring is mapped; only the loop gives it back. */
        pthread_mutex_lock(&ss->rx_write_lock);
        errno = 0;
        int r = ss_local_write(ss, __atomic_load_n(&ss->rxbuf, __ATOMIC_SEQ_CST), MSG_DONTWAIT);
        int err = errno;
        pthread_mutex_unlock(&ss->rx_write_lock);
        if (r < 0)
            goto ended;
        /* 0 without EAGAIN: the receive path wrote it meanwhile. */
        if (r == 0 && (err == EAGAIN || err == EWOULDBLOCK))
            ss->writable = 0;
        if (r > 0) {
            ss->stuck_since_us = 0;
            ss->rx_active_us = now_us;
        }
    }
    if (ss->writable && ss_rx_avail(ss) > 0)
        *again = true;
    if (!ss->exiting)
        return;
    if (ss_rx_avail(ss) == 0)
        goto ended;
    if (!ss->writable) {
        if (ss->stuck_since_us == 0) {
            ss->stuck_since_us = now_us;
        } else if (now_us - ss->stuck_since_us >= SESSION_DRAIN_IDLE_MS * 1000ull) {
            TL_LOG(
                "[warning]: local socket fd=%d took nothing for %u ms, %d bytes left undelivered",
                ss->fd, SESSION_DRAIN_IDLE_MS, (int)ss_rx_avail(ss));
            goto ended;
        }
    }
    return;
ended:
    ss->writer_done = 1;
    TL_LOG("ss2l_thread exit");
    ss_end(ss);
}

static uint64_t min_due(uint64_t a, uint64_t b)
{
    return a == 0 ? b : (b == 0 || a < b ? a : b);
}

/* When the loop must run the session again without any event. */
static uint64_t ss_next_due(tunlink_session_t* ss, uint64_t now_us)
{
    const uint64_t idle_us = SESSION_RING_IDLE_MS * 1000ull;
    uint64_t due = ss->sender_done ? 0 : ss->sender_due_us;
    if (!ss->reader_done && ss->txbuf != NULL)
        due = min_due(due, ss->tx_read_us + idle_us);
    uint8_t* rx = __atomic_load_n(&ss->rxbuf, __ATOMIC_SEQ_CST);
    if (!ss->writer_done && rx != NULL && ss_rx_avail(ss) == 0)
        due = min_due(due, ss->rx_active_us + idle_us);
    if (ss->exiting && !ss->writer_done)
        due = min_due(due, now_us + 200000u);
    return min_due(due, ss_path_test_due(ss));
}

/* Quiet rings go back to the system. */
static void ss_rings_idle(tunlink_session_t* ss, uint64_t now_us)
{
    const uint64_t idle_us = SESSION_RING_IDLE_MS * 1000ull;
    if (ss->txbuf != NULL && now_us >= ss->tx_read_us + idle_us) {
        ss_tx_ring_give_back(ss);
        ss->tx_read_us = now_us;
    }
    if (!ss->writer_done && now_us >= ss->rx_active_us + idle_us) {
        ss_rx_ring_give_back(ss);
        ss->rx_active_us = now_us;
    }
}

static void ss_listen_run(tunlink_session_t* lss, uint32_t got);

static void ss_run(tl_loop_item_t* it, uint32_t events, uint64_t now_us)
{
    tunlink_session_t* ss = (tunlink_session_t*)((char*)it - offsetof(tunlink_session_t, item));
    if (ss->finished)
        return;
    uint32_t got = __atomic_exchange_n(&ss->pending, 0, __ATOMIC_SEQ_CST);
    if (!ss->in_loop) {
        /* First run: the loop takes a reference until every part has ended. */
        session_retain(ss);
        ss->in_loop = 1;
        ss->readable = 1;
        ss->writable = 1;
        ss->input_open = 1;
        ss->tx_read_us = now_us;
        ss->rx_active_us = now_us;
        ss->sender_due_us = now_us;
        it->fd = ss->fd; /* a serving session connects after it is made */
        if (tl_loop_watch(ss_loop(ss), it) != 0) {
            ss->reader_done = ss->sender_done = ss->writer_done = 1;
            ss_end(ss);
        }
    }
    if (got & SS_EV_EXIT)
        ss->exiting = 1;
    if (ss->type == SS_TYPE_LISTEN) {
        ss_listen_run(ss, got);
        if (!ss->finished)
            return;
    } else {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            ss->readable = 1;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            ss->writable = 1;
        bool again = false;
        ss_path_test_step(ss, now_us);
        got |= ss_reader_step(ss, now_us, &again);
        ss_sender_step(ss, got, now_us, &again);
        ss_writer_step(ss, got, now_us, &again);
        if (!(ss->reader_done && ss->sender_done && ss->writer_done)) {
            ss_rings_idle(ss, now_us);
            tl_loop_set_due(ss_loop(ss), it, ss_next_due(ss, now_us));
            if (again)
                tl_loop_post(ss_loop(ss), it);
            return;
        }
        ss->finished = 1;
    }
    tl_loop_unwatch(ss_loop(ss), it);
    session_release(ss);
}

static void ss_item_retain(tl_loop_item_t* it)
{
    session_retain((tunlink_session_t*)((char*)it - offsetof(tunlink_session_t, item)));
}

static void ss_item_release(tl_loop_item_t* it)
{
    session_release((tunlink_session_t*)((char*)it - offsetof(tunlink_session_t, item)));
}

/* len new bytes are in order: a short message with nothing before it is
 * written at once when the socket takes it and the loop is not writing;
 * anything else is the loop's. */
static void ss_deliver(tunlink_session_t* ss, const uint8_t* ring, uint32_t len)
{
    if (len <= SESSION_WRITE_THROUGH_MAX && __atomic_load_n(&ss->local_up, __ATOMIC_ACQUIRE) &&
        pthread_mutex_trylock(&ss->rx_write_lock) == 0) {
        bool left = true;
        if (ss_rx_avail(ss) == (int32_t)len) {
            int r = ss_local_write(ss, ring, MSG_DONTWAIT);
            left = r < 0 || ss_rx_avail(ss) > 0;
        }
        pthread_mutex_unlock(&ss->rx_write_lock);
        if (!left)
            return;
    }
    ss_signal(ss, SS_EV_RXDATA);
}

int session_start(tunlink_session_t* ss)
{
    TL_ASSERT(ss->peer != NULL);
    if (ss->type == SS_TYPE_LISTEN) {
        /* The loop takes every waiting connection until the queue is empty. */
        int fl = fcntl(ss->fd, F_GETFL);
        if (fl < 0 || fcntl(ss->fd, F_SETFL, fl | O_NONBLOCK) != 0) {
            session_detach(ss);
            return -1;
        }
    }
    __atomic_store_n(&ss->local_up, ss->type != SS_TYPE_LISTEN, __ATOMIC_RELEASE);
    __atomic_store_n(&ss->started, 1, __ATOMIC_RELEASE);
    ss_signal(ss, SS_EV_LOCAL);
    return 0;
}

/* ---- receive path ---- */

void session_deal_ack(tunlink_session_t* ss, uint32_t last_seq, uint32_t buf_last_seq,
                      uint32_t cseq_start, uint32_t cseq_end)
{
    if (tunlink_engine_on_ack(&ss->eng, buf_last_seq, cseq_start, cseq_end, grtc_now_us()) != 0)
        return;
    uint32_t acked = __atomic_load_n(&ss->tx_acked, __ATOMIC_ACQUIRE);
    for (;;) {
        int32_t d = seq_offset(acked, last_seq);
        if (d <= 0)
            return;
        /* The peer cannot have written what it never received in order. */
        if (d >= (int32_t)SESSION_RING_SIZE ||
            seq_offset(last_seq, lbt_seq_start(ss->eng.tx)) < 0) {
            TL_LOG("[fatal_warning]:超出流量控制范围的ack,是否被入侵!!");
            return;
        }
        if (__atomic_compare_exchange_n(&ss->tx_acked, &acked, last_seq, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    ss_signal(ss, SS_EV_LOCAL);
}

/*
 * The peer has left the direct path when its data comes over the relay and
 * nothing came directly for a while. Follow it: our acknowledgements would
 * otherwise keep going down a dead path and the peer's window never opens.
 */
static void ss_follow_peer_to_relay(tunlink_session_t* ss)
{
    if (!__atomic_load_n(&ss->p2p, __ATOMIC_ACQUIRE))
        return;
    if (ss_p2p_heard(ss))
        return;
    uint8_t on = 1;
    if (!__atomic_compare_exchange_n(&ss->p2p, &on, (uint8_t)0, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    TL_LOG("[warning]: peer data only over the relay, leaving the direct path too");
    tunlink_engine_on_peer_left(&ss->eng);
    /* The host hears of it from the session's own sender, on the loop. */
    __atomic_store_n(&ss->p2r_pending, 1, __ATOMIC_RELEASE);
    ss_signal(ss, SS_EV_TXDATA);
}

int do_p2ss(tunlink_session_t* ss, const uint8_t* data, uint32_t seq, uint32_t len, int reliable)
{
    if (reliable) {
        STAT_ADD(ss, relay_rx_bytes, len);
        if (len > 0)
            ss_follow_peer_to_relay(ss);
    } else {
        STAT_ADD(ss, p2p_rx_bytes, len);
        STAT_ADD(ss, p2p_rx_msgs, 1);
        __atomic_store_n(&ss->p2p_rx_ms, grtc_now_ms(), __ATOMIC_RELEASE);
    }
    if (len == 0)
        return 0;
    uint32_t e = seq + len;
    uint32_t in_order = lbt_seq_start(ss->eng.rx);
    if (seq_offset(in_order, e) <= 0) {
        ss_signal(ss, SS_EV_DELIVERED);
        STAT_ADD(ss, rx_useless_msgs, 1);
        TL_LOG("过期的数据包(%d,%d)", (int)seq, (int)e);
        return 0;
    }
    uint32_t sent = __atomic_load_n(&ss->rx_sent, __ATOMIC_ACQUIRE);
    if (seq_offset(sent, e) > (int32_t)SESSION_BUF_MAX || len > SESSION_BUF_MAX) {
        STAT_ADD(ss, rx_useless_msgs, 1);
        TL_LOG("useless packet(2)");
        return -1;
    }
    /* Bytes before the in-order point may already sit with the writer. */
    if (seq_offset(in_order, seq) < 0) {
        uint32_t skip = (uint32_t)seq_offset(seq, in_order);
        data += skip;
        seq = in_order;
        len -= skip;
    }
    uint32_t pos = seq_pos(seq, SESSION_BUF_MAX);
    if (pos + len > SESSION_RING_SIZE) {
        STAT_ADD(ss, rx_useless_msgs, 1);
        TL_LOG("[warning]: packet (%u,%u) crosses the end of the receive ring, dropped", seq, e);
        return -1;
    }
    uint8_t* ring = ss_rx_ring_enter(ss);
    if (ring == NULL) {
        STAT_ADD(ss, rx_useless_msgs, 1);
        return -1;
    }
    if (lbt_rxbuf_putblk(ss->eng.rx, seq, e, ring, SESSION_RING_SIZE, data) == 1) {
        ss_deliver(ss, ring, len);
    } else {
        STAT_ADD(ss, rx_useless_msgs, 1);
        TL_LOG("useless packet(3),(%d,%d)", (int)seq, (int)e);
    }
    ss_rx_ring_leave(ss);
    /* A bulk transfer would run the sender for every datagram just to
     * learn that the acknowledgement is not due yet. It looks at once at
     * anything but the next bytes in order (a hole to report, or one
     * filled) and at enough bytes for an acknowledgement; at the first of
     * them within the acknowledgement delay, which its own timers often
     * cover already. */
    uint32_t unseen = __atomic_fetch_add(&ss->rx_unseen, len, __ATOMIC_SEQ_CST);
    bool next_in_order = seq == in_order && lbt_seq_start(ss->eng.rx) == e;
    if (!next_in_order || unseen + len >= TUNLINK_ACK_EVERY_BYTES)
        ss_signal(ss, SS_EV_RECEIVED);
    else if (unseen == 0)
        ss_nudge_sender(ss, SS_EV_RECEIVED, TUNLINK_ACK_DELAY_MS);
    return (int)len;
}

void deal_data(tunlink_session_t* ss, const Tunlink__Data* data, int reliable)
{
    session_deal_ack(ss, data->last_seq, data->buf_last_seq, data->cseq_start, data->cseq_end);
    do_p2ss(ss, data->data.data, data->seq, (uint32_t)data->data.len, reliable);
}

void deal_ack(tunlink_session_t* ss, const Tunlink__Ack* ack)
{
    session_deal_ack(ss, ack->last_seq, ack->buf_last_seq, ack->cseq_start, ack->cseq_end);
}

/* ---- direct-path test at connection start ---- */

/* The service the peer asked for, on this machine's loopback interface only. */
static int ss_connect_local(tunlink_session_t* ss)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TL_LOG("connect to port:%d failed", (int)ss->connect_port);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ss->connect_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect_nonb(fd, (const struct sockaddr*)&sa, sizeof(sa), SESSION_CONNECT_TIMEOUT_S) != 0) {
        TL_LOG("connect to port:%d failed", (int)ss->connect_port);
        sock_close(fd);
        return -1;
    }
    TL_LOG("connect to port:%d success[fd:%d]", (int)ss->connect_port, fd);
    sock_setsndtimeo(fd, 10);
    sock_setrcvtimeo(fd, 1);
    ss->fd = fd;
    return 0;
}

/* The serving end connects the service on a short-lived thread (a connect
 * may take up to SESSION_CONNECT_TIMEOUT_S); the loop does the rest. */
static void* ss_connect_thread(void* arg)
{
    tunlink_session_t* ss = (tunlink_session_t*)arg;
    if (ss_connect_local(ss) != 0) {
        /* Its release tells the requester. */
        session_detach(ss);
    } else {
        ss_path_test_want(ss, false);
        session_start(ss);
    }
    session_release(ss);
    return NULL;
}

int session_spawn_css(tunlink_session_t* ss)
{
    if (ss->type == SS_TYPE_LOCAL) {
        ss_path_test_want(ss, true);
        session_start(ss);
        session_release(ss);
        return 0;
    }
    if (mrt_thread_spawn(ss_connect_thread, ss) != 0) {
        session_detach(ss);
        session_destroy(ss);
        return -1;
    }
    return 0;
}

/* ---- listening ---- */

/* Takes every waiting connection of a listening session on the loop. */
static void ss_listen_run(tunlink_session_t* lss, uint32_t got)
{
    (void)got;
    tunlink_peer_t* peer = lss->peer;
    tunlink_context_t* c = peer->context;
    if (lss->exiting) {
        lss->finished = 1;
        return;
    }
    for (;;) {
        int fd = accept4(lss->fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            TL_LOG("[error]: accept failed, errno = %d", errno);
            break;
        }
        sock_setsndtimeo(fd, 10);
        sock_setrcvtimeo(fd, 1);
        uint32_t s = session_productor();
        tunlink_session_t* css = session_create(peer, lss->rfd, fd, s, SS_TYPE_LOCAL);
        TL_ASSERT(css != NULL);
        if (session_attach(css) != 0) {
            session_destroy(css);
            continue;
        }
        size_t len = 0;
        uint8_t* msg = connectmsg_create(&len, (uint32_t)fd, s, lss->rfd);
        int sent = msg != NULL ? secure_send(c, peer->name, peer->session, msg, (int)len, 0) : -1;
        free(msg);
        if (sent != (int)len) {
            TL_LOG("[error]: send connect msg failed");
            session_detach(css);
            session_destroy(css);
            break;
        }
        session_spawn_css(css);
    }
    ss_end(lss);
    lss->finished = 1;
}
