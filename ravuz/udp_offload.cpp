#include "ravuz/udp_offload.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>

#include "common/common_log.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

bool udp_offload_enable_gro(int fd)
{
    int on = 1;
    return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

size_t udp_offload_segment_size(const struct msghdr* mh)
{
    for (struct cmsghdr* cm = CMSG_FIRSTHDR(mh); cm != NULL;
         cm = CMSG_NXTHDR(const_cast<struct msghdr*>(mh), cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            memcpy(&size, CMSG_DATA(cm), sizeof(size));
            return size > 0 ? (size_t)size : 0;
        }
    }
    return 0;
}

namespace {

struct batch {
    struct mmsghdr mm[UDP_OFFLOAD_SEGS_MAX];
    struct iovec iov[UDP_OFFLOAD_SEGS_MAX];
    int first[UDP_OFFLOAD_SEGS_MAX]; /* datagram each message starts with */
    int segs[UDP_OFFLOAD_SEGS_MAX];
    union {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } ctl[UDP_OFFLOAD_SEGS_MAX];
};

/* Messages for datagrams [from, count): a run shares one message when every
 * datagram but its last has the run's length and the last is no longer. */
int batch_build(batch* b, const struct sockaddr* to, socklen_t tolen, const uint8_t* block,
                const size_t* lens, const size_t* offs, int from, int count, bool gso)
{
    int m = 0;
    for (int i = from; i < count && m < UDP_OFFLOAD_SEGS_MAX; m++) {
        size_t seg = lens[i], total = seg;
        int j = i + 1;
        while (gso && j < count && j - i < UDP_OFFLOAD_SEGS_MAX && lens[j] <= seg &&
               total + lens[j] <= UDP_OFFLOAD_BYTES_MAX) {
            total += lens[j];
            if (lens[j++] < seg)
                break;
        }
        struct msghdr* mh = &b->mm[m].msg_hdr;
        memset(mh, 0, sizeof(*mh));
        b->iov[m].iov_base = const_cast<uint8_t*>(block + offs[i]);
        b->iov[m].iov_len = total;
        mh->msg_iov = &b->iov[m];
        mh->msg_iovlen = 1;
        mh->msg_name = const_cast<struct sockaddr*>(to);
        mh->msg_namelen = tolen;
        if (j - i > 1) {
            mh->msg_control = b->ctl[m].buf;
            mh->msg_controllen = sizeof(b->ctl[m].buf);
            struct cmsghdr* cm = CMSG_FIRSTHDR(mh);
            cm->cmsg_level = IPPROTO_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t s = (uint16_t)seg;
            memcpy(CMSG_DATA(cm), &s, sizeof(s));
        }
        b->first[m] = i;
        b->segs[m] = j - i;
        i = j;
    }
    return m;
}

}  // namespace

int udp_offload_send(int fd, const struct sockaddr* to, socklen_t tolen, const uint8_t* block,
                     const size_t* lens, int count, std::atomic<uint8_t>* gso)
{
    size_t offs[UDP_OFFLOAD_SEGS_MAX];
    if (count > UDP_OFFLOAD_SEGS_MAX)
        count = UDP_OFFLOAD_SEGS_MAX;
    for (int i = 0, at = 0; i < count; at += (int)lens[i], i++)
        offs[i] = (size_t)at;
    batch b;
    int done = 0;
    while (done < count) {
        bool offload = gso->load(std::memory_order_relaxed) != 0;
        int m = batch_build(&b, to, tolen, block, lens, offs, done, count, offload);
        int sent = 0;
        while (sent < m) {
            int n = sendmmsg(fd, b.mm + sent, (unsigned)(m - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (errno == EINTR)
                continue;
            break;
        }
        done = sent < m ? b.first[sent] : count;
        if (sent == m)
            break;
        /* A refused offload (no checksum offload on the route, an old
         * kernel) goes again one datagram per send; anything else ends the
         * batch as a lost one would. */
        if (b.segs[sent] > 1 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            TL_LOG(
                "[warning]: udp segmentation offload refused (errno %d), sending datagrams one by one",
                errno);
            gso->store(0, std::memory_order_relaxed);
            continue;
        }
        break;
    }
    return done;
}
