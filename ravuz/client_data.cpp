/* Relayed data, the receive checks, the heartbeat and the inner queue. */
#include <stdlib.h>
#include <string.h>

#include "common/common_assert.h"
#include "common/common_log.h"
#include "common/common_loggate.h"
#include "common/common_protowire.h"
#include "common/common_str.h"
#include "ravuz/client.h"
#include "ravuz/client_guard.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/protomsg.h"

// Unpacks one data message and hands its payload to the owner, for relayed and direct data alike;
// from stays NULL when the caller names no source. It returns -1 when the bytes do not parse or
// the message names another client. An expired session, an unknown sender or a source the guard
// refuses drops the message but still returns 0.
int deal_data_msg(ravuz_client_t* c, const uint8_t* buf, size_t len, int reliable,
                  const struct sockaddr* from, socklen_t fromlen)
{
    // The unpacked message takes its memory through this allocator, so the free at the end must be
    // given the same one.
    protowire_arena_t arena;
    ProtobufCAllocator al = protowire_arena_start(&arena);
    Ravuz__Data* msg = ravuz__data__unpack(&al, len, buf);
    if (msg == NULL)
        return -1;
    int ret = 0;
    client_node_t* node = NULL;
    char shown[STR_LOGNAME_MAX];
    if (strcmp(msg->name_dst, c->name) != 0) {
        TL_LOG_GATED("[data_error]: from %s, name_dst is not mine",
                     str_log_name(msg->name_src, shown, sizeof(shown)));
        ret = -1;
    } else if (msg->session_dst != c->session) {
        TL_LOG_GATED("[data_warning]: from %s, session_dst has expired",
                     str_log_name(msg->name_src, shown, sizeof(shown)));
    } else if ((node = client_retain_node(c, msg->name_src)) == NULL) {
        // The else-if chain retains the node in its condition: later branches can read it, and
        // earlier ones leave it NULL for the release below.
        TL_LOG_GATED("[data_warning]: %s not found",
                     str_log_name(msg->name_src, shown, sizeof(shown)));
    } else if (node->session != msg->session_src) {
        TL_LOG_GATED("[data_warning]: %s's session has expired",
                     str_log_name(msg->name_src, shown, sizeof(shown)));
    } else if (!client_data_source_ok(c, node, from, fromlen)) {
        /* dropped before the owner sees it */
    } else {
        // The callback runs on the receiving thread while the node is still retained. The name and
        // payload it gets belong to msg and are freed right after, so an owner that needs them
        // longer must copy them.
        ravuz_client_msg_cb cb = reliable ? c->on_reliable_msg : c->on_unreliable_msg;
        cb(c->usrdata, msg->name_src, msg->data.data, (uint16_t)msg->data.len);
    }
    if (node != NULL)
        client_node_release(node);
    ravuz__data__free_unpacked(msg, &al);
    return ret;
}

/* The session a relayed message to peer_name goes to; 0 (logged) when it
   cannot be sent. */
static uint32_t relay_session(ravuz_client_t* c, const char* peer_name, uint32_t peer_session)
{
    // A peer_session of 0 means whatever session the node has now; any other value must match it.
    // With a node at session 7, asking for 0 or 7 gives 7, while asking for 5 gives 0.
    client_node_t* node = client_retain_node(c, peer_name);
    if (node == NULL) {
        STR_LOGNAME(shown, peer_name);
        TL_LOG("not find dst:%s", shown);
        return 0;
    }
    // Copied before the release, since the node may not be touched once our reference is gone.
    uint32_t node_session = node->session;
    client_node_release(node);
    uint32_t session = peer_session != 0 ? peer_session : node_session;
    if (session != node_session || node_session == 0) {
        TL_LOG("error session");
        return 0;
    }
    return session;
}

static void relay_len_check(int len)
{
    // A length of 4096 passes and 4097 asserts. Negative lengths pass here and are dealt with by
    // the callers.
    if (len > RAVUZ_RELAY_MAX) {
        TL_LOG("[BUGBUGBUGBGUBUBGUGBUGBUGBGUBGUGUGBGUGUBGBU]!!!!!!!!!!!!!!!!!!!!!");
        TL_ASSERT(false);
    }
}

uint8_t* client_datamsgs_pack(ravuz_client_t* c, const ProtobufCMessage* head,
                              const char* peer_name, uint32_t session, const void* const data[],
                              const int lens[], int count, size_t mlen[])
{
    Ravuz__Data body = RAVUZ__DATA__INIT;
    body.session_src = c->session;
    body.name_src = c->name;
    body.session_dst = session;
    body.name_dst = const_cast<char*>(peer_name);
    // Every message starts with the same head, so its size is taken once. Head and body are packed
    // one after the other without a separator, which protobuf parses as one merged message.
    size_t hlen = protobuf_c_message_get_packed_size(head);
    size_t total = 0;
    // Sizes come first so that one allocation holds the whole batch. Messages of 50 and 70 bytes
    // make a block of 120, the second starting at offset 50. A negative length counts as empty in
    // both passes, which keeps sizes and contents in step.
    for (int i = 0; i < count; i++) {
        body.data.len = lens[i] > 0 ? (size_t)lens[i] : 0;
        mlen[i] = hlen + ravuz__data__get_packed_size(&body);
        total += mlen[i];
    }
    // The caller owns the block and frees it once; the messages inside are not separate
    // allocations.
    uint8_t* block = (uint8_t*)malloc(total);
    if (block == NULL)
        return NULL;
    uint8_t* p = block;
    for (int i = 0; i < count; i++) {
        body.data.data = (uint8_t*)const_cast<void*>(data[i]);
        body.data.len = lens[i] > 0 ? (size_t)lens[i] : 0;
        p += protobuf_c_message_pack(head, p);
        p += ravuz__data__pack(&body, p);
    }
    return block;
}

static_assert(RAVUZ_SEND_MANY_MAX <= RAVUZ_TCPIO_FRAMES_MAX, "one batch is one write");

// The batch goes out whole or not at all: count when it was written, 0 when it was skipped and the
// client goes on, -1 when the client is stopped or the stream failed.
int ravuz_client_send_many(ravuz_client_t* c, const char* peer_name, uint32_t peer_session,
                           const void* const data[], const int lens[], int count)
{
    if (client_stopped(c))
        return -1;
    // The arrays below have RAVUZ_SEND_MANY_MAX entries on the stack, so a larger count would run
    // past them.
    TL_ASSERT(count > 0 && count <= RAVUZ_SEND_MANY_MAX);
    for (int i = 0; i < count; i++)
        relay_len_check(lens[i]);
    if (c->tio == NULL)
        return 0;
    uint32_t session = relay_session(c, peer_name, peer_session);
    if (session == 0)
        return 0;
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = RAVUZ__TCP__TYPE_E__DATA;
    size_t mlen[RAVUZ_SEND_MANY_MAX];
    uint8_t* block = client_datamsgs_pack(c, &head.base, peer_name, session, data, lens, count,
                                          mlen);
    if (block == NULL)
        return 0;
    const void* frames[RAVUZ_SEND_MANY_MAX];
    uint16_t flens[RAVUZ_SEND_MANY_MAX];
    const uint8_t* p = block;
    for (int i = 0; i < count; i++) {
        // Checked before the cast to 16 bits: 65535 still fits, but 65536 would become 0. One
        // message too long drops the whole batch, as nothing has been written yet.
        if (mlen[i] > RAVUZ_TCP_MAX) {
            TL_LOG("[error]: msg of %zu bytes does not fit a frame", mlen[i]);
            free(block);
            return 0;
        }
        frames[i] = p;
        flens[i] = (uint16_t)mlen[i];
        p += mlen[i];
    }
    int ret = ravuz_tcpio_send_frames(c->tio, frames, flens, count, RAVUZ_SEND_TIMEOUT);
    free(block);
    if (ret != 0) {
        TL_LOG("[fatal error]:send failed, timeout:%d", RAVUZ_SEND_TIMEOUT);
        // A failed write ends the whole client, not just this call: the stop event also wakes the
        // heartbeat thread.
        mrt_event_send(c->ev, EV_STOP);
        return -1;
    }
    // A successful send counts as activity for hb_thread, which then skips its heartbeat and does
    // not give up in this period.
    c->alive = 1;
    return count;
}

int ravuz_client_send(ravuz_client_t* c, const char* peer_name, uint32_t peer_session,
                      const void* data, int len)
{
    if (client_stopped(c))
        return -1;
    relay_len_check(len);
    // A negative length must be refused before the cast to size_t below, which would turn it into
    // a huge one.
    if (c->tio == NULL || len < 0)
        return 0;
    uint32_t session = relay_session(c, peer_name, peer_session);
    if (session == 0)
        return 0;

    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    Ravuz__Data body = RAVUZ__DATA__INIT;
    head.type = RAVUZ__TCP__TYPE_E__DATA;
    body.session_src = c->session;
    body.name_src = c->name;
    body.session_dst = session;
    body.name_dst = const_cast<char*>(peer_name);
    body.data.data = (uint8_t*)const_cast<void*>(data);
    body.data.len = (size_t)len;
    size_t mlen = 0;
    uint8_t* msg = protomsg_pack(&mlen, &head.base, &body.base);
    if (msg == NULL)
        return 0;
    if (mlen > RAVUZ_TCP_MAX) {
        /* only absurdly long names get here: not sent */
        TL_LOG("[error]: msg of %zu bytes does not fit a frame", mlen);
        free(msg);
        return 0;
    }
    int ret = client_send_frame(c, msg, mlen, RAVUZ_SEND_TIMEOUT);
    free(msg);
    if (ret != 0) {
        TL_LOG("[fatal error]:send failed, timeout:%d", RAVUZ_SEND_TIMEOUT);
        mrt_event_send(c->ev, EV_STOP);
        return -1;
    }
    c->alive = 1;
    return len;
}

/* Ticks (one second unless set): a period starts at 1, a heartbeat goes out
   at 30 when nothing was heard, and at 90 silence means the server is lost. */
void* hb_thread(void* arg)
{
    ravuz_client_t* c = (ravuz_client_t*)arg;
    size_t hblen = 0;
    uint8_t* hb = hbmsg_create(&hblen);
    TL_ASSERT(hb != NULL);
    int cnt = 0;
    for (;;) {
        // The wait for EV_STOP is also the clock: 0 means the stop came, anything else counts as
        // one tick. The tick length is read anew each round.
        if (mrt_event_recv_msec(c->ev, EV_STOP, 0, (int32_t)c->hb_tick_ms.load()) != 0)
            break;
        if (cnt == 1) {
            // Cleared only here, so both later tests ask whether anything set it since the period
            // began.
            c->alive = 0;
        } else if (cnt == LRU_TIMEOUT / 4) {
            if (c->alive == 0 && client_send_frame(c, hb, hblen, RAVUZ_SEND_TIMEOUT) != 0)
                break;
            // Jumps over the middle of the period: with the increment below, 30 is followed by 61.
            // The test at 90 thus comes 30 ticks after the heartbeat, which is the time the server
            // has to answer.
            cnt = LRU_TIMEOUT / 2;
        } else if (cnt == LRU_TIMEOUT * 3 / 4) {
            if (c->alive == 0)
                break;
            // The increment below makes this 1, so the next tick opens a new period.
            cnt = 0;
        }
        cnt++;
        TL_ASSERT(cnt <= LRU_TIMEOUT * 3 / 4);
    }
    free(hb);
    TL_LOG("[warning]: hb thread exit");
    mrt_event_send(c->ev, EV_HB_EXIT);
    // This may drop the last reference, so the exit bit is sent first and c is not used
    // afterwards.
    ravuz_client_destroy(c);
    return NULL;
}

void* imq_thread(void* arg)
{
    // Sends queued inner messages one at a time, so whoever queues them need not wait for the
    // stream.
    ravuz_client_t* c = (ravuz_client_t*)arg;
    while (!client_stopped(c)) {
        uint32_t len = 0;
        uint8_t* msg = (uint8_t*)mrt_mq_pop(c->imq, &len);
        // A pop without a message only leads back to the stop check.
        if (msg == NULL)
            continue;
        TL_ASSERT(len != 0);
        int ret = client_send_frame(c, msg, len, RAVUZ_SEND_TIMEOUT);
        // A popped message belongs to this thread, and is freed before the result is looked at so
        // that both outcomes release it.
        free(msg);
        if (ret != 0) {
            TL_LOG("[fatal error]");
            break;
        }
        c->alive = 1;
        TL_LOG("[normal]:send a innermsg");
    }
    TL_LOG("[warning]: imq thread exit");
    mrt_event_send(c->ev, EV_IMQ_EXIT);
    ravuz_client_destroy(c);
    return NULL;
}
