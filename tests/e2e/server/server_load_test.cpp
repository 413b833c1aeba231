// ravuz-server under load: clients that never read, a relay that must not
// lose anything, and a thousand clients at once.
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
#include <algorithm>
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
    for (auto& b : p)
        b = static_cast<uint8_t>(gen());
    p[0] = static_cast<uint8_t>(seq >> 24);
    p[1] = static_cast<uint8_t>(seq >> 16);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
}

bytes wire_frame(const bytes& msg)
{
    bytes w(msg.size() + 2);
    w[0] = static_cast<uint8_t>(msg.size() >> 8);
    w[1] = static_cast<uint8_t>(msg.size() & 0xff);
    std::copy(msg.begin(), msg.end(), w.begin() + 2);
    return w;
}

// Writes frames without blocking and never reads, until the server drops
// the connection or the deadline passes; true when it was dropped.
bool flood_until_dropped(int fd, const bytes& frame, std::atomic<bool>& stop)
{
    // A small receive window: the answers pile up in the server, not in
    // the kernel on the way.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bytes batch;
    while (batch.size() < 16384)
        batch.insert(batch.end(), frame.begin(), frame.end());
    auto deadline = clock::now() + std::chrono::seconds(60);
    size_t off = 0;
    while (!stop && clock::now() < deadline) {
        ssize_t n = send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off = (off + static_cast<size_t>(n)) % batch.size();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return true;
        }
    }
    return false;
}

// Clients that log in, flood HEARTBEATs and never read their answers: the
// answers wait in the server within a bound, the flooders are cut off, and
// the memory goes back to the system.
TEST(ServerMemory, HeartbeatFloodersAreCutOffAndTheirMemoryReturns)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    tcp_client bystander(srv.tcp_port());
    ASSERT_NE(bystander.login("bystander"), 0u);
    constexpr int n = 8;
    std::vector<std::unique_ptr<tcp_client>> flooders;
    for (int i = 0; i < n; i++) {
        flooders.push_back(std::make_unique<tcp_client>(srv.tcp_port()));
        ASSERT_NE(flooders.back()->login("flood" + std::to_string(i)), 0u);
    }
    long rss_before = srv.rss_kib();

    std::atomic<bool> stop {false};
    std::atomic<int> dropped {0};
    std::vector<std::thread> threads;
    bytes hb = wire_frame(msg_heartbeat());
    for (auto& f : flooders)
        threads.emplace_back([&, fd = f->fd()] {
            if (flood_until_dropped(fd, hb, stop))
                dropped++;
        });
    long rss_peak = rss_before;
    auto deadline = clock::now() + std::chrono::seconds(60);
    while (dropped < n && clock::now() < deadline) {
        rss_peak = std::max(rss_peak, srv.rss_kib());
        usleep(20000);  // sampling the server's memory while the flood runs
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(dropped.load(), n) << "flooders still connected after a minute";
    EXPECT_TRUE(bystander.heartbeat_roundtrip()) << "a client that reads was hurt";
    flooders.clear();

    long rss_after = rss_peak;
    deadline = clock::now() + std::chrono::seconds(20);
    while (clock::now() < deadline) {
        rss_after = srv.rss_kib();
        if (rss_after - rss_before < 2048)
            break;
        usleep(100000);  // the server trims once a second
    }
    std::printf("server RSS: %ld KiB before, %ld KiB at the peak of %d flooders, %ld KiB after\n",
                rss_before, rss_peak, n, rss_after);
    if (rss_meaningful) {
        EXPECT_LT(rss_peak - rss_before, 16 * 1024) << "flooders cost the server too much memory";
        EXPECT_LT(rss_after - rss_before, 2048) << "the memory did not return after they left";
    }
}

// A receiver that stops reading for good is dropped; its sender is held
// back meanwhile, not dropped, and hears that it left.
TEST(ServerRelay, ANonReaderIsDroppedWhileItsSenderKeepsGoing)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    tcp_client sender(srv.tcp_port()), reader(srv.tcp_port());
    uint32_t ss = sender.login("sender"), sr = reader.login("reader");
    ASSERT_TRUE(ss && sr);
    ASSERT_TRUE(introduce(sender, "sender", reader, "reader"));
    long rss_before = srv.rss_kib();

    bytes frame = wire_frame(msg_data(ss, "sender", sr, "reader", bytes(payload_size, 0xAB)));
    ASSERT_EQ(fcntl(sender.fd(), F_SETFL, fcntl(sender.fd(), F_GETFL) | O_NONBLOCK), 0);
    bool offline = false;
    long rss_peak = rss_before;
    uint32_t sent = 0;
    size_t off = 0;
    auto deadline = clock::now() + std::chrono::seconds(60);
    while (!offline && clock::now() < deadline) {
        struct pollfd p = {sender.fd(), POLLIN | POLLOUT, 0};
        ASSERT_GE(poll(&p, 1, 100), 0);
        if (p.revents & POLLOUT) {
            ssize_t n = send(sender.fd(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            ASSERT_TRUE(n > 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                << "the sender was dropped";
            if (n > 0 && (off += static_cast<size_t>(n)) == frame.size()) {
                off = 0;
                sent++;
            }
        }
        tcp_msg m;
        if ((p.revents & POLLIN) && sender.recv_msg(m, 1000)) {
            std::string gone;
            offline = m.type == RAVUZ__TCP__TYPE_E__OFFLINE && decode_offline(m.raw, gone) &&
                      gone == "reader";
        }
        if (sent % 64 == 0)
            rss_peak = std::max(rss_peak, srv.rss_kib());
    }
    std::printf("reader dropped after %u frames; server RSS %ld -> peak %ld KiB\n", sent,
                rss_before, rss_peak);
    EXPECT_TRUE(offline) << "the reader that never reads was not dropped";
    // What waits for one client is bounded at 64 MiB; the sender could have
    // written far more meanwhile.
    if (rss_meaningful && rss_before > 0) {
        EXPECT_LT(rss_peak - rss_before, 80 * 1024) << "server memory grew with the backlog";
    }
}

// A reader that keeps up, and a sender that keeps no more than 1 MiB in
// flight (as the port mapping's window does): nothing is lost, reordered or
// damaged.
TEST(ServerRelay, AReaderThatKeepsUpGetsEverythingInOrder)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    tcp_client sender(srv.tcp_port()), reader(srv.tcp_port());
    uint32_t ss = sender.login("sender"), sr = reader.login("reader");
    ASSERT_TRUE(ss && sr);
    ASSERT_TRUE(introduce(sender, "sender", reader, "reader"));
    const uint32_t seed = std::random_device {}();
    std::printf("payload seed %u\n", seed);
    constexpr uint32_t window = 256;

    std::atomic<uint32_t> received {0};
    std::atomic<bool> send_ok {true}, stop {false};
    std::thread writer([&] {
        for (uint32_t seq = 0; seq < frame_count && send_ok && !stop; seq++) {
            while (seq >= received + window && !stop)
                usleep(1000);  // the window is closed: wait for the reader
            if (!sender.send_frame(
                    msg_data(ss, "sender", sr, "reader", numbered_payload(seq, seed))))
                send_ok = false;
        }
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
        if (m.type != RAVUZ__TCP__TYPE_E__DATA || !decode_data(m.raw, src, session_src, payload) ||
            payload != numbered_payload(expect, seed)) {
            ADD_FAILURE() << "frame " << expect << " lost, reordered or damaged";
            break;
        }
        received = expect + 1;
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(send_ok.load());
    EXPECT_EQ(expect, frame_count);
    EXPECT_TRUE(sender.heartbeat_roundtrip());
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

    // One address plays a thousand clients: lift the per-source limits.
    server_process srv({"--max-per-addr", "0", "--max-unauth", "0", "--login-rate", "0"});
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
    for (int i = 0; i < n; i++) {
        int next = (i + 1) % n;
        ASSERT_TRUE(introduce(*clients[i], "c" + std::to_string(i), *clients[next],
                              "c" + std::to_string(next)))
            << "client " << i;
    }

    // Every client greets the next one, all at once.
    for (int i = 0; i < n; i++) {
        int next = (i + 1) % n;
        bytes hello = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_TRUE(
            clients[i]->send_frame(msg_data(session_of[i], "c" + std::to_string(i),
                                            session_of[next], "c" + std::to_string(next), hello)));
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
        EXPECT_EQ(payload, (bytes {static_cast<uint8_t>(prev >> 8), static_cast<uint8_t>(prev)}));
    }
    for (int i = 0; i < n; i += 97)
        EXPECT_TRUE(clients[i]->heartbeat_roundtrip()) << "client " << i;
}

}  // namespace
