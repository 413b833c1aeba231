/*
 * Scans protobuf wire data without unpacking it, and supplies an allocator that serves an unpack
 * from a fixed block first. protowire_header builds a table of varint fields for protowire_fields,
 * which walks the buffer key by key and reads keys, lengths and varint values through read_varint.
 * The allocator's callbacks work on the arena whose pointer they are handed, so the arena has to
 * outlive the message unpacked with it.
 */
#include "common/common_protowire.h"

#include <stdlib.h>

/* A varint of at most max bytes; 0 when malformed. */
static size_t read_varint(const uint8_t* p, size_t left, size_t max, uint64_t* v)
{
    uint64_t x = 0;
    for (size_t i = 0; i < left && i < max; i++) {
        // Seven bits a byte, lowest group first: the bytes AC 02 give 44 + (2 << 7) = 300.
        x |= (uint64_t)(p[i] & 0x7f) << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *v = x;
            return i + 1;
        }
    }
    return 0;
}

/* The limits are the unpacker's: a key or a length takes at most five bytes
 * (the field number is what fits in 32 bits), a value at most ten; only a
 * one-byte key may not name field 0. */
int protowire_fields(const uint8_t* buf, size_t len, protowire_field_t* f, int n)
{
    for (int i = 0; i < n; i++) {
        f[i].found = 0;
        f[i].value = 0;
        f[i].bytes = NULL;
        f[i].len = 0;
    }
    size_t at = 0;
    while (at < len) {
        if (buf[at] < 8)
            return -1;
        uint64_t key;
        size_t used = read_varint(buf + at, len - at, 5, &key);
        if (used == 0)
            return -1;
        at += used;
        uint32_t number = (uint32_t)(key >> 3);
        unsigned wire = (unsigned)(key & 7);
        protowire_field_t* want = NULL;
        for (int i = 0; i < n && want == NULL; i++)
            if (f[i].number == number)
                want = &f[i];
        if (want != NULL && want->wire != wire)
            return -1;
        uint64_t v = 0;
        switch (wire) {
        case 0:
            used = read_varint(buf + at, len - at, 10, &v);
            if (used == 0)
                return -1;
            if (want != NULL)
                want->value = v;
            at += used;
            break;
        case 1:
        case 5: {
            size_t width = wire == 1 ? 8 : 4;
            if (len - at < width)
                return -1;
            at += width;
            break;
        }
        case 2:
            used = read_varint(buf + at, len - at, 5, &v);
            // used never exceeds len - at, so the subtraction cannot wrap; the check keeps the
            // field's bytes inside the buffer.
            if (used == 0 || v > 0x7fffffff || v > len - at - used)
                return -1;
            if (want != NULL) {
                want->bytes = buf + at + used;
                want->len = (size_t)v;
            }
            at += used + (size_t)v;
            break;
        default:
            return -1; /* groups are not ours, nor any other wire type */
        }
        if (want != NULL)
            want->found = 1;
    }
    return 0;
}

int protowire_header(const uint8_t* buf, size_t len, uint32_t* out, int n)
{
    protowire_field_t f[PROTOWIRE_HEADER_MAX];
    if (n > PROTOWIRE_HEADER_MAX)
        return -1;
    for (int i = 0; i < n; i++) {
        f[i].number = (uint32_t)i + 1;
        f[i].wire = 0;
    }
    int r = protowire_fields(buf, len, f, n);
    // A scan may fail after some fields were filled, so a failure zeroes every output.
    for (int i = 0; i < n; i++)
        out[i] = r == 0 ? (uint32_t)f[i].value : 0;
    return r;
}

static void* arena_alloc(void* arena, size_t size)
{
    protowire_arena_t* a = (protowire_arena_t*)arena;
    // Multiples of 16 keep the next allocation aligned: 20 becomes 32. A size near the maximum
    // wraps to a smaller number, fails the first test and goes to malloc.
    size_t rounded = (size + 15) & ~(size_t)15;
    if (rounded >= size && rounded <= sizeof(a->block) - a->used) {
        void* p = a->block + a->used;
        a->used += rounded;
        return p;
    }
    return malloc(size);
}

static void arena_free(void* arena, void* p)
{
    protowire_arena_t* a = (protowire_arena_t*)arena;
    uintptr_t q = (uintptr_t)p, lo = (uintptr_t)a->block;
    // Block memory is not given back piece by piece; protowire_arena_start reclaims it all at
    // once.
    if (q >= lo && q < lo + sizeof(a->block))
        return;
    free(p);
}

ProtobufCAllocator protowire_arena_start(protowire_arena_t* a)
{
    a->used = 0;
    ProtobufCAllocator al = {arena_alloc, arena_free, a};
    return al;
}
