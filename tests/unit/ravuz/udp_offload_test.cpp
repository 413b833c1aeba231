/*
 * Segmentation offload on loopback: whatever runs the sender groups into one
 * send, the receiver must see the same datagrams, in order, with the same
 * bounds, whether it takes them coalesced or one by one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ravuz/udp_offload.h"

namespace {

// A UDP socket bound to a free loopback port. The constructor cannot report failure, so it leaves
// fd at -1 and the tests check that before use.
struct Udp {
    int fd = -1;
    sockaddr_in addr {};
    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd >= 0) {
            // 8 MiB leaves room for a whole case, at most 64 * 1400 = 89600 bytes of payload,
            // which is sent before anything is read. The option needs a privilege; without it the
            // system's default size stays.
            int big = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
            // A lost datagram makes receive return a short list after one second, and the
            // comparison fails instead of the test hanging.
            timeval tv {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            // Binding to port 0 lets the kernel choose; getsockname then writes the real port into
            // addr, which the tests pass to the sender.
            if (bind(fd, (sockaddr*)&addr, sizeof(addr)) != 0 ||
                getsockname(fd, (sockaddr*)&addr, &len) != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    ~Udp()
    {
        if (fd >= 0)
            close(fd);
    }
    /* Datagrams as the application sees them: coalesced runs cut up. */
    std::vector<std::string> receive(size_t want)
    {
        std::vector<std::string> got;
        std::vector<char> buf(UDP_OFFLOAD_RECV_MAX);
        while (got.size() < want) {
            iovec iov {buf.data(), buf.size()};
            // The union gives the byte buffer the alignment that a cmsghdr needs.
            union {
                char b[UDP_OFFLOAD_CMSG_SPACE];
                cmsghdr align;
            } ctl;
            msghdr mh {};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl.b;
            mh.msg_controllen = sizeof(ctl.b);
            ssize_t n = recvmsg(fd, &mh, 0);
            // A truncated message would hide where its datagrams end, so reading stops there, as
            // it does on time-out.
            if (n <= 0 || (mh.msg_flags & MSG_TRUNC))
                break;
            // 0 means that the message was not coalesced and is one datagram.
            size_t seg = udp_offload_segment_size(&mh);
            if (seg == 0)
                seg = (size_t)n;
            // Every piece but the last is seg bytes long: 5100 bytes with seg 1400 give 1400,
            // 1400, 1400 and 900.
            for (size_t at = 0; at < (size_t)n; at += seg)
                got.emplace_back(buf.data() + at, std::min(seg, (size_t)n - at));
        }
        return got;
    }
};

TEST(UdpOffload, ReceiverSeesTheSameDatagrams)
{
    // Only datagrams of equal size, with at most one shorter at the end, fit one offloaded send,
    // so the cases vary where such runs begin and end. Sixty-four of 1400 bytes make 89600, more
    // than a single UDP send can carry, and have to be split.
    struct Case {
        const char* what;
        std::vector<size_t> lens;
    } cases[] = {
        {"one datagram", {1400}},
        {"a run of equal ones", std::vector<size_t>(64, 1400)},
        {"a shorter one ends a run", {1400, 1400, 1400, 900, 1400, 1400}},
        {"a longer one starts a run", {600, 1400, 1400, 1400}},
        {"all different", {10, 20, 30, 40, 50}},
        {"runs beyond one send's bytes", std::vector<size_t>(64, 1399)},
        {"a short last one", {1400, 1400, 1400, 1400, 1}},
    };
    for (bool gro : {true, false}) {
        for (bool gso : {true, false}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) +
                             (gro ? ", coalescing receiver" : ", plain receiver") +
                             (gso ? ", offloaded send" : ", plain send"));
                // New sockets for each case, so nothing left over from a failed one can be taken
                // for an answer.
                Udp rx, tx;
                ASSERT_GE(rx.fd, 0);
                ASSERT_GE(tx.fd, 0);
                if (gro) {
                    ASSERT_TRUE(udp_offload_enable_gro(rx.fd));
                }
                std::string block;
                std::vector<std::string> sent;
                for (size_t i = 0; i < c.lens.size(); i++) {
                    std::string d(c.lens[i], '\0');
                    for (size_t k = 0; k < d.size(); k++)
                        d[k] = (char)('a' + (i * 7 + k) % 26);
                    sent.push_back(d);
                    block += d;
                }
                // The flag goes in as the wish to offload and comes out as whether offload is
                // still on.
                std::atomic<uint8_t> on(gso ? 1 : 0);
                // The datagrams lie back to back in one block and only lens tells them apart. The
                // result counts datagrams, not bytes.
                int n = udp_offload_send(tx.fd, (sockaddr*)&rx.addr, sizeof(rx.addr),
                                         (const uint8_t*)block.data(), c.lens.data(),
                                         (int)c.lens.size(), &on);
                EXPECT_EQ(n, (int)c.lens.size());
                EXPECT_EQ(on.load(), gso ? 1 : 0) << "loopback takes the offload";
                EXPECT_EQ(rx.receive(sent.size()), sent);
            }
        }
    }
}

/* A socket without UDP checksums cannot offload: the kernel refuses, and
 * the same datagrams go one by one, then and from then on. */
TEST(UdpOffload, RefusedOffloadFallsBackWithoutLoss)
{
    Udp rx, tx;
    ASSERT_GE(rx.fd, 0);
    ASSERT_GE(tx.fd, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
    std::vector<size_t> lens(20, 1000);
    // Twenty equal datagrams and a shorter last one form a run that would be offloaded if the
    // socket allowed it.
    lens.push_back(10);
    std::string block;
    std::vector<std::string> sent;
    for (size_t i = 0; i < lens.size(); i++) {
        sent.emplace_back(lens[i], (char)('A' + i));
        block += sent.back();
    }
    std::atomic<uint8_t> gso(1);
    // The first round starts with the flag at 1 and meets the refusal; the second starts with the
    // 0 that was left behind. All 21 datagrams must arrive in both.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(udp_offload_send(tx.fd, (sockaddr*)&rx.addr, sizeof(rx.addr),
                                   (const uint8_t*)block.data(), lens.data(), (int)lens.size(),
                                   &gso),
                  (int)lens.size());
        EXPECT_EQ(gso.load(), 0);
        EXPECT_EQ(rx.receive(sent.size()), sent);
    }
}

}  // namespace
