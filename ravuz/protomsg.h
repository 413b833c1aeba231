#ifndef RAVUZ_PROTOMSG_H
#define RAVUZ_PROTOMSG_H

/*
 * Builders of the common rendezvous messages. Each buffer is the encoded
 * header (field 1 only) followed directly by the encoded body; the length
 * goes out through the first argument and the caller frees the buffer.
 */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"

uint8_t* hbmsg_create(size_t* len);
uint8_t* offlinemsg_create(size_t* len, const char* name);
uint8_t* sessionmsg_create(size_t* len, uint32_t session);
uint8_t* connectmsg_create(size_t* len, const char* name_dst, bool ctm, const char* ip,
                           uint32_t port);
uint8_t* peerinfomsg_create(size_t* len, const char* name, uint32_t session, bool ctm,
                            const char* ip, uint32_t port);
/* The bare header of a body-less datagram, repeated up to about 20 bytes. */
uint8_t* simple_udpmsg_create(size_t* len, Ravuz__Udp__TypeE type);
uint8_t* p2p_pingmsg_create(size_t* len, const char* name, uint32_t session, uint32_t dst_session,
                            const char* dst_name);
uint8_t* p2p_pongmsg_create(size_t* len, const char* name, uint32_t session, uint32_t dst_session,
                            const char* dst_name);

/* Header followed by body in one exactly sized heap buffer; body may be NULL. */
uint8_t* protomsg_pack(size_t* len, const ProtobufCMessage* head, const ProtobufCMessage* body);
/* Encoded sizes, for callers that lay out a message in their own buffer. */
size_t protomsg_tcp_head_size(Ravuz__Tcp__TypeE type);
size_t protomsg_udp_head_size(Ravuz__Udp__TypeE type);

#endif
