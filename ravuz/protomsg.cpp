#include "ravuz/protomsg.h"

#include <stdlib.h>
#include <time.h>

#include "common/common_assert.h"
#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/offline.pb-c.h"
#include "ravuz/proto/p2p_session.pb-c.h"
#include "ravuz/proto/peerinfo.pb-c.h"
#include "ravuz/proto/session.pb-c.h"

static char* protomsg_str(const char* s)
{
    /* protobuf-c takes non-const strings but never writes through them */
    return const_cast<char*>(s != NULL ? s : "");
}

uint8_t* protomsg_pack(size_t* len, const ProtobufCMessage* head, const ProtobufCMessage* body)
{
    size_t hlen = protobuf_c_message_get_packed_size(head);
    size_t blen = body != NULL ? protobuf_c_message_get_packed_size(body) : 0;
    uint8_t* buf = (uint8_t*)malloc(hlen + blen);
    if (buf == NULL)
        return NULL;
    protobuf_c_message_pack(head, buf);
    if (body != NULL)
        protobuf_c_message_pack(body, buf + hlen);
    *len = hlen + blen;
    return buf;
}

static uint8_t* tcpmsg_pack(size_t* len, Ravuz__Tcp__TypeE type, const ProtobufCMessage* body)
{
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = type;
    return protomsg_pack(len, &head.base, body);
}

static uint8_t* udpmsg_pack(size_t* len, Ravuz__Udp__TypeE type, const ProtobufCMessage* body)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = type;
    return protomsg_pack(len, &head.base, body);
}

size_t protomsg_tcp_head_size(Ravuz__Tcp__TypeE type)
{
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = type;
    return ravuz__tcp__get_packed_size(&head);
}

size_t protomsg_udp_head_size(Ravuz__Udp__TypeE type)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = type;
    return ravuz__udp__get_packed_size(&head);
}

uint8_t* hbmsg_create(size_t* len)
{
    return tcpmsg_pack(len, RAVUZ__TCP__TYPE_E__HEARTBEAT, NULL);
}

uint8_t* offlinemsg_create(size_t* len, const char* name)
{
    Ravuz__Offline body = RAVUZ__OFFLINE__INIT;
    body.name = protomsg_str(name);
    return tcpmsg_pack(len, RAVUZ__TCP__TYPE_E__OFFLINE, &body.base);
}

uint8_t* sessionmsg_create(size_t* len, uint32_t session)
{
    TL_ASSERT(session != 0);
    Ravuz__Session body = RAVUZ__SESSION__INIT;
    body.session = session;
    return tcpmsg_pack(len, RAVUZ__TCP__TYPE_E__SESSION, &body.base);
}

uint8_t* connectmsg_create(size_t* len, const char* name_dst, bool ctm, const char* ip,
                           uint32_t port)
{
    Ravuz__Connect body = RAVUZ__CONNECT__INIT;
    body.name_dst = protomsg_str(name_dst);
    body.ctm = ctm;
    body.ip = protomsg_str(ip);
    body.port = port;
    return tcpmsg_pack(len, RAVUZ__TCP__TYPE_E__CONNECT, &body.base);
}

uint8_t* peerinfomsg_create(size_t* len, const char* name, uint32_t session, bool ctm,
                            const char* ip, uint32_t port)
{
    Ravuz__Peerinfo body = RAVUZ__PEERINFO__INIT;
    body.ip = protomsg_str(ip);
    body.port = port;
    body.session = session;
    body.name = protomsg_str(name);
    body.ctm = ctm;
    return tcpmsg_pack(len, RAVUZ__TCP__TYPE_E__PEERINFO, &body.base);
}

uint8_t* simple_udpmsg_create(size_t* len, Ravuz__Udp__TypeE type)
{
    /* Repeated so that the request datagram is about 20 bytes; it still
       decodes as one header because the last singular field wins. */
    size_t hlen = protomsg_udp_head_size(type);
    size_t copies = 19 / hlen + 1;
    uint8_t* buf = (uint8_t*)malloc(hlen * copies);
    if (buf == NULL)
        return NULL;
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = type;
    for (size_t i = 0; i < copies; i++)
        ravuz__udp__pack(&head, buf + i * hlen);
    *len = hlen * copies;
    return buf;
}

static uint8_t* p2pmsg_create(size_t* len, Ravuz__Udp__TypeE type, const char* name,
                              uint32_t session, uint32_t dst_session, const char* dst_name,
                              const uint8_t* random, size_t random_len)
{
    Ravuz__P2psession body = RAVUZ__P2PSESSION__INIT;
    body.random.data = const_cast<uint8_t*>(random);
    body.random.len = random_len;
    body.name = protomsg_str(name);
    body.session = session;
    body.dst_session = dst_session;
    body.dst_name = protomsg_str(dst_name);
    return udpmsg_pack(len, type, &body.base);
}

uint8_t* p2p_pingmsg_create(size_t* len, const char* name, uint32_t session, uint32_t dst_session,
                            const char* dst_name)
{
    return p2pmsg_create(len, RAVUZ__UDP__TYPE_E__P2P_PING, name, session, dst_session, dst_name,
                         NULL, 0);
}

uint8_t* p2p_pongmsg_create(size_t* len, const char* name, uint32_t session, uint32_t dst_session,
                            const char* dst_name)
{
    uint8_t random[16];
    srand((unsigned)time(NULL));
    for (size_t i = 0; i < sizeof(random); i++)
        random[i] = (uint8_t)(rand() & 0xff);
    return p2pmsg_create(len, RAVUZ__UDP__TYPE_E__P2P_PONG, name, session, dst_session, dst_name,
                         random, sizeof(random));
}
