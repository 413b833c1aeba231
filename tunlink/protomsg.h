#ifndef TUNLINK_PROTOMSG_H
#define TUNLINK_PROTOMSG_H

/*
 * Mapping messages: a packed tunlink.msg header followed in the same buffer
 * by the packed body. Each builder returns one heap block of exactly that
 * size (free with free()) and stores its length, or NULL.
 */

#include <stddef.h>
#include <stdint.h>

#include "tunlink/proto/ack.pb-c.h"
#include "tunlink/proto/connect.pb-c.h"
#include "tunlink/proto/data.pb-c.h"
#include "tunlink/proto/msg.pb-c.h"

/* Bit 31 of the wire fd: set when the connecting side sends. */
#define TUNLINK_FD_PEER_FLAG 0x80000000u

uint8_t* disconnectmsg_create(size_t* len, uint32_t fd, uint32_t session);
uint8_t* connectmsg_create(size_t* len, uint32_t fd, uint32_t session, uint32_t port);
uint8_t* datamsg_create(size_t* len, uint32_t fd, uint32_t session, const Tunlink__Data* data);
/* The same DATA message packed into out, without a heap block: its length,
 * or 0 when it would not fit in cap. */
size_t datamsg_pack_into(uint8_t* out, size_t cap, uint32_t fd, uint32_t session,
                         const Tunlink__Data* data);
uint8_t* ackmsg_create(size_t* len, uint32_t fd, uint32_t session, uint32_t last_seq,
                       uint32_t buf_last_seq, uint32_t cseq_start, uint32_t cseq_end);

#endif
