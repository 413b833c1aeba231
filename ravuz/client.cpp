/* Client object, its API, login and the control channel. */
#include "ravuz/client.h"
#include "ravuz/udp_offload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "common/common_assert.h"
#include "common/common_log.h"
#include "common/common_net.h"
#include "common/common_protowire.h"
#include "common/common_str.h"
#include "common/common_time.h"
#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/proto/offline.pb-c.h"
#include "ravuz/proto/peerinfo.pb-c.h"
#include "ravuz/proto/session.pb-c.h"
#include "ravuz/client_guard.h"
#include "ravuz/protomsg.h"

/* ---- object and reference counting ---- */

static void noref_destroy(ravuz_client_t* c);
static void client_node_destroy_cb(void* elep);

// The caller gets the first reference and gives it back through ravuz_client_free. The descriptors
// start at -1 for not open, so noref_destroy can also take apart an object that is only half
// built.
ravuz_client_t* ravuz_client_create(void)
{
    ravuz_client_t* c = new (std::nothrow) ravuz_client_t();
    if (c == NULL)
        return NULL;
    c->refcnt = 1;
    c->destroy = noref_destroy;
    c->nodes = map_init();
    c->udp_fd = -1;
    c->tcp_fd = -1;
    c->imq = mrt_mq_create();
    c->ev = mrt_event_create();
    pthread_mutex_init(&c->mapped_lock, NULL);
    c->nat_type = -1;
    c->d2p_rn = 255;
    c->hb_tick_ms = 1000;
    if (c->nodes == NULL || c->imq == NULL || c->ev == NULL) {
        TL_LOG("[error]: ravuz client create failed");
        noref_destroy(c);
        return NULL;
    }
    return c;
}

void ravuz_client_set_hb_tick(ravuz_client_t* c, uint32_t ms)
{
    c->hb_tick_ms = ms > 0 ? ms : 1;
}

void ravuz_client_retain(ravuz_client_t* c)
{
    RETAIN(c);
}

void ravuz_client_release(ravuz_client_t* c)
{
    if (DROP_REF(c))
        c->destroy(c);
}

// Runs when the last reference goes, or directly from a failed create, which is why the parts are
// tested first. The tio object goes before the socket it uses. Nodes still in the map are
// destroyed through the callback before the map itself is freed. name comes from strdup and needs
// free, while the object comes from new and needs delete.
static void noref_destroy(ravuz_client_t* c)
{
    if (c->imq != NULL)
        mrt_mq_free(c->imq);
    if (c->tio != NULL) {
        TL_LOG("[debug]: tio free");
        ravuz_tcpio_free(c->tio);
    }
    if (c->tcp_fd >= 0)
        sock_close(c->tcp_fd);
    if (c->udp_fd >= 0)
        sock_close(c->udp_fd);
    if (c->nodes != NULL) {
        map_shutdown(c->nodes, client_node_destroy_cb);
        map_free(c->nodes);
    }
    if (c->ev != NULL)
        mrt_event_delete(c->ev);
    pthread_mutex_destroy(&c->mapped_lock);
    client_tls_clear(c);
    free(c->name);
    delete c;
}

int client_stopped(ravuz_client_t* c)
{
    // Polls without waiting and without clearing the bit, so each thread that asks sees the stop.
    return mrt_event_recv(c->ev, EV_STOP, 0, 0) != 0;
}

int client_send_frame(ravuz_client_t* c, const uint8_t* msg, size_t len, int timeout_sec)
{
    if (len > RAVUZ_TCP_MAX) {
        /* the 16-bit frame length would wrap and put the stream out of step */
        TL_LOG("[error]: msg of %zu bytes does not fit a frame", len);
        return -1;
    }
    return ravuz_tcpio_send(c->tio, msg, (uint16_t)len, timeout_sec);
}

// Stops the client from inside and gives up one reference; tcp_thread ends with it to return the
// reference client_thread_start took for it. It wakes other threads but does not wait for them.
// Several threads may come through here, and the atomic exchange lets just one of them run the
// exit callback.
void ravuz_client_destroy(ravuz_client_t* c)
{
    mrt_event_send(c->ev, EV_STOP);
    // shutdown wakes a blocked reader but keeps the descriptor number taken; noref_destroy closes
    // it once the last reference is gone.
    if (c->tcp_fd >= 0)
        shutdown(c->tcp_fd, SHUT_RDWR);
    mrt_mq_pushnull(c->imq);
    ravuz_client_exit_cb on_exit = c->on_exit.exchange(NULL);
    if (on_exit != NULL)
        on_exit(c->usrdata);
    ravuz_client_release(c);
}

// The owner's way out: it signals the stop, waits for the worker threads and drops the owner's
// reference. A peer callback runs on tcp_thread and must not call it, as it would wait for its own
// thread to end.
void ravuz_client_free(ravuz_client_t* c)
{
    if (c == NULL)
        return;
    mrt_event_send(c->ev, EV_STOP);
    if (c->tcp_fd >= 0)
        shutdown(c->tcp_fd, SHUT_RDWR);
    mrt_mq_pushnull(c->imq);
    // Without a successful login tio is NULL, no thread was started and there is nothing to wait
    // for.
    if (c->tio != NULL) {
        /* A wake-up of the inner queue can slip in just before its thread
           starts waiting and be lost, so keep waking it until all are out. */
        while (mrt_event_recv(c->ev, EV_ALL_THREADS_EXIT, MRT_EV_ALL, 1) != EV_ALL_THREADS_EXIT)
            mrt_mq_pushnull(c->imq);
    }
    ravuz_client_release(c);
}

/* ---- setters ---- */

void ravuz_client_set_usrdata(ravuz_client_t* c, void* usrdata)
{
    c->usrdata = usrdata;
}

// The callback setters take no lock. ravuz_client_login asserts that all five callbacks are set
// and then starts the threads that use them, so set them before login.
void ravuz_client_set_reliablemsg_cb(ravuz_client_t* c, ravuz_client_msg_cb cb)
{
    c->on_reliable_msg = cb;
}

void ravuz_client_set_unreliablemsg_cb(ravuz_client_t* c, ravuz_client_msg_cb cb)
{
    c->on_unreliable_msg = cb;
}

void ravuz_client_set_peeronline_cb(ravuz_client_t* c, ravuz_client_peer_cb cb)
{
    c->on_peer_online = cb;
}

void ravuz_client_set_peeroffline_cb(ravuz_client_t* c, ravuz_client_peer_cb cb)
{
    c->on_peer_offline = cb;
}

void ravuz_client_set_exit_cb(ravuz_client_t* c, ravuz_client_exit_cb cb)
{
    c->on_exit = cb;
}

int ravuz_client_set_udp_server(ravuz_client_t* c, const char* host, const char* port0,
                                const char* port1)
{
    const char* ports[2] = {port0, port1};
    for (int i = 0; i < 2; i++) {
        socklen_t len = sizeof(c->udp_srv_addr[i]);
        if (addr_pton(AF_INET, SOCK_DGRAM, host, ports[i], (struct sockaddr*)&c->udp_srv_addr[i],
                      &len) != 0)
            return -1;
        c->udp_srv_addrlen[i] = len;
    }
    return 0;
}

int ravuz_client_set_d2p_rn(ravuz_client_t* c, uint8_t rn)
{
    c->d2p_rn = rn;
    return 0;
}

/* ---- nodes ---- */

static void client_node_retain_cb(void* elep)
{
    client_node_t* node = (client_node_t*)elep;
    RETAIN(node);
}

static void client_node_destroy_cb(void* elep)
{
    client_node_destroy((client_node_t*)elep);
}

// The reference is taken inside the map call rather than after it, when another thread could
// already have removed the node. The caller must release a node it gets; NULL means the name is
// unknown.
client_node_t* client_retain_node(ravuz_client_t* c, const char* name)
{
    void* out = NULL;
    if (map_get_and_cb(c->nodes, name, strlen(name), &out, client_node_retain_cb) != 0)
        return NULL;
    return (client_node_t*)out;
}

struct node_create_arg {
    const char* name;
    uint32_t session;
    bool created;
};

static void* client_node_create_cb(void* arg)
{
    struct node_create_arg* a = (struct node_create_arg*)arg;
    a->created = true;
    return client_node_create(a->name, a->session);
}

// Finds or creates in one map call, and created tells the caller whether this call made the node.
// For a node that already exists, session is ignored. Failure is accepted only after a stop;
// otherwise it ends in the assertion.
static client_node_t* client_retain_f_node2(ravuz_client_t* c, const char* name, uint32_t session,
                                            bool* created)
{
    struct node_create_arg arg = {name, session, false};
    void* out = NULL;
    int ret = map_get_or_add_cb(c->nodes, name, strlen(name), &out, client_node_retain_cb,
                                client_node_create_cb, &arg);
    if (ret != 0 && client_stopped(c))
        return NULL; /* the map is already shut down */
    TL_ASSERT(ret == 0);
    if (created != NULL)
        *created = arg.created;
    return (client_node_t*)out;
}

client_node_t* client_retain_f_node(ravuz_client_t* c, const char* name, uint32_t session)
{
    return client_retain_f_node2(c, name, session, NULL);
}

/* Removes the node if the map still holds this very one; true if it did. */
static bool client_remove_node(ravuz_client_t* c, client_node_t* node)
{
    // Comparing the pointer as well as the name spares a newer node that has since taken the same
    // name. The callers hold a reference of their own, so they can still use the node after this
    // and must release it.
    if (map_del_specified(c->nodes, node->name, node->name_len, node) != 1)
        return false;
    client_node_destroy(node);
    return true;
}

// 0 means an unknown peer, and also a peer that ravuz_client_connect has entered but whose
// PEERINFO has not arrived.
uint32_t ravuz_client_get_session(ravuz_client_t* c, const char* peer_name)
{
    client_node_t* node = client_retain_node(c, peer_name);
    if (node == NULL)
        return 0;
    uint32_t session = node->session;
    client_node_release(node);
    return session;
}

// XOR and AND do not depend on the order of their operands, so both ends compute the same value.
// Sessions 0xC and 0xA give 6 for the high half and 8 for the low, that is 0x0000000600000008.
uint64_t ravuz_client_p2psession(ravuz_client_t* c, uint32_t peer_session)
{
    uint64_t high = c->session ^ peer_session;
    uint64_t low = c->session & peer_session;
    return (high << 32) | low;
}

/* ---- public address snapshot ---- */

void client_mapped_get(ravuz_client_t* c, struct client_mapped* m)
{
    pthread_mutex_lock(&c->mapped_lock);
    m->nat_type = c->nat_type;
    memcpy(m->ip, c->mapped_ip, sizeof(m->ip));
    m->port = c->mapped_port;
    memcpy(m->ip0, c->mapped_ip0, sizeof(m->ip0));
    m->port0 = c->mapped_port0;
    memcpy(m->ip1, c->mapped_ip1, sizeof(m->ip1));
    m->port1 = c->mapped_port1;
    m->time = c->mapped_time;
    pthread_mutex_unlock(&c->mapped_lock);
}

int client_mapped_fresh(const struct client_mapped* m)
{
    // -1 stands for no result yet, and login sets it again; a result still counts at an age of
    // exactly RAVUZ_MAPPED_FRESH.
    return m->nat_type != -1 && grtc_pastsec(m->time) <= RAVUZ_MAPPED_FRESH;
}

/* Queues one CONNECT answer for the inner-queue thread to send. */
static void client_queue_connect(ravuz_client_t* c, const char* peer_name, const char* ip,
                                 uint32_t port)
{
    size_t len = 0;
    uint8_t* msg = connectmsg_create(&len, peer_name, false, ip, port);
    if (msg == NULL)
        return;
    if (len > RAVUZ_TCP_MAX) {
        TL_LOG("[error]: msg of %zu bytes does not fit a frame", len);
        free(msg);
        return;
    }
    // A successful push hands the buffer to the queue; only a failed one leaves it to be freed
    // here.
    if (mrt_mq_push(c->imq, msg, (uint32_t)len) != 0)
        free(msg);
}

// Tells the peer where to reach us, from the last measurement. NAT type 0 sends one address, and
// type 1 sends two messages with the same IP and a port each. A stale or missing result, or
// another type, sends an empty address with port 0; deal_ctrl_msg_peerinfo does not probe an empty
// address.
void client_queue_connect_answer(ravuz_client_t* c, const char* peer_name)
{
    struct client_mapped m;
    client_mapped_get(c, &m);
    if (client_mapped_fresh(&m) && m.nat_type == 0) {
        client_queue_connect(c, peer_name, m.ip, m.port);
    } else if (client_mapped_fresh(&m) && m.nat_type == 1) {
        /* each server port saw another public port: give the peer both */
        client_queue_connect(c, peer_name, m.ip, m.port0);
        client_queue_connect(c, peer_name, m.ip, m.port1);
    } else {
        client_queue_connect(c, peer_name, "", 0);
    }
}

/* ---- login ---- */

/*
 * The direct path sends a window of datagrams in bursts; the default
 * buffers drop part of each burst and every loss stalls the window until a
 * retransmission. As root the system's ceiling does not apply.
 */
static void client_udp_buffers(int fd)
{
    const int size = RAVUZ_UDP_SOCKBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        TL_LOG("[warning]: udp receive buffer left at default");
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        TL_LOG("[warning]: udp send buffer left at default");
}

static void client_thread_start(ravuz_client_t* c, void* (*fn)(void*))
{
    pthread_t tid;
    pthread_attr_t attr;
    // Taken before the thread exists, so the object cannot be freed between the start and the
    // thread's first line. The thread is detached and nobody joins it; ravuz_client_free waits for
    // event bits instead.
    ravuz_client_retain(c);
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int ret = pthread_create(&tid, &attr, fn, c);
    pthread_attr_destroy(&attr);
    TL_ASSERT(ret == 0);
}

/* Packs LOGIN into buf; its length, or 0 when it does not fit. */
static size_t loginmsg_pack(uint8_t* buf, size_t cap, const char* name, const char* psw)
{
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    Ravuz__Login body = RAVUZ__LOGIN__INIT;
    head.type = RAVUZ__TCP__TYPE_E__LOGIN;
    body.name = const_cast<char*>(name);
    body.psw = const_cast<char*>(psw != NULL ? psw : "");
    size_t hlen = ravuz__tcp__get_packed_size(&head);
    size_t blen = ravuz__login__get_packed_size(&body);
    if (hlen + blen > cap)
        return 0;
    // Header and body are packed back to back. Protobuf merges concatenated messages when parsing,
    // so a receiver can read the type first and then unpack the body from the same bytes, as
    // client_login_exchange does with the reply.
    ravuz__tcp__pack(&head, buf);
    ravuz__login__pack(&body, buf + hlen);
    return hlen + blen;
}

/* Sends LOGIN and reads the SESSION reply; the session, or 0. */
static uint32_t client_login_exchange(ravuz_tcpio_t* tio, const char* name, const char* psw,
                                      int timeout_sec)
{
    uint8_t buf[RAVUZ_LOGIN_BUF];
    size_t len = loginmsg_pack(buf, sizeof(buf), name, psw);
    int sent = len > 0 ? ravuz_tcpio_send(tio, buf, (uint16_t)len, 3) : -1;
    /* the buffer held the password */
    memset(buf, 0, sizeof(buf));
    // Tells the compiler that the zeroed bytes are read, so it may not drop the memset as a dead
    // store. The wipe comes before the check of sent, so it also happens when sending failed.
    __asm__ __volatile__("" : : "r"(buf) : "memory");
    if (sent != 0) {
        TL_LOG("[error]: send loginmsg failed");
        return 0;
    }
    int n = ravuz_tcpio_recv_dgram(tio, buf, sizeof(buf), timeout_sec);
    if (n <= 0) {
        TL_LOG("[error]: login cannot wait response");
        return 0;
    }
    uint32_t type;
    if (protowire_header(buf, (size_t)n, &type, 1) != 0) {
        TL_LOG("[error]: tcpmsg unpack failed");
        return 0;
    }
    if (type != RAVUZ__TCP__TYPE_E__SESSION) {
        TL_LOG("[error]: first msg is not session");
        return 0;
    }
    Ravuz__Session* smsg = ravuz__session__unpack(NULL, (size_t)n, buf);
    if (smsg == NULL) {
        TL_LOG("[error]: session unpack failed");
        return 0;
    }
    uint32_t session = smsg->session;
    ravuz__session__free_unpacked(smsg, NULL);
    if (session == 0)
        TL_LOG("[error]: session unpack failed");
    return session;
}

// Connects, sets up the channel, logs in and only then fills the client and starts its threads. It
// can succeed once per client, since name must still be NULL. name, tcp_fd and tio are stored
// after the SESSION reply, so ravuz_client_free finds tio NULL after a failed login and waits for
// no thread.
int ravuz_client_login(ravuz_client_t* c, const char* host, const char* port, const char* name,
                       const char* psw, int timeout_sec)
{
    TL_ASSERT(c->name == NULL);
    TL_ASSERT(c->on_reliable_msg != NULL);
    TL_ASSERT(c->on_unreliable_msg != NULL);
    TL_ASSERT(c->on_peer_offline != NULL);
    TL_ASSERT(c->on_peer_online != NULL);
    TL_ASSERT(c->on_exit != NULL);

    int fd = tcp_connect(host, port);
    if (fd < 0)
        return -1;
    /* Acknowledgements and small relayed messages must not sit behind the
     * previous frame's TCP acknowledgement. */
    sock_set_nodelay(fd);
    ravuz_tcpio_t* tio = ravuz_tcpio_init(fd, RAVUZ_TCP_MAX);
    bool channel_ok = tio != NULL && client_tls_start(c, tio, fd, host, port, timeout_sec) == 0;
    uint32_t session = channel_ok ? client_login_exchange(tio, name, psw, timeout_sec) : 0;
    if (session == 0) {
        if (tio != NULL)
            ravuz_tcpio_free(tio);
        sock_close(fd);
        return -1;
    }
    TL_LOG("session:%08X", session);

    pthread_mutex_lock(&c->mapped_lock);
    c->nat_type = -1;
    c->mapped_ip[0] = '\0';
    c->mapped_port = 0;
    pthread_mutex_unlock(&c->mapped_lock);
    c->name = strdup(name);
    TL_ASSERT(c->name != NULL);
    c->session = session;
    c->tcp_fd = fd;
    c->tio = tio;

    c->udp_fd = udp_socket();
    if (c->udp_fd < 0)
        TL_ASSERT(false);
    sock_setrcvtimeo(c->udp_fd, 1);
    client_udp_buffers(c->udp_fd);
    c->udp_gso = 1;
    c->udp_gro = udp_offload_enable_gro(c->udp_fd) ? 1 : 0;

    client_thread_start(c, hb_thread);
    client_thread_start(c, imq_thread);
    client_thread_start(c, tcp_thread);
    client_thread_start(c, udp_thread);
    client_thread_start(c, nc_thread);
    return 0;
}

/* ---- control channel ---- */

static int deal_ctrl_msg(ravuz_client_t* c, const uint8_t* buf, size_t len)
{
    uint32_t type;
    if (protowire_header(buf, len, &type, 1) != 0) {
        TL_LOG("[error]:unpack");
        return -1;
    }
    // A negative result ends tcp_thread and with it the whole client. A heartbeat needs no work:
    // returning 0 is enough for the caller to set alive.
    switch (type) {
    case RAVUZ__TCP__TYPE_E__DATA:
        return deal_data_msg(c, buf, len, 1);
    case RAVUZ__TCP__TYPE_E__PEERINFO:
        return deal_ctrl_msg_peerinfo(c, buf, len);
    case RAVUZ__TCP__TYPE_E__OFFLINE:
        return deal_ctrl_msg_offline(c, buf, len);
    case RAVUZ__TCP__TYPE_E__HEARTBEAT:
        return 0;
    default:
        TL_LOG("[error]: tcp通道收到不支持的消息类型");
        return -1;
    }
}

void* tcp_thread(void* arg)
{
    ravuz_client_t* c = (ravuz_client_t*)arg;
    pthread_setname_np(pthread_self(), "ravuz-tcp");
    while (!client_stopped(c)) {
        int n = ravuz_tcpio_recv_dgram(c->tio, c->tcp_rbuf, RAVUZ_TCP_MAX, 1);
        if (n < 0) {
            TL_LOG("[error]:ravuz_tcp_recv, ret = %d", n);
            break;
        }
        if (n == 0)
            continue;
        if (deal_ctrl_msg(c, c->tcp_rbuf, (size_t)n) < 0)
            break;
        c->alive = 1;
    }
    TL_LOG("[warning]:tcp_thread exit");
    // Must come before ravuz_client_destroy, which gives up this thread's reference; c may be gone
    // afterwards.
    mrt_event_send(c->ev, EV_TCP_EXIT);
    ravuz_client_destroy(c);
    return NULL;
}

/* ---- introduction ---- */

int ravuz_client_connect(ravuz_client_t* context, const char* peer_name, int timeout_sec,
                         uint32_t* peer_session)
{
    ravuz_client_nc(context, timeout_sec);
    TL_ASSERT(context->tio != NULL);

    // Enters the peer with session 0 before asking, so that the reply finds a node whose event can
    // be waited on.
    client_node_t* node = client_retain_f_node(context, peer_name, 0);
    if (node == NULL)
        return -1;
    // Clears a PEERINFO bit left from an earlier introduction, which would end the wait below at
    // once.
    mrt_event_recv(node->ev, NODE_EV_PEERINFO, MRT_EV_CLEAR, 0);
    client_node_release(node);

    struct client_mapped m;
    size_t len = 0;
    client_mapped_get(context, &m);
    uint8_t* msg = connectmsg_create(&len, peer_name, true, m.ip, m.port);
    if (msg == NULL)
        return -1;
    int ret = client_send_frame(context, msg, len, timeout_sec);
    free(msg);
    if (ret != 0)
        return -1;
    context->alive = 1;

    // Each round waits up to about a second. The node is looked up anew because a repeated login
    // of the peer replaces it, and a wait on the old node would miss the event. With timeout_sec 0
    // the request is sent but the function returns -1 without waiting.
    for (int i = 0; i < timeout_sec; i++) {
        node = client_retain_node(context, peer_name);
        if (node == NULL) {
            /* the peer went offline meanwhile */
            struct timespec one_second = {1, 0};
            nanosleep(&one_second, NULL);
            continue;
        }
        bool came = mrt_event_recv(node->ev, NODE_EV_PEERINFO, MRT_EV_CLEAR, 1) != 0;
        if (came) {
            if (peer_session != NULL)
                *peer_session = node->session;
            client_node_release(node);
            return 0;
        }
        client_node_release(node);
    }
    return -1;
}

struct delay_connect_arg {
    ravuz_client_t* c;
    client_node_t* node;
};

// Sends the CONNECT answer once our own address is known. It runs on a thread of its own so that
// tcp_thread can keep reading meanwhile. If the wait runs out, an answer is still queued, with an
// empty address if the measurement is not fresh.
static void* delay_connect(void* p)
{
    struct delay_connect_arg* arg = (struct delay_connect_arg*)p;
    pthread_detach(pthread_self());
    ravuz_client_t* c = arg->c;
    mrt_event_recv(c->ev, EV_STOP | EV_NC_DONE, 0, RAVUZ_ANSWER_WAIT);
    if (!client_stopped(c))
        client_queue_connect_answer(c, arg->node->name);
    client_node_release(arg->node);
    ravuz_client_release(c);
    free(arg);
    return NULL;
}

static void delay_connect_start(ravuz_client_t* c, client_node_t* node)
{
    struct delay_connect_arg* arg = (struct delay_connect_arg*)malloc(sizeof(*arg));
    if (arg == NULL) {
        TL_LOG("[error]: delay_connect no memory");
        return;
    }
    // Both references belong to the new thread, which releases them at its end; if it cannot be
    // started they are returned here.
    client_node_retain(node);
    ravuz_client_retain(c);
    arg->c = c;
    arg->node = node;
    pthread_t tid;
    if (pthread_create(&tid, NULL, delay_connect, arg) != 0) {
        TL_LOG("[error]: delay_connect thread start failed");
        client_node_release(node);
        ravuz_client_release(c);
        free(arg);
    }
}

/* Probes the address an introduction gave; ctm asks for a low TTL first
   so that our NAT opens a mapping without the peer's NAT seeing it. */
static void client_probe_peer(ravuz_client_t* c, client_node_t* node, const char* ip, uint32_t port,
                              bool ctm)
{
    /* Numbers only: a host name here would make us ask a resolver, and
       whatever it answers, on a peer's say-so. */
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    if (port == 0 || port > 65535 || inet_pton(AF_INET, ip, &sin.sin_addr) != 1) {
        STR_LOGNAME(shown, ip);
        TL_LOG("[warning]: peer address %s:%u is not a numeric address, not probed", shown, port);
        return;
    }
    sin.sin_port = htons((uint16_t)port);
    struct sockaddr_storage sa;
    memset(&sa, 0, sizeof(sa));
    memcpy(&sa, &sin, sizeof(sin));
    socklen_t salen = sizeof(sin);
    size_t len = 0;
    uint8_t* ping = client_probe_create(c, &len, RAVUZ__UDP__TYPE_E__P2P_PING, node->session,
                                        node->name);
    if (ping == NULL)
        return;
    if (ctm) {
        int ttl = c->d2p_rn;
        // The TTL applies to the socket and not to one datagram, so it is set back to 255 right
        // after the send; with a low value left in place, later packets could expire on the way.
        setsockopt(c->udp_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        client_udp_sendto(c, ping, len, (struct sockaddr*)&sa, salen);
        ttl = 255;
        setsockopt(c->udp_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        TL_LOG("sendto (mttl) %s:%d", ip, (int)port);
    } else {
        TL_LOG("sendto %s:%d", ip, (int)port);
        client_udp_sendto(c, ping, len, (struct sockaddr*)&sa, salen);
    }
    free(ping);
}

// Suppose a peer is known with session 7 and the message says 9: the old node is removed and
// reported offline, a new one is made and reported online, and an answer becomes due. An
// unreadable message returns -1 and ends the client; one that fails check_oauth is skipped with 0.
// The callbacks get msg->name, which is freed before this returns, so they must copy it to keep
// it.
int deal_ctrl_msg_peerinfo(ravuz_client_t* c, const uint8_t* buf, size_t len)
{
    Ravuz__Peerinfo* msg = ravuz__peerinfo__unpack(NULL, len, buf);
    if (msg == NULL)
        return -1;
    if (!check_oauth(msg->name, msg->session)) {
        ravuz__peerinfo__free_unpacked(msg, NULL);
        return 0;
    }

    client_node_t* node = client_retain_node(c, msg->name);
    // Session 0 marks a node that ravuz_client_connect entered while waiting; it is kept and gets
    // its session below.
    if (node != NULL && node->session != 0 && node->session != msg->session) {
        /* the peer logged in again: its old node goes */
        client_remove_node(c, node);
        client_node_release(node);
        node = NULL;
        c->on_peer_offline(c->usrdata, msg->name);
    }

    bool answer = msg->ctm;
    if (node == NULL) {
        bool created = false;
        node = client_retain_f_node2(c, msg->name, msg->session, &created);
        if (node == NULL) {
            ravuz__peerinfo__free_unpacked(msg, NULL);
            return 0;
        }
        if (created) {
            c->on_peer_online(c->usrdata, msg->name);
            answer = true;
        }
    }
    // Set before the event goes out, because ravuz_client_connect reads the session as soon as it
    // wakes.
    node->session = msg->session;
    mrt_event_send(node->ev, NODE_EV_PEERINFO);

    if (msg->ip[0] != '\0')
        client_probe_peer(c, node, msg->ip, msg->port, msg->ctm);

    struct client_mapped m;
    client_mapped_get(c, &m);
    // Our own address is too old to give away, so a measurement is requested with a zero timeout
    // and the answer is left to delay_connect.
    if (msg->ctm && !client_mapped_fresh(&m)) {
        ravuz_client_nc(c, 0);
        delay_connect_start(c, node);
    } else if (answer) {
        client_queue_connect_answer(c, msg->name);
    }
    client_node_release(node);
    ravuz__peerinfo__free_unpacked(msg, NULL);
    return 0;
}

// A name without a node is ignored and no callback runs. The node is removed before the offline
// callback, so the peer's old session can no longer be looked up from inside it.
int deal_ctrl_msg_offline(ravuz_client_t* c, const uint8_t* buf, size_t len)
{
    Ravuz__Offline* msg = ravuz__offline__unpack(NULL, len, buf);
    if (msg == NULL)
        return -1;
    client_node_t* node = client_retain_node(c, msg->name);
    if (node != NULL) {
        client_remove_node(c, node);
        client_node_release(node);
        c->on_peer_offline(c->usrdata, msg->name);
    }
    ravuz__offline__free_unpacked(msg, NULL);
    return 0;
}
