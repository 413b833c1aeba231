/*
 * Serialises the mapping messages, each as a header with the body right behind it. The heap
 * builders fill in a body where there is one and hand it to msg_pack, which measures, allocates
 * and packs. datamsg_pack_into takes the same steps for DATA in memory the caller provides.
 */
#include "tunlink/protomsg.h"

#include <stdlib.h>

// Both sizes are measured before the allocation, so the two pack calls fill the block exactly.
// *len is written only on success: a caller must test the returned pointer, not the length.
static uint8_t* msg_pack(size_t* len, Tunlink__Msg__TypeE type, uint32_t fd, uint32_t session,
                         const ProtobufCMessage* body)
{
    Tunlink__Msg hdr = TUNLINK__MSG__INIT;
    hdr.type = type;
    hdr.fd = fd;
    hdr.session = session;
    size_t hlen = tunlink__msg__get_packed_size(&hdr);
    size_t blen = body != NULL ? protobuf_c_message_get_packed_size(body) : 0;
    /* The header always holds its type, so the block is never empty. */
    uint8_t* buf = (uint8_t*)malloc(hlen + blen);
    if (buf == NULL)
        return NULL;
    size_t n = tunlink__msg__pack(&hdr, buf);
    // DISCONNECT has no body, so its message is the header alone.
    if (body != NULL)
        n += protobuf_c_message_pack(body, buf + n);
    *len = n;
    return buf;
}

uint8_t* disconnectmsg_create(size_t* len, uint32_t fd, uint32_t session)
{
    return msg_pack(len, TUNLINK__MSG__TYPE_E__DISCONNECT, fd, session, NULL);
}

uint8_t* connectmsg_create(size_t* len, uint32_t fd, uint32_t session, uint32_t port)
{
    Tunlink__Connect body = TUNLINK__CONNECT__INIT;
    body.port = port;
    return msg_pack(len, TUNLINK__MSG__TYPE_E__CONNECT, fd, session, &body.base);
}

uint8_t* datamsg_create(size_t* len, uint32_t fd, uint32_t session, const Tunlink__Data* data)
{
    return msg_pack(len, TUNLINK__MSG__TYPE_E__DATA, fd, session, &data->base);
}

size_t datamsg_pack_into(uint8_t* out, size_t cap, uint32_t fd, uint32_t session,
                         const Tunlink__Data* data)
{
    Tunlink__Msg hdr = TUNLINK__MSG__INIT;
    hdr.type = TUNLINK__MSG__TYPE_E__DATA;
    hdr.fd = fd;
    hdr.session = session;
    size_t hlen = tunlink__msg__get_packed_size(&hdr);
    // Checked before the first byte is written, so a return of 0 leaves out untouched. A message
    // of exactly cap bytes still fits.
    if (hlen + tunlink__data__get_packed_size(data) > cap)
        return 0;
    size_t n = tunlink__msg__pack(&hdr, out);
    return n + tunlink__data__pack(data, out + n);
}

uint8_t* ackmsg_create(size_t* len, uint32_t fd, uint32_t session, uint32_t last_seq,
                       uint32_t buf_last_seq, uint32_t cseq_start, uint32_t cseq_end)
{
    Tunlink__Ack body = TUNLINK__ACK__INIT;
    body.last_seq = last_seq;
    body.buf_last_seq = buf_last_seq;
    body.cseq_start = cseq_start;
    body.cseq_end = cseq_end;
    return msg_pack(len, TUNLINK__MSG__TYPE_E__ACK, fd, session, &body.base);
}
