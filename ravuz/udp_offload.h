/*
 * Segmentation offload for the direct path's UDP socket. A run of equal
 * datagrams to one address goes to the kernel as one send that it cuts up
 * (UDP_SEGMENT), and datagrams that arrive back to back come up as one
 * buffer of equal segments (UDP_GRO). The datagrams on the wire are the same
 * as with one send each; the saving is the kernel's per-packet work, which
 * on a fast path is most of the sender's time.
 */
#ifndef RAVUZ_UDP_OFFLOAD_H
#define RAVUZ_UDP_OFFLOAD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

/* Segments per offloaded send: within every kernel that has the option. */
#define UDP_OFFLOAD_SEGS_MAX 64
/* Bytes per offloaded send: within one IP packet's limit, less headers. */
#define UDP_OFFLOAD_BYTES_MAX 65000u
/* Room for one coalesced receive: whatever one IP packet can hold. */
#define UDP_OFFLOAD_RECV_MAX 65536u
/* Control space of one received message: the coalesced segment size. */
#define UDP_OFFLOAD_CMSG_SPACE 64

/* Asks the kernel to coalesce received datagrams; false where it cannot. */
bool udp_offload_enable_gro(int fd);

/* The segment size of a received message, or 0 when it is one datagram. */
size_t udp_offload_segment_size(const struct msghdr* mh);

/*
 * Sends `count` datagrams laid out back to back in `block` (lengths in
 * `lens`) to one address, fire and forget: an error ends the batch quietly.
 * `gso` says whether to offload; it is cleared for good when the kernel or
 * the route refuses, and the batch then goes one datagram per send.
 * Returns how many datagrams went to the kernel.
 */
int udp_offload_send(int fd, const struct sockaddr* to, socklen_t tolen, const uint8_t* block,
                     const size_t* lens, int count, std::atomic<uint8_t>* gso);

#endif
