/*
 * Packs protobuf-c messages into byte vectors ready to send. The small builders fill a body on the
 * stack and hand it to msg_tcp_frame, which puts a type header before it through pack_two and
 * writes the length into two reserved bytes. An already encoded message goes through msg_raw_frame
 * instead, and the one UDP message calls pack_two directly with nothing reserved.
 */
#include "server_msg.h"

#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/proto/offline.pb-c.h"
#include "ravuz/proto/peerinfo.pb-c.h"
#include "ravuz/proto/session.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"

namespace srv {

namespace {

constexpr size_t frame_max = 65535;

// Header then body, back to back, after `prefix` reserved bytes.
bytes pack_two(const ProtobufCMessage* head, const ProtobufCMessage* body, size_t prefix)
{
    // Both sizes are taken first, so the buffer is allocated once and each message packs at its
    // final offset.
    size_t hlen = protobuf_c_message_get_packed_size(head);
    size_t blen = body ? protobuf_c_message_get_packed_size(body) : 0;
    bytes out(prefix + hlen + blen);
    protobuf_c_message_pack(head, out.data() + prefix);
    if (body)
        protobuf_c_message_pack(body, out.data() + prefix + hlen);
    return out;
}

}  // namespace

bytes msg_tcp_frame(int tcp_type, const ProtobufCMessage* body)
{
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = static_cast<Ravuz__Tcp__TypeE>(tcp_type);
    bytes out = pack_two(&head.base, body, 2);
    size_t len = out.size() - 2;
    // An empty vector is the only sign of failure; two length bytes cannot express more than
    // 65535.
    if (len == 0 || len > frame_max)
        return {};
    // High byte first: a length of 300 goes out as 1, 44.
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len & 0xff);
    return out;
}

bytes msg_raw_frame(const uint8_t* buf, size_t len)
{
    if (len == 0 || len > frame_max)
        return {};
    bytes out(len + 2);
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len & 0xff);
    std::copy(buf, buf + len, out.begin() + 2);
    return out;
}

bytes msg_session(uint32_t session)
{
    Ravuz__Session body = RAVUZ__SESSION__INIT;
    body.session = session;
    return msg_tcp_frame(RAVUZ__TCP__TYPE_E__SESSION, &body.base);
}

bytes msg_heartbeat()
{
    return msg_tcp_frame(RAVUZ__TCP__TYPE_E__HEARTBEAT, nullptr);
}

bytes msg_offline(const std::string& name)
{
    Ravuz__Offline body = RAVUZ__OFFLINE__INIT;
    // The cast only satisfies protobuf-c's char pointer: packing reads the string, and body does
    // not outlive this call.
    body.name = const_cast<char*>(name.c_str());
    return msg_tcp_frame(RAVUZ__TCP__TYPE_E__OFFLINE, &body.base);
}

bytes msg_peerinfo(const std::string& ip, uint32_t port, uint32_t session, const std::string& name,
                   bool ctm)
{
    Ravuz__Peerinfo body = RAVUZ__PEERINFO__INIT;
    body.ip = const_cast<char*>(ip.c_str());
    body.port = port;
    body.session = session;
    body.name = const_cast<char*>(name.c_str());
    body.ctm = ctm;
    return msg_tcp_frame(RAVUZ__TCP__TYPE_E__PEERINFO, &body.base);
}

bytes msg_mapaddr(const std::string& ip, uint32_t port)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = RAVUZ__UDP__TYPE_E__MAPADDR;
    Ravuz__Mapaddr body = RAVUZ__MAPADDR__INIT;
    body.ip = const_cast<char*>(ip.c_str());
    body.port = port;
    return pack_two(&head.base, &body.base, 0);
}

}  // namespace srv
