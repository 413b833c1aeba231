// Building the frames the rendezvous server sends: a type header followed by
// the body in one buffer, prefixed with the 2-byte big-endian frame length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <protobuf-c/protobuf-c.h>

namespace srv {

using bytes = std::vector<uint8_t>;

// Frame holding header `tcp_type` and, when not null, `body` right behind it.
// Empty when the message would not fit one frame.
bytes msg_tcp_frame(int tcp_type, const ProtobufCMessage* body);

// Frame around an already encoded message (forwarded unchanged).
bytes msg_raw_frame(const uint8_t* buf, size_t len);

bytes msg_session(uint32_t session);
bytes msg_heartbeat();
bytes msg_offline(const std::string& name);
bytes msg_peerinfo(const std::string& ip, uint32_t port, uint32_t session, const std::string& name,
                   bool ctm);

// UDP MAPADDR datagram (no frame header).
bytes msg_mapaddr(const std::string& ip, uint32_t port);

}  // namespace srv
