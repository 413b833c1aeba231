/* UDP channel: address check, probing of peers and the direct-path limits. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/common_assert.h"
#include "common/common_log.h"
#include "common/common_loggate.h"
#include "common/common_net.h"
#include "common/common_protowire.h"
#include "common/common_time.h"
#include "ravuz/client.h"
#include "ravuz/client_guard.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/proto/p2p_session.pb-c.h"
#include "ravuz/protomsg.h"
#include "ravuz/udp_offload.h"

ssize_t client_udp_sendto(ravuz_client_t* c, const void* buf, size_t len, const struct sockaddr* to,
                          socklen_t tolen)
{
    return sendto(c->udp_fd, buf, len, MSG_NOSIGNAL, to, tolen);
}

static void client_mapped_touch(ravuz_client_t* c)
{
    // The same stamp that nc_evaluate sets after a check: traffic from a peer counts as a sign
    // that the mapping is still in use.
    c->mapped_time = grtc_getsec();
}

/* ---- UDP thread ---- */

/* True when the datagram came from one of the server's ports. */
static bool deal_mapaddr(ravuz_client_t* c, const uint8_t* buf, size_t len, int type,
                         const struct sockaddr* from, socklen_t fromlen)
{
    // The caller has already matched the address, so the port alone tells which server endpoint
    // answered, and the index picks the fields and the event bit below.
    int which;
    if (sockport_cmp(from, (const struct sockaddr*)&c->udp_srv_addr[0], fromlen) == 0)
        which = 0;
    else if (sockport_cmp(from, (const struct sockaddr*)&c->udp_srv_addr[1], fromlen) == 0)
        which = 1;
    else
        return false;
    // Any datagram from a server port returns true, even one that is not an answer or does not
    // unpack; the result says where it came from, not that it was used.
    if (type != RAVUZ__UDP__TYPE_E__MAPADDR)
        return true;
    Ravuz__Mapaddr* msg = ravuz__mapaddr__unpack(NULL, len, buf);
    if (msg == NULL)
        return true;
    // Text and port are stored under one lock so that nc_evaluate cannot read half of an answer.
    pthread_mutex_lock(&c->mapped_lock);
    char* ip = which == 0 ? c->mapped_ip0 : c->mapped_ip1;
    snprintf(ip, RAVUZ_IP_TEXT, "%s", msg->ip);
    if (which == 0)
        c->mapped_port0 = msg->port;
    else
        c->mapped_port1 = msg->port;
    pthread_mutex_unlock(&c->mapped_lock);
    ravuz__mapaddr__free_unpacked(msg, NULL);
    // Sent after the fields are filled in, because nc_run goes on to evaluate them once it sees
    // both bits.
    mrt_event_send(c->ev, which == 0 ? EV_MAPADDR0 : EV_MAPADDR1);
    return true;
}

/* The node of a probing peer whose session matches, with a reference. */
static client_node_t* p2p_node(ravuz_client_t* c, const Ravuz__P2psession* msg)
{
    client_node_t* node = client_retain_node(c, msg->name);
    if (node == NULL)
        return NULL;
    // A known name is not enough: a probe from another session of that name must not move the
    // address. The reference taken above has to be returned on this path.
    if (node->session != msg->session) {
        TL_LOG_GATED("[p2p]: session error");
        client_node_release(node);
        return NULL;
    }
    return node;
}

static void p2p_heard(ravuz_client_t* c, client_node_t* node, const struct sockaddr* from,
                      socklen_t fromlen)
{
    // Address and time go in before the event, so whoever wakes on NODE_EV_P2P finds both already
    // updated.
    client_node_update_mappedaddr(node, from, fromlen);
    node->p2p_time = grtc_getsec();
    mrt_event_send(node->ev, NODE_EV_P2P);
    (void)c;
}

static void deal_p2p_ping(ravuz_client_t* c, const uint8_t* buf, size_t len,
                          const struct sockaddr* from, socklen_t fromlen)
{
    Ravuz__P2psession* msg = ravuz__p2psession__unpack(NULL, len, buf);
    if (msg == NULL)
        return;
    // A ping must name both our session and our name, otherwise it is dropped unanswered.
    if (msg->dst_session != c->session || strcmp(msg->dst_name, c->name) != 0) {
        TL_LOG_GATED("[p2p]: dst_session_or_name error");
    } else {
        client_node_t* node = p2p_node(c, msg);
        // The token is checked before p2p_heard, which is what changes the peer's address.
        // Clearing node after the release skips the reply but still reaches the common free of
        // msg.
        if (node != NULL && !client_probe_authentic(c, RAVUZ__UDP__TYPE_E__P2P_PING, msg)) {
            client_node_release(node);
            node = NULL;
        }
        if (node != NULL) {
            TL_LOG_GATED("[P2P]:get ping msg");
            p2p_heard(c, node, from, fromlen);
            size_t plen = 0;
            // Sender and destination swap roles: the ping's own session and name become the pong's
            // destination, and it goes to the address the ping came from. Without a token no pong
            // leaves, yet the new address stays recorded.
            uint8_t* pong = client_probe_create(c, &plen, RAVUZ__UDP__TYPE_E__P2P_PONG,
                                                msg->session, msg->name);
            if (pong != NULL) {
                client_udp_sendto(c, pong, plen, from, fromlen);
                free(pong);
            }
            client_mapped_touch(c);
            client_node_release(node);
        }
    }
    ravuz__p2psession__free_unpacked(msg, NULL);
}

// Takes the same path as a ping but sends nothing back, so an exchange ends after one ping and one
// pong instead of bouncing for ever.
static void deal_p2p_pong(ravuz_client_t* c, const uint8_t* buf, size_t len,
                          const struct sockaddr* from, socklen_t fromlen)
{
    Ravuz__P2psession* msg = ravuz__p2psession__unpack(NULL, len, buf);
    if (msg == NULL)
        return;
    /* the name is not checked: the session alone identifies us */
    if (msg->dst_session != c->session) {
        TL_LOG_GATED("[p2p]: dst_session error");
    } else {
        client_node_t* node = p2p_node(c, msg);
        if (node != NULL && !client_probe_authentic(c, RAVUZ__UDP__TYPE_E__P2P_PONG, msg)) {
            client_node_release(node);
            node = NULL;
        }
        if (node != NULL) {
            TL_LOG_GATED("[P2P]:get pong msg");
            p2p_heard(c, node, from, fromlen);
            client_mapped_touch(c);
            client_node_release(node);
        }
    }
    ravuz__p2psession__free_unpacked(msg, NULL);
}

static void deal_udp_msg(ravuz_client_t* c, const uint8_t* buf, size_t len,
                         const struct sockaddr* from, socklen_t fromlen)
{
    uint32_t wire_type;
    // Just the type is taken from the header here; the handlers get the whole datagram and unpack
    // it themselves.
    if (protowire_header(buf, len, &wire_type, 1) != 0)
        return;
    int type = (int)wire_type;
    // There is no return after this block: a peer on the server's host must still reach the
    // switch. A MAPADDR already handled here falls into the default case, and one from elsewhere
    // is ignored there.
    if (sockaddr_cmp(from, (const struct sockaddr*)&c->udp_srv_addr[0], fromlen) == 0) {
        /* Peers on the server's host share its address: only what comes
         * from one of its ports is worth a line, not every datagram. */
        if (deal_mapaddr(c, buf, len, type, from, fromlen))
            TL_LOG_GATED("from udp_server");
    }
    switch (type) {
    case RAVUZ__UDP__TYPE_E__P2P_PING:
        deal_p2p_ping(c, buf, len, from, fromlen);
        break;
    case RAVUZ__UDP__TYPE_E__P2P_PONG:
        deal_p2p_pong(c, buf, len, from, fromlen);
        break;
    case RAVUZ__UDP__TYPE_E__DATA:
        deal_data_msg(c, buf, len, 0, from, fromlen);
        client_mapped_touch(c);
        break;
    default:
        break;
    }
}

/* Receive slots: with coalescing each may hold a run of datagrams. */
#define UDP_GRO_SLOTS 8
// The arrays in udp_thread have RAVUZ_UDP_RECV_BATCH entries in both modes, so a larger slot count
// would run past them.
static_assert(UDP_GRO_SLOTS <= RAVUZ_UDP_RECV_BATCH, "slots fit the message arrays");
static_assert(RAVUZ_SEND_MANY_MAX <= UDP_OFFLOAD_SEGS_MAX, "one batch is one offloaded send");

/* One received message: a datagram, or a run of equal ones coalesced. */
static void deal_udp_buffer(ravuz_client_t* c, uint8_t* buf, size_t len, size_t seg,
                            const struct sockaddr* from, socklen_t fromlen)
{
    // Segment size 0 marks a plain datagram, which makes the loop below run once over the full
    // length.
    if (seg == 0)
        seg = len;
    /* longer datagrams are dropped whole */
    if (seg > RAVUZ_UDP_BUF)
        return;
    // With len 3000 and seg 1200 the pieces are 1200, 1200 and 600 bytes: only the last of a run
    // may be shorter. An empty buffer must not get here, since seg would stay 0; udp_thread skips
    // those.
    for (size_t at = 0; at < len; at += seg) {
        size_t n = len - at < seg ? len - at : seg;
        deal_udp_msg(c, buf + at, n, from, fromlen);
    }
}

void* udp_thread(void* arg)
{
    ravuz_client_t* c = (ravuz_client_t*)arg;
    pthread_setname_np(pthread_self(), "ravuz-udp");
    // Read once at the start, because slot count and slot size fix the layout of the buffer for
    // the thread's whole life. With coalescing there are fewer but larger slots.
    const bool gro = c->udp_gro.load() != 0;
    const int slots = gro ? UDP_GRO_SLOTS : RAVUZ_UDP_RECV_BATCH;
    const size_t slot_len = gro ? UDP_OFFLOAD_RECV_MAX : RAVUZ_UDP_BUF;
    uint8_t* rbuf = (uint8_t*)malloc((size_t)slots * slot_len);
    TL_ASSERT(rbuf != NULL);
    struct mmsghdr mm[RAVUZ_UDP_RECV_BATCH];
    struct iovec iov[RAVUZ_UDP_RECV_BATCH];
    struct sockaddr_storage from[RAVUZ_UDP_RECV_BATCH];
    // The union gives the control buffer the alignment that a cmsghdr needs.
    union {
        char buf[UDP_OFFLOAD_CMSG_SPACE];
        struct cmsghdr align;
    } ctl[RAVUZ_UDP_RECV_BATCH];
    while (!client_stopped(c)) {
        // The kernel overwrites the name and control lengths and the flags of each message, so the
        // headers are rebuilt before every call. Otherwise a short address would shrink the room
        // for the next one.
        memset(mm, 0, sizeof(mm));
        for (int i = 0; i < slots; i++) {
            iov[i].iov_base = rbuf + (size_t)i * slot_len;
            iov[i].iov_len = slot_len;
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
            mm[i].msg_hdr.msg_name = &from[i];
            mm[i].msg_hdr.msg_namelen = sizeof(from[i]);
            mm[i].msg_hdr.msg_control = ctl[i].buf;
            mm[i].msg_hdr.msg_controllen = sizeof(ctl[i].buf);
        }
        /* Waits (up to the socket's 1 s time-out) for the first only. */
        int n = recvmmsg(c->udp_fd, mm, (unsigned)slots, MSG_WAITFORONE, NULL);
        // On a time-out or error n is -1, the loop is skipped and the stop condition is looked at
        // again.
        for (int i = 0; i < n; i++) {
            // A truncated message did not fit its slot and is dropped rather than parsed in part.
            if ((mm[i].msg_hdr.msg_flags & MSG_TRUNC) || mm[i].msg_len == 0)
                continue;
            deal_udp_buffer(c, (uint8_t*)iov[i].iov_base, mm[i].msg_len,
                            udp_offload_segment_size(&mm[i].msg_hdr), (struct sockaddr*)&from[i],
                            mm[i].msg_hdr.msg_namelen);
        }
    }
    free(rbuf);
    TL_LOG("[warning]:udp_thread exit");
    mrt_event_send(c->ev, EV_UDP_EXIT);
    // The exit event needs c->ev, so it goes first; after this call the thread must not touch c.
    ravuz_client_destroy(c);
    return NULL;
}

/* ---- address check ---- */

static void nc_send_req(ravuz_client_t* c, int which, const uint8_t* req, size_t len)
{
    client_udp_sendto(c, req, len, (const struct sockaddr*)&c->udp_srv_addr[which],
                      c->udp_srv_addrlen[which]);
}

static void nc_evaluate(ravuz_client_t* c)
{
    pthread_mutex_lock(&c->mapped_lock);
    printf("addr0:%s:%d, addr1:%s:%d\n", c->mapped_ip0, (int)c->mapped_port0, c->mapped_ip1,
           (int)c->mapped_port1);
    // Two different addresses give no usable mapping: type -1 with an empty text, which
    // ravuz_client_p2p_test_start refuses. With equal addresses the ports decide: 5000 twice gives
    // type 0 and port 5000, while 5000 and 5001 give type 1.
    if (strcmp(c->mapped_ip0, c->mapped_ip1) != 0) {
        c->mapped_ip[0] = '\0';
        c->nat_type = -1;
    } else if (c->mapped_port0 == c->mapped_port1) {
        memcpy(c->mapped_ip, c->mapped_ip0, sizeof(c->mapped_ip));
        c->mapped_port = c->mapped_port0;
        c->nat_type = 0;
    } else {
        memcpy(c->mapped_ip, c->mapped_ip0, sizeof(c->mapped_ip));
        // No single port holds for type 1, so callers use the two observed ports instead, as
        // ravuz_client_p2p_test_step1 does.
        c->mapped_port = 0;
        c->nat_type = 1;
    }
    c->mapped_time = grtc_getsec();
    pthread_mutex_unlock(&c->mapped_lock);
}

/* One check: both server ports asked once a second until both answered or
   ten rounds passed. False when the client is stopping. */
static bool nc_run(ravuz_client_t* c, const uint8_t* req, size_t len)
{
    static const uint32_t reply_bit[2] = {EV_MAPADDR0, EV_MAPADDR1};
    // Wipes bits left by an earlier check without waiting. It has to come before the first
    // requests, or a quick answer could be erased with them.
    mrt_event_recv(c->ev, EV_NC_REQ | EV_MAPADDR0 | EV_MAPADDR1, MRT_EV_CLEAR, 0);
    uint32_t awaited = EV_STOP | EV_MAPADDR0 | EV_MAPADDR1;
    int retry = 0;
    nc_send_req(c, 0, req, len);
    nc_send_req(c, 1, req, len);
    for (;;) {
        // Reply bits are read without being cleared, so an answered port must leave awaited; if it
        // stayed, the next wait would return at once.
        uint32_t got = mrt_event_recv(c->ev, awaited, 0, 1);
        if (got & EV_STOP)
            return false;
        // If only port 0 has answered, its bit leaves awaited and port 1 is asked again. The wait
        // ends on the first awaited bit, so a round can be shorter than a second and still counts
        // towards the ten.
        for (int i = 0; i < 2; i++) {
            if (got & reply_bit[i])
                awaited &= ~reply_bit[i];
            else if (awaited & reply_bit[i])
                nc_send_req(c, i, req, len);
        }
        if ((awaited & (EV_MAPADDR0 | EV_MAPADDR1)) == 0)
            break;
        // Giving up leaves the previous mapping as it was, and a request that came in meanwhile
        // stays pending, so nc_thread starts over with it.
        if (++retry >= 10) {
            TL_LOG("natchk timeout(%d)", retry);
            return true;
        }
    }
    nc_evaluate(c);
    /* a request made during the check is satisfied by it */
    mrt_event_recv(c->ev, EV_NC_REQ, MRT_EV_CLEAR, 0);
    return true;
}

void* nc_thread(void* arg)
{
    ravuz_client_t* c = (ravuz_client_t*)arg;
    size_t len = 0;
    // One request is built for the thread's lifetime, as each check sends the same bytes to both
    // ports.
    uint8_t* req = simple_udpmsg_create(&len, RAVUZ__UDP__TYPE_E__GETMAPADDR);
    TL_ASSERT(req != NULL);
    for (;;) {
        uint32_t got = mrt_event_recv(c->ev, EV_STOP | EV_NC_REQ, 0, MRT_WAITING_FOREVER);
        if (got & EV_STOP)
            break;
        if (!nc_run(c, req, len))
            break;
        // Done means that the check has ended, also after a time-out, so a waiter has to look at
        // the mapping itself.
        mrt_event_send(c->ev, EV_NC_DONE);
    }
    free(req);
    TL_LOG("[warning]: nc thread exit");
    mrt_event_send(c->ev, EV_NC_EXIT);
    ravuz_client_destroy(c);
    return NULL;
}

int ravuz_client_nc(ravuz_client_t* c, int timeout_sec)
{
    struct client_mapped m;
    client_mapped_get(c, &m);
    // A known mapping younger than RAVUZ_MAPPED_FRESH is reused without asking the server.
    if (m.nat_type != -1 && grtc_pastsec(m.time) < RAVUZ_MAPPED_FRESH)
        return 0;
    // An old done bit is cleared before the request goes out; in the other order a fast check
    // could finish and have its bit wiped, leaving the wait to time out.
    mrt_event_recv(c->ev, EV_NC_DONE, MRT_EV_CLEAR, 0);
    mrt_event_send(c->ev, EV_NC_REQ);
    // The done bit is left set, so several callers waiting on the same check can all see it. A
    // stop without it ends the wait early with -1.
    uint32_t got = mrt_event_recv(c->ev, EV_STOP | EV_NC_DONE, 0,
                                  timeout_sec > 0 ? (uint32_t)timeout_sec : 0);
    return (got & EV_NC_DONE) ? 0 : -1;
}

/* ---- probing ---- */

ravuz_client_node_t* ravuz_client_p2p_test_start(ravuz_client_t* c, const char* peer_name,
                                                 int timeout_sec)
{
    // The result is ignored because the mapping read next decides: one from an earlier check will
    // do even if this one timed out.
    ravuz_client_nc(c, timeout_sec);
    struct client_mapped m;
    client_mapped_get(c, &m);
    if (m.ip[0] == '\0' || m.nat_type == -1) {
        TL_LOG("[p2p_test]:natchk incompleted");
        return NULL;
    }
    client_node_t* node = client_retain_node(c, peer_name);
    if (node == NULL) {
        TL_LOG("[p2p_connect]: please do normal_connect first");
        return NULL;
    }
    // Forgets earlier contact, so that step 2 reports probes arriving from now on. The returned
    // node carries a reference that ravuz_client_p2p_test_done gives back.
    mrt_event_recv(node->ev, NODE_EV_P2P, MRT_EV_CLEAR, 0);
    return node;
}

// Goes over the control channel, not UDP, and reports no failure: a lost introduction shows up as
// a step 2 that times out.
static void p2p_send_connect(ravuz_client_t* c, const char* peer_name, const char* ip,
                             uint32_t port)
{
    size_t len = 0;
    uint8_t* msg = connectmsg_create(&len, peer_name, true, ip, port);
    if (msg == NULL)
        return;
    client_send_frame(c, msg, len, RAVUZ_SEND_TIMEOUT);
    free(msg);
}

void ravuz_client_p2p_test_step1(ravuz_client_node_t* node, ravuz_client_t* context,
                                 const char* peer_name)
{
    struct sockaddr_storage sa;
    socklen_t salen = 0;
    // Both a stored address and recent contact are needed for a direct ping. An address that has
    // gone quiet may no longer reach the peer, so it takes the way through the server below.
    if (client_node_get_mappedaddr(node, &sa, &salen) == 0 &&
        grtc_pastsec(node->p2p_time) < RAVUZ_MAPPED_FRESH) {
        size_t len = 0;
        uint8_t* ping = client_probe_create(context, &len, RAVUZ__UDP__TYPE_E__P2P_PING,
                                            node->session, node->name);
        if (ping != NULL) {
            client_udp_sendto(context, ping, len, (struct sockaddr*)&sa, salen);
            free(ping);
        }
        // Returns even if no ping could be made, so the server is not asked while contact is
        // recent.
        return;
    }
    /* no recent direct contact: have the server introduce us again */
    TL_ASSERT(context->nat_type != -1);
    struct client_mapped m;
    client_mapped_get(context, &m);
    // When the two server ports saw different source ports, each is offered in a message of its
    // own; otherwise one message with the common port is enough.
    if (m.nat_type == 1) {
        p2p_send_connect(context, peer_name, m.ip, m.port0);
        p2p_send_connect(context, peer_name, m.ip, m.port1);
    } else {
        p2p_send_connect(context, peer_name, m.ip, m.port);
    }
}

int ravuz_client_p2p_test_step2(ravuz_client_node_t* node, int timeout_sec)
{
    // The bits are not cleared: after a result of 1 another call returns 1 at once, until a new
    // start clears the contact bit. Gone is tested first and wins when both are set.
    uint32_t got = mrt_event_recv(node->ev, NODE_EV_GONE | NODE_EV_P2P, 0,
                                  timeout_sec > 0 ? (uint32_t)timeout_sec : 0);
    if (got & NODE_EV_GONE)
        return -1;
    if (got & NODE_EV_P2P)
        return 1;
    return 0;
}

void ravuz_client_p2p_test_done(ravuz_client_node_t* node)
{
    client_node_release(node);
}

/* ---- direct data ---- */

/* Packs UDP DATA into a heap buffer; its length through len, or NULL. */
static uint8_t* p2p_datamsg_create(size_t* len, ravuz_client_t* c, const char* peer_name,
                                   uint32_t session, const void* data, int dlen)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    Ravuz__Data body = RAVUZ__DATA__INIT;
    head.type = RAVUZ__UDP__TYPE_E__DATA;
    body.session_src = c->session;
    body.name_src = c->name;
    body.session_dst = session;
    body.name_dst = const_cast<char*>(peer_name);
    body.data.data = (uint8_t*)const_cast<void*>(data);
    // A negative length is packed as an empty payload.
    body.data.len = dlen > 0 ? (size_t)dlen : 0;
    return protomsg_pack(len, &head.base, &body.base);
}

int ravuz_client_p2p_txmtu(ravuz_client_t* c, const char* peer_name, uint32_t peer_session)
{
    const char* own = c->name != NULL ? c->name : "";
    int h = (int)protomsg_udp_head_size(RAVUZ__UDP__TYPE_E__DATA);
    // First guess, before the per-field overhead is known. With names of 6 and 4 bytes and a
    // header of 8 it is 1388 - 18 = 1370; the loop then tries 1370, 1366 and so on until the
    // packed message fits RAVUZ_P2P_MAX. The result can therefore be up to 3 bytes below the true
    // maximum, and 0 or less means that the names leave no room for data.
    int n = 1388 - ((int)strlen(peer_name) + h + (int)strlen(own));
    while (n > 0) {
        Ravuz__Data body = RAVUZ__DATA__INIT;
        body.session_src = c->session;
        body.name_src = const_cast<char*>(own);
        body.session_dst = peer_session;
        body.name_dst = const_cast<char*>(peer_name);
        body.data.len = (size_t)n;
        /* the size depends only on the length, not on the bytes */
        static const uint8_t none = 0;
        body.data.data = const_cast<uint8_t*>(&none);
        if (h + (int)ravuz__data__get_packed_size(&body) <= RAVUZ_P2P_MAX)
            break;
        n -= 4;
    }
    return n;
}

/* Where direct data to peer_name goes: false when the peer has not been
   heard over UDP or the session is not its node's. */
static bool p2p_destination(ravuz_client_t* c, const char* peer_name, uint32_t* session,
                            struct sockaddr_storage* sa, socklen_t* salen)
{
    client_node_t* node = client_retain_node(c, peer_name);
    if (node == NULL)
        return false;
    // Session 0 from the caller means whichever session the peer has now; the value found is
    // handed back because it also goes into the message.
    if (*session == 0)
        *session = node->session;
    // The node's own session is 0 while unknown, hence the extra test. It is read again here, so a
    // change since the line above makes the destination unusable instead of mixing two sessions.
    bool usable = *session == node->session && *session != 0 &&
                  client_node_get_mappedaddr(node, sa, salen) == 0;
    // The address was copied out, so the caller needs no hold on the node while sending.
    client_node_release(node);
    return usable;
}

int ravuz_client_p2p_send_many(ravuz_client_t* c, const char* peer_name, uint32_t peer_session,
                               const void* const data[], const int lens[], int count)
{
    if (client_stopped(c))
        return -1;
    TL_ASSERT(count > 0 && count <= RAVUZ_SEND_MANY_MAX);
    uint32_t session = peer_session;
    struct sockaddr_storage sa;
    socklen_t salen = 0;
    if (c->tio == NULL || !p2p_destination(c, peer_name, &session, &sa, &salen))
        return 0;
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = RAVUZ__UDP__TYPE_E__DATA;
    size_t mlen[RAVUZ_SEND_MANY_MAX];
    uint8_t* block = client_datamsgs_pack(c, &head.base, peer_name, session, data, lens, count,
                                          mlen);
    if (block == NULL)
        return 0;
    // All or nothing: one message over the limit or one negative length cancels the whole batch
    // before anything is sent.
    for (int i = 0; i < count; i++) {
        if (mlen[i] > RAVUZ_P2P_MAX || lens[i] < 0) {
            free(block);
            return 0;
        }
    }
    /* Fire and forget as single sends are. */
    udp_offload_send(c->udp_fd, (const struct sockaddr*)&sa, salen, block, mlen, count,
                     &c->udp_gso);
    free(block);
    // Says that the batch was handed over, not that it arrived. 0 means that nothing was sent and
    // -1 that the client is stopping.
    return count;
}

int ravuz_client_p2p_send(ravuz_client_t* c, const char* peer_name, uint32_t peer_session,
                          const void* data, int len)
{
    if (client_stopped(c))
        return -1;
    if (c->tio == NULL || len < 0)
        return 0;
    uint32_t session = peer_session;
    struct sockaddr_storage sa;
    socklen_t salen = 0;
    if (!p2p_destination(c, peer_name, &session, &sa, &salen))
        return 0;
    size_t mlen = 0;
    uint8_t* msg = p2p_datamsg_create(&mlen, c, peer_name, session, data, len);
    if (msg == NULL)
        return 0;
    // The limit applies to the packed size, headers and names included, not to len;
    // ravuz_client_p2p_txmtu gives a payload length that fits.
    if (mlen > RAVUZ_P2P_MAX) {
        free(msg);
        return 0;
    }
    // The outcome of the send is ignored, so returning len does not prove delivery.
    client_udp_sendto(c, msg, mlen, (struct sockaddr*)&sa, salen);
    free(msg);
    return len;
}
