/* Header fields read from the wire must agree with the unpacker on every
 * input, well-formed or not, and an arena-backed unpack must give the same
 * message. */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/common_protowire.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "tunlink/proto/data.pb-c.h"
#include "tunlink/proto/msg.pb-c.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* A header message followed by a body, as frames and datagrams are sent. */
Bytes header_and_body(const ProtobufCMessage* h, const ProtobufCMessage* d)
{
    // The packer does no bounds check, so both sizes are worked out first. Nothing marks where the
    // header ends: a reader of either message gets the whole buffer and has to skip the fields of
    // the other.
    Bytes out(protobuf_c_message_get_packed_size(h) + protobuf_c_message_get_packed_size(d));
    size_t hl = protobuf_c_message_pack(h, out.data());
    protobuf_c_message_pack(d, out.data() + hl);
    return out;
}

Bytes data_message(uint32_t type, uint32_t fd, uint32_t session, size_t payload)
{
    Tunlink__Msg h = TUNLINK__MSG__INIT;
    // Copied as raw bytes so that a test can store a number the enum has no name for, such as 77.
    memcpy(&h.type, &type, sizeof(type));
    h.fd = fd;
    h.session = session;
    Tunlink__Data d = TUNLINK__DATA__INIT;
    d.last_seq = 70000;
    d.seq = 123456789;
    Bytes body(payload, 0x5a);
    // The message only borrows the vector, which has to stay alive until packing is done. For the
    // same reason it is never handed to the unpacker's free function.
    d.data.data = body.data();
    d.data.len = body.size();
    return header_and_body(&h.base, &d.base);
}

/* What the unpacker makes of the header: -1, or 0 with the three fields. */
int unpacked_header(const Bytes& b, uint32_t out[3])
{
    // A null allocator selects the library's default one, and the free below has to be given the
    // same.
    Tunlink__Msg* m = tunlink__msg__unpack(nullptr, b.size(), b.data());
    if (m == nullptr)
        return -1;
    memcpy(&out[0], &m->type, sizeof(out[0]));
    out[1] = m->fd;
    out[2] = m->session;
    tunlink__msg__free_unpacked(m, nullptr);
    return 0;
}

/* Gives what both made of it: -1 refused, 0 read. */
int expect_agrees(const Bytes& b)
{
    // The two start out different, so a reader that accepts a message but does not write a missing
    // field is caught: the unpacker gives 0 there and got would still hold 9.
    uint32_t want[3] = {0, 0, 0}, got[3] = {9, 9, 9};
    int r_want = unpacked_header(b, want);
    int r_got = protowire_header(b.data(), b.size(), got, 3);
    // Spells the input out in hex, so that a failure on random bytes can be turned into a fixed
    // case.
    std::string hex;
    for (uint8_t x : b)
        hex += "0123456789abcdef"[x >> 4], hex += "0123456789abcdef"[x & 15];
    EXPECT_EQ(r_got, r_want) << hex;
    if (r_want == 0 && r_got == 0) {
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], want[1]);
        EXPECT_EQ(got[2], want[2]);
    }
    // The unpacker's verdict is the reference, and the callers with random input count it.
    return r_want;
}

/* A relayed DATA frame as the server gets it: the control header, then the
 * body with the routing fields and the payload. */
Bytes relay_frame(const char* src, uint32_t src_session, const char* dst, uint32_t dst_session,
                  size_t payload)
{
    Ravuz__Tcp h = RAVUZ__TCP__INIT;
    h.type = RAVUZ__TCP__TYPE_E__DATA;
    Ravuz__Data d = RAVUZ__DATA__INIT;
    // The generated struct wants a non-const pointer, but packing only reads through it.
    d.name_src = const_cast<char*>(src);
    d.session_src = src_session;
    d.name_dst = const_cast<char*>(dst);
    d.session_dst = dst_session;
    Bytes body(payload, 0xa5);
    d.data.data = body.data();
    d.data.len = body.size();
    return header_and_body(&h.base, &d.base);
}

struct Route {
    // Starts as refused, so the early returns below need to set nothing.
    int result = -1;
    std::string src, dst;
    uint32_t src_session = 0, dst_session = 0;
};

Route unpacked_route(const Bytes& b)
{
    Route r;
    Ravuz__Data* d = ravuz__data__unpack(nullptr, b.size(), b.data());
    if (d == nullptr)
        return r;
    // The values follow the order in which Route declares its members. The names are copied into
    // strings here because the free below releases the originals.
    r = {0, d->name_src ? d->name_src : "", d->name_dst ? d->name_dst : "", d->session_src,
         d->session_dst};
    ravuz__data__free_unpacked(d, nullptr);
    return r;
}

/* The names cut at their first NUL, as a C string from the unpacker reads. */
Route scanned_route(const Bytes& b)
{
    // An entry starts with the field number and the wire type it must have: 0 for a varint, 2 for
    // bytes with a length. The payload, field 6, is listed though its value is not used here,
    // because a listed field of the wrong type makes the scan fail as the unpacker does.
    protowire_field_t f[] = {{2, 0, 0, 0, nullptr, 0},
                             {3, 2, 0, 0, nullptr, 0},
                             {4, 0, 0, 0, nullptr, 0},
                             {5, 2, 0, 0, nullptr, 0},
                             {6, 2, 0, 0, nullptr, 0}};
    Route r;
    r.result = protowire_fields(b.data(), b.size(), f, 5);
    if (r.result != 0)
        return r;
    auto text = [](const protowire_field_t& x) {
        const char* p = reinterpret_cast<const char*>(x.bytes);
        // The bytes carry a length and no terminator, so strnlen stops at the first NUL or at the
        // end of the field. A field that was not in the message leaves bytes null and reads as an
        // empty name.
        return x.bytes ? std::string(p, strnlen(p, x.len)) : std::string();
    };
    r.src = text(f[1]);
    r.dst = text(f[3]);
    // The scan keeps wider values than the message holds; the cast keeps the low 32 bits.
    r.src_session = (uint32_t)f[0].value;
    r.dst_session = (uint32_t)f[2].value;
    return r;
}

int expect_route_agrees(const Bytes& b)
{
    Route want = unpacked_route(b), got = scanned_route(b);
    EXPECT_EQ(got.result, want.result);
    if (want.result == 0 && got.result == 0) {
        EXPECT_EQ(got.src, want.src);
        EXPECT_EQ(got.dst, want.dst);
        EXPECT_EQ(got.src_session, want.src_session);
        EXPECT_EQ(got.dst_session, want.dst_session);
    }
    return want.result;
}

}  // namespace

TEST(ProtoWire, HeaderAsTheUnpackerReadsIt)
{
    // A key is the field number times eight plus the wire type: 0x08, 0x10 and 0x18 are fields 1,
    // 2 and 3 as varints. In the row wider than 32 bits, four 0xff bytes give 28 set bits and 0x1f
    // adds five more. Of these 33 bits the lowest 32 remain, hence 0xffffffff.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        uint32_t type, fd, session;
    } cases[] = {
        {"empty message: all fields default", {}, 0, 0, 0, 0},
        {"whole DATA message", data_message(3, 0x80000007u, 0xdeadbeefu, 1300), 0, 3, 0x80000007u,
         0xdeadbeefu},
        {"type outside the enum", data_message(77, 1, 2, 0), 0, 77, 1, 2},
        {"field repeated: the last wins", {0x08, 0x01, 0x10, 0x05, 0x08, 0x04}, 0, 4, 5, 0},
        {"varint wider than 32 bits is cut",
         {0x18, 0xff, 0xff, 0xff, 0xff, 0x1f},
         0,
         0,
         0,
         0xffffffffu},
        {"fixed32 and fixed64 of other fields skipped",
         {0x25, 1, 2, 3, 4, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x02},
         0,
         2,
         0,
         0},
        {"truncated varint value", {0x08, 0x80}, -1, 0, 0, 0},
        {"varint of eleven bytes",
         {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         -1,
         0,
         0,
         0},
        {"length beyond the end", {0x4a, 0x05, 1, 2}, -1, 0, 0, 0},
        {"fixed64 cut short", {0x29, 1, 2, 3}, -1, 0, 0, 0},
        {"header field with a length", {0x0a, 0x01, 0x00}, -1, 0, 0, 0},
        {"field number zero", {0x00, 0x01}, -1, 0, 0, 0},
        {"field number zero in a two-byte key is skipped",
         {0x80, 0x00, 0x01, 0x08, 0x03},
         0,
         3,
         0,
         0},
        {"five-byte key: its field number cut to 32 bits",
         {0x98, 0xf0, 0xa2, 0xf2, 0x40, 0x07},
         0,
         0,
         0,
         0},
        {"six-byte key", {0x98, 0x80, 0x80, 0x80, 0x80, 0x00, 0x07}, -1, 0, 0, 0},
        {"six-byte length", {0x4a, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, -1, 0, 0, 0},
        {"group", {0x23, 0x24}, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t got[3] = {9, 9, 9};
        ASSERT_EQ(protowire_header(c.bytes.data(), c.bytes.size(), got, 3), c.result);
        if (c.result == 0) {
            EXPECT_EQ(got[0], c.type);
            EXPECT_EQ(got[1], c.fd);
            EXPECT_EQ(got[2], c.session);
        }
        // Runs the same bytes through the unpacker, so the table cannot hold an expectation that
        // the library does not share.
        expect_agrees(c.bytes);
    }
}

/* Damaged copies of real messages: the reader accepts exactly what the
 * unpacker accepts, with the same numbers. */
TEST(ProtoWire, AgreesWithTheUnpackerOnDamagedMessages)
{
    // The seed is new in each run and appears in the trace of a failure, so that putting it here
    // replays the same damage.
    unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const Bytes originals[] = {data_message(3, 0x80000001u, 0x12345678u, 40),
                               data_message(4, 200, 0xffffffffu, 0)};
    int refused = 0, read = 0;
    for (int i = 0; i < 20000; i++) {
        Bytes b = originals[i % 2];
        // One case flips a single bit, one cuts the message to between 0 and size - 1 bytes, and
        // one overwrites two bytes, which may land on the same place.
        switch (rng() % 3) {
        case 0:
            b[rng() % b.size()] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 1:
            b.resize(rng() % b.size());
            break;
        default:
            b[rng() % b.size()] = (uint8_t)rng();
            b[rng() % b.size()] = (uint8_t)rng();
            break;
        }
        (expect_agrees(b) == 0 ? read : refused)++;
        // Stops at the first disagreement, so the log shows one input and not thousands.
        if (HasFailure())
            return;
    }
    /* the damage must have reached both outcomes to show anything */
    EXPECT_GT(read, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(ProtoWire, ArenaUnpackKeepsSmallMessagesOffTheHeap)
{
    struct Case {
        // 1300 bytes are expected to fit in the block of the arena; 60000 have to come from the
        // heap.
        size_t payload;
        bool in_block;
    } cases[] = {{1300, true}, {60000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Bytes b = data_message(3, 1, 2, c.payload);
        // The message may point into the arena, so the arena has to outlive it and the same
        // allocator has to free it.
        protowire_arena_t arena;
        ProtobufCAllocator al = protowire_arena_start(&arena);
        Tunlink__Data* d = tunlink__data__unpack(&al, b.size(), b.data());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->seq, 123456789u);
        ASSERT_EQ(d->data.len, c.payload);
        EXPECT_EQ(d->data.data[0], 0x5a);
        EXPECT_EQ(d->data.data[c.payload - 1], 0x5a);
        // Compared as integers, because ordering pointers into different objects has no defined
        // result, and the large payload lies outside the block.
        uintptr_t p = (uintptr_t)d->data.data, lo = (uintptr_t)arena.block;
        EXPECT_EQ(p >= lo && p < lo + sizeof(arena.block), c.in_block);
        // Holds for the large payload as well: smaller parts of the message still come from the
        // block.
        EXPECT_GT(arena.used, 0u);
        /* the heap part, if any, goes back here (the leak check sees it) */
        tunlink__data__free_unpacked(d, &al);
    }
}

/* The server routes relayed DATA by the fields it scans: they must be the
 * unpacker's, on good frames and damaged ones, and the payload never moves. */
TEST(ProtoWire, RelayRouteAsTheUnpackerReadsIt)
{
    // In the NUL row, 0x1a is field 3 with a length and 0x03 announces three bytes; of b, NUL and
    // x only b is read as the name. 0x30 is field 6 as a varint, the wrong type for the payload,
    // so that row is refused.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        const char *src, *dst;
    } cases[] = {
        {"whole frame", relay_frame("alice", 7, "bob", 0xfffffff0u, 16384), 0, "alice", "bob"},
        {"no names", relay_frame("", 0, "", 0, 3), 0, "", ""},
        {"name with a NUL reads up to it", {0x08, 0x01, 0x1a, 0x03, 'b', 0, 'x'}, 0, "b", ""},
        {"name repeated: the last wins", {0x2a, 0x01, 'a', 0x2a, 0x01, 'z'}, 0, "", "z"},
        {"payload as a varint", {0x08, 0x01, 0x30, 0x05}, -1, "", ""},
        {"session with a length", {0x12, 0x01, 0x00}, -1, "", ""},
        {"name longer than the frame", {0x1a, 0x09, 'a'}, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route got = scanned_route(c.bytes);
        ASSERT_EQ(got.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(got.src, c.src);
            EXPECT_EQ(got.dst, c.dst);
        }
        expect_route_agrees(c.bytes);
    }
    Bytes whole = relay_frame("alice", 7, "bob", 9, 100);
    // With a single entry in the table the scan steps over the header and the other body fields.
    protowire_field_t payload = {6, 2, 0, 0, nullptr, 0};
    ASSERT_EQ(protowire_fields(whole.data(), whole.size(), &payload, 1), 0);
    EXPECT_EQ(payload.len, 100u);
    // The pointer leads into the frame itself, not to a copy, and the payload is the last thing in
    // it: its end is the end of the frame.
    EXPECT_EQ(payload.bytes + payload.len, whole.data() + whole.size());

    unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int refused = 0, read = 0;
    for (int i = 0; i < 20000; i++) {
        Bytes b = relay_frame("alice", 0x1234u, "bob", 0x80000000u, 24);
        // One byte is replaced in each round, and about half of the frames are also cut short.
        b[rng() % b.size()] = (uint8_t)rng();
        if (rng() % 2)
            b.resize(rng() % b.size());
        (expect_route_agrees(b) == 0 ? read : refused)++;
        if (HasFailure())
            return;
    }
    // Both outcomes must be common, or the agreement would have been tested on one side only.
    EXPECT_GT(read, 1000);
    EXPECT_GT(refused, 1000);
}
