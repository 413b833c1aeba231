/*
 * Checks the mapping message builders against exact bytes, then feeds built messages to the header
 * and body decoders. Header and body fields lie side by side in one protobuf message, so either
 * decoder can be given the whole buffer and passes over the fields it does not know. A builder
 * returns a block that the caller releases with free(), while a decoded structure goes back
 * through its own free_unpacked function.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tunlink/protomsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* Runs a builder and takes its block (the length is known only afterwards). */
template <typename F>
Bytes build(F f)
{
    size_t len = 0;
    // The builder stores the length through the pointer, so the copy has to wait for the call to
    // finish.
    uint8_t* buf = f(&len);
    Bytes b(buf, buf + len);
    free(buf);
    return b;
}

TEST(ProtoMsg, ByteLayouts)
{
    struct Case {
        const char* what;
        Bytes got;
        Bytes want;
    };
    // The acknowledgement fields stay zero here, and zero fields are not written: the expected
    // bytes go from the session (0x18) straight to the payload (0x4A).
    Tunlink__Data d = TUNLINK__DATA__INIT;
    d.data.data = (uint8_t*)"abc";
    d.data.len = 3;
    Tunlink__Data full = TUNLINK__DATA__INIT;
    full.last_seq = 1;
    full.buf_last_seq = 2;
    full.cseq_start = 300;
    full.cseq_end = 4;
    full.seq = 5;
    full.data.data = (uint8_t*)"z";
    full.data.len = 1;
    // A key byte is the field number times 8 plus the wire type, so 0x4A is field 9 with a length.
    // Numbers go out seven bits at a time, low bits first, with 0x80 set while more follow: 8080
    // is 63 * 128 + 16, hence 0x90 0x3F, and 300 is 2 * 128 + 44, hence 0xAC 0x02.
    Case cases[] = {
        {"disconnect",
         build([&](size_t* l) { return disconnectmsg_create(l, 5, 0x102); }),
         {0x08, 0x02, 0x10, 0x05, 0x18, 0x82, 0x02}},
        {"disconnect from the connecting side",
         build([&](size_t* l) { return disconnectmsg_create(l, 0x80000007u, 1); }),
         {0x08, 0x02, 0x10, 0x87, 0x80, 0x80, 0x80, 0x08, 0x18, 0x01}},
        {"connect",
         build([&](size_t* l) { return connectmsg_create(l, 7, 1, 8080); }),
         {0x08, 0x01, 0x10, 0x07, 0x18, 0x01, 0x20, 0x90, 0x3F}},
        {"data with zero acknowledgement state",
         build([&](size_t* l) { return datamsg_create(l, 9, 2, &d); }),
         {0x08, 0x03, 0x10, 0x09, 0x18, 0x02, 0x4A, 0x03, 'a', 'b', 'c'}},
        {"data with every field",
         build([&](size_t* l) { return datamsg_create(l, 9, 2, &full); }),
         {0x08, 0x03, 0x10, 0x09, 0x18, 0x02, 0x20, 0x01, 0x28, 0x02,
          0x30, 0xAC, 0x02, 0x38, 0x04, 0x40, 0x05, 0x4A, 0x01, 'z'}},
        {"ack",
         build([&](size_t* l) { return ackmsg_create(l, 3, 4, 10, 20, 0, 40); }),
         {0x08, 0x04, 0x10, 0x03, 0x18, 0x04, 0x20, 0x0A, 0x28, 0x14, 0x38, 0x28}},
        {"fd 0 is left out",
         build([&](size_t* l) { return disconnectmsg_create(l, 0, 1); }),
         {0x08, 0x02, 0x18, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(ProtoMsg, HeaderAndBodyDecodeTheSameBuffer)
{
    Tunlink__Data d = TUNLINK__DATA__INIT;
    d.last_seq = 11;
    d.buf_last_seq = 22;
    d.cseq_start = 33;
    d.cseq_end = 44;
    // Close to the top of 32 bits, so a decoder that cut the value short or lost its high bit
    // would show.
    d.seq = 0xFFFFFFF0u;
    // 2304 is 9 * 256 and 7 is odd, so every byte value occurs nine times, zeros included; the
    // length prefix needs two bytes.
    uint8_t payload[2304];
    for (size_t i = 0; i < sizeof(payload); i++)
        payload[i] = (uint8_t)(i * 7);
    d.data.data = payload;
    d.data.len = sizeof(payload);
    size_t len = 0;
    uint8_t* buf = datamsg_create(&len, 0x80000123u, 0xDEADBEEFu, &d);
    ASSERT_NE(buf, nullptr);

    Tunlink__Msg* h = tunlink__msg__unpack(nullptr, len, buf);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, TUNLINK__MSG__TYPE_E__DATA);
    EXPECT_EQ(h->fd, 0x80000123u);
    EXPECT_EQ(h->session, 0xDEADBEEFu);
    tunlink__msg__free_unpacked(h, nullptr);

    Tunlink__Data* b = tunlink__data__unpack(nullptr, len, buf);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->last_seq, 11u);
    EXPECT_EQ(b->buf_last_seq, 22u);
    EXPECT_EQ(b->cseq_start, 33u);
    EXPECT_EQ(b->cseq_end, 44u);
    EXPECT_EQ(b->seq, 0xFFFFFFF0u);
    ASSERT_EQ(b->data.len, sizeof(payload));
    EXPECT_EQ(0, memcmp(b->data.data, payload, sizeof(payload)));
    tunlink__data__free_unpacked(b, nullptr);
    free(buf);

    /* A header-only message reads as an all-zero body. */
    buf = disconnectmsg_create(&len, 77, 88);
    Tunlink__Data* z = tunlink__data__unpack(nullptr, len, buf);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->last_seq + z->buf_last_seq + z->cseq_start + z->cseq_end + z->seq, 0u);
    EXPECT_EQ(z->data.len, 0u);
    tunlink__data__free_unpacked(z, nullptr);
    Tunlink__Ack* a = tunlink__ack__unpack(nullptr, len, buf);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->last_seq + a->buf_last_seq + a->cseq_start + a->cseq_end, 0u);
    tunlink__ack__free_unpacked(a, nullptr);
    free(buf);

    /* The connect body read back from a whole CONNECT buffer. */
    buf = connectmsg_create(&len, 4, 5, 65535);
    Tunlink__Connect* cb = tunlink__connect__unpack(nullptr, len, buf);
    ASSERT_NE(cb, nullptr);
    // The highest port must come back whole, though type, fd and session precede it in the buffer.
    EXPECT_EQ(cb->port, 65535u);
    tunlink__connect__free_unpacked(cb, nullptr);
    free(buf);
}

}  // namespace
