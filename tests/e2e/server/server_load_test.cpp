// ravuz-server under load: a receiver that stops reading, and a thousand
// clients at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ravuz/proto/tcpmsg.pb-c.h"
#include "server_harness.h"

using namespace srvtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool rss_meaningful = false;  // sanitizer quarantine and shadow memory swamp the figure
#else
constexpr bool rss_meaningful = true;
#endif

constexpr size_t payload_size = 4096;
constexpr uint32_t frame_count = 16384;  // 64 MiB: far more than all socket buffers on the way

bytes numbered_payload(uint32_t seq, uint32_t seed)
{
    bytes p(payload_size);
    std::mt19937 gen(seed ^ seq);
    for (auto &b : p)
        b = static_cast<uint8_t>(gen());
    p[0] = static_cast<uint8_t>(seq >> 24);
    p[1] = static_cast<uint8_t>(seq >> 16);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
}

bytes wire_frame(const bytes &msg)
{
    bytes w(msg.size() + 2);
    w[0] = static_cast<uint8_t>(msg.size() >> 8);
    w[1] = static_cast<uint8_t>(msg.size() & 0xff);
    std::copy(msg.begin(), msg.end(), w.begin() + 2);
    return w;
}

TEST(ServerBackpressure, SlowReaderSlowsTheSenderAndLosesNothing)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    tcp_client sender(srv.tcp_port()), reader(srv.tcp_port());
    uint32_t ss = sender.login("sender"), sr = reader.login("reader");
    ASSERT_TRUE(ss && sr);
    long rss_before = srv.rss_kib();

    const uint32_t seed = std::random_device{}();
    std::printf("payload seed %u\n", seed);
    auto frame_of = [&](uint32_t seq) {
        return wire_frame(msg_data(ss, "sender", sr, "reader", numbered_payload(seq, seed)));
    };

    // Phase 1: the reader reads nothing. Write without blocking until the
    // sender has been unable to write for two seconds.
    ASSERT_EQ(fcntl(sender.fd(), F_SETFL, fcntl(sender.fd(), F_GETFL) | O_NONBLOCK), 0);
    uint32_t seq = 0;
    bytes pending = frame_of(seq);
    size_t off = 0;
    bool stalled = false;
    while (seq < frame_count && !stalled) {
        ssize_t n = send(sender.fd(), pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            if (off == pending.size() && ++seq < frame_count) {
                pending = frame_of(seq);
                off = 0;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {sender.fd(), POLLOUT, 0};
            stalled = poll(&p, 1, 2000) == 0;
        } else {
            FAIL() << "sender connection failed: " << errno;
        }
    }
    ASSERT_TRUE(stalled) << "all " << frame_count << " frames went out although nobody read them";
    long rss_held = srv.rss_kib();
    std::printf("sender stalled after %u of %u frames; server RSS %ld -> %ld KiB\n", seq, frame_count,
                rss_before, rss_held);
    if (rss_meaningful && rss_before > 0 && rss_held > 0) {
        EXPECT_LT(rss_held - rss_before, 16 * 1024) << "server memory grew with the backlog";
    }

    // Phase 2: the reader drains; the sender finishes on its own thread.
    ASSERT_EQ(fcntl(sender.fd(), F_SETFL, fcntl(sender.fd(), F_GETFL) & ~O_NONBLOCK), 0);
    std::atomic<bool> send_ok{true};
    std::thread finish([&, seq, off, pending]() mutable {
        bytes rest(pending.begin() + static_cast<long>(off), pending.end());
        if (seq < frame_count && !sender.send_raw(rest))
            send_ok = false;
        for (uint32_t s = seq + 1; s < frame_count && send_ok; s++)
            if (!sender.send_raw(frame_of(s)))
                send_ok = false;
    });
    uint32_t expect = 0;
    for (; expect < frame_count; expect++) {
        tcp_msg m;
        if (!reader.recv_msg(m, 10000)) {
            ADD_FAILURE() << "frame " << expect << " did not arrive";
            break;
        }
        std::string src;
        uint32_t session_src = 0;
        bytes payload;
        ASSERT_EQ(m.type, RAVUZ__TCP__TYPE_E__DATA);
        ASSERT_TRUE(decode_data(m.raw, src, session_src, payload));
        if (payload != numbered_payload(expect, seed)) {
            ADD_FAILURE() << "frame " << expect << " lost, reordered or damaged";
            break;
        }
    }
    if (expect < frame_count)
        sender.close_now();  // unblock the writer thread
    finish.join();
    EXPECT_TRUE(send_ok.load());
    EXPECT_EQ(expect, frame_count);
    EXPECT_TRUE(sender.heartbeat_roundtrip()) << "the sender is read again once the queue drained";
}

TEST(ServerScale, AThousandClientsLogInAndAreServed)
{
    constexpr int n = 1000;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2 * n + 64 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < n + 64)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is below " << n + 64;

    server_process srv;
    ASSERT_TRUE(srv.ready());
    std::vector<std::unique_ptr<tcp_client>> clients;
    std::set<uint32_t> sessions;
    std::vector<uint32_t> session_of(n);
    for (int i = 0; i < n; i++) {
        clients.push_back(std::make_unique<tcp_client>(srv.tcp_port()));
        ASSERT_TRUE(clients.back()->connected()) << "client " << i;
        ASSERT_TRUE(clients.back()->send_frame(msg_login("c" + std::to_string(i), "")));
    }
    for (int i = 0; i < n; i++) {
        tcp_msg m;
        ASSERT_TRUE(clients[i]->recv_msg(m)) << "client " << i;
        ASSERT_EQ(m.type, RAVUZ__TCP__TYPE_E__SESSION);
        ASSERT_TRUE(decode_session(m.raw, session_of[i]));
        ASSERT_NE(session_of[i], 0u);
        sessions.insert(session_of[i]);
    }
    EXPECT_EQ(sessions.size(), static_cast<size_t>(n)) << "sessions must be distinct";

    // Every client greets the next one, all at once.
    for (int i = 0; i < n; i++) {
        int next = (i + 1) % n;
        bytes hello = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_TRUE(clients[i]->send_frame(
            msg_data(session_of[i], "c" + std::to_string(i), session_of[next], "c" + std::to_string(next), hello)));
    }
    for (int i = 0; i < n; i++) {
        int prev = (i + n - 1) % n;
        tcp_msg m;
        ASSERT_TRUE(clients[i]->recv_msg(m)) << "client " << i;
        std::string src;
        uint32_t session_src = 0;
        bytes payload;
        ASSERT_TRUE(decode_data(m.raw, src, session_src, payload));
        EXPECT_EQ(src, "c" + std::to_string(prev));
        EXPECT_EQ(session_src, session_of[prev]);
        EXPECT_EQ(payload, (bytes{static_cast<uint8_t>(prev >> 8), static_cast<uint8_t>(prev)}));
    }
    for (int i = 0; i < n; i += 97)
        EXPECT_TRUE(clients[i]->heartbeat_roundtrip()) << "client " << i;
}

}  // namespace
