#ifndef COMMON_PROTOWIRE_H
#define COMMON_PROTOWIRE_H

/*
 * The hot receive paths read a message's header (its type, and for mapping
 * messages its fd and session) for every datagram and frame. Unpacking the
 * header message for that allocates and copies the whole body as unknown
 * fields; these read the few numbers straight from the wire instead, and let
 * the body's unpack take its memory from the stack.
 */

#include <protobuf-c/protobuf-c.h>
#include <stddef.h>
#include <stdint.h>

/* A field for protowire_fields to find: the number and wire type (0 varint,
 * 2 length-delimited) are the caller's; the rest is what an unpack would
 * keep, from the last occurrence. bytes points into the scanned buffer. */
typedef struct protowire_field {
    uint32_t number;
    uint8_t wire;
    uint8_t found;
    uint64_t value;
    const uint8_t* bytes;
    size_t len;
} protowire_field_t;

/* Finds the n fields in one pass without copying anything. Gives 0, or -1
 * exactly where the unpacker would refuse the message: not well-formed wire
 * data, or one of these fields with another wire type. */
int protowire_fields(const uint8_t* buf, size_t len, protowire_field_t* f, int n);

#define PROTOWIRE_HEADER_MAX 8
/* Reads the varint fields numbered 1..n (n at most PROTOWIRE_HEADER_MAX) of a protobuf message into out[0..n-1]
 * (0 for an absent field, the last one for a repeated field, each cut to 32
 * bits as an unpacked uint32 or enum field would be). Gives 0, or -1 when buf
 * is not well-formed wire data or one of these fields is not a varint. */
int protowire_header(const uint8_t* buf, size_t len, uint32_t* out, int n);

/* Memory for one message unpack: taken from the block inside, and from the
 * heap once that is used up. protowire_arena_start empties the arena and gives
 * the allocator to unpack with; freeing the unpacked message with it releases
 * the heap part. */
#define PROTOWIRE_ARENA_BYTES 4096
typedef struct protowire_arena {
    size_t used;
    alignas(16) uint8_t block[PROTOWIRE_ARENA_BYTES];
} protowire_arena_t;

ProtobufCAllocator protowire_arena_start(protowire_arena_t* a);

#endif
