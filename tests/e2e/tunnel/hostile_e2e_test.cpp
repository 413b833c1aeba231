/*
 * A logged-in user against another host, through the real server and host
 * programs: relayed DATA flooded at a mapped host, and handshake messages
 * from a key the host never pinned. The attacker is a bare protocol client
 * ("mallory"); the victim ("bob") serves an echo service that "alice" maps.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "host_proc.h"
#include "server_harness.h"
#include "tcp_util.h"
#include "tunlink/tunlink_handshake.h"

namespace {

using steady = std::chrono::steady_clock;
const char kPassword[] = "pw-7f3a9c-not-for-the-environment";

/* User plus system CPU time of a process so far, in seconds; -1 unknown. */
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    /* after the name: state is field 3; utime and stime are fields 14 and 15 */
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* Writes `frames` copies of one framed message without blocking the test
 * on a paused connection for ever; false when the server closed it. */
bool send_copies(int fd, const srvtest::bytes& msg, long frames, const std::atomic<bool>& stop)
{
    srvtest::bytes one = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    one.insert(one.end(), msg.begin(), msg.end());
    srvtest::bytes batch;
    for (int i = 0; i < 64; i++)
        batch.insert(batch.end(), one.begin(), one.end());
    size_t off = 0;
    for (long sent = 0; (frames < 0 || sent < frames) && !stop;) {
        ssize_t n = send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            if (off == batch.size()) {
                off = 0;
                sent += 64;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(srv.start(
            {RAVUZ_SERVER_BIN, "--tcp", "127.0.0.1:0", "--udp", "0,0", "--plaintext", "--open"}));
        ASSERT_TRUE(srv.wait_for("ravuz-server: ready", 10)) << srv.output();
        std::string out = srv.output();
        ASSERT_EQ(sscanf(out.c_str() + out.find("ravuz-server: ready"),
                         "ravuz-server: ready, tcp %*[^:]:%d, udp %*[^:]:%d,%d", &tcp, &u0, &u1),
                  3);
        ASSERT_TRUE(svc.start());
        local = tcp_util::free_port();
        bob_pub = keys.gen("bob");
        alice_pub = keys.gen("alice");
        ASSERT_FALSE(bob_pub.empty());
        const std::string server = "127.0.0.1:" + std::to_string(tcp);
        // The hosts ask these for their public address and never hear back:
        // no direct path, every byte of the mapping crosses the relay that
        // mallory floods; and what they send shows where their UDP sockets are.
        uint16_t trap_port[2];
        for (int i = 0; i < 2; i++) {
            trap[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t al = sizeof a;
            ASSERT_EQ(bind(trap[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(getsockname(trap[i], reinterpret_cast<sockaddr*>(&a), &al), 0);
            trap_port[i] = ntohs(a.sin_port);
        }
        const std::string udp = "127.0.0.1:" + std::to_string(trap_port[0]) + "," +
                                std::to_string(trap_port[1]);
        const std::vector<std::string> env = {std::string("TUNLINK_PASSWORD=") + kPassword};
        ASSERT_TRUE(
            bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name", "bob",
                       "--plaintext-server", "--key", keys.path("bob"), "--peer",
                       "alice=" + alice_pub, "--serve", "alice:" + std::to_string(svc.port)},
                      env));
        ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
        ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp,
                                 "--name", "alice", "--plaintext-server", "--key",
                                 keys.path("alice"), "--peer", "bob=" + bob_pub, "--map",
                                 "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                                env));
        ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 90)) << alice.output();

        // mallory asks for bob, as any user may; bob's library answers.
        mallory = std::make_unique<srvtest::tcp_client>(tcp);
        sm = mallory->login("mallory");
        ASSERT_NE(sm, 0u);
        ASSERT_TRUE(mallory->send_frame(srvtest::msg_connect("bob", true, "", 0)));
        for (;;) {
            srvtest::tcp_msg m;
            ASSERT_TRUE(mallory->recv_msg(m)) << "bob never answered the introduction";
            srvtest::peerinfo_t pi;
            if (srvtest::decode_peerinfo(m.raw, pi) && pi.name == "bob") {
                sb = pi.session;
                break;
            }
        }
        ASSERT_NE(sb, 0u);
    }

    void TearDown() override
    {
        for (int fd : trap)
            if (fd >= 0)
                close(fd);
    }

    Proc srv, bob, alice;
    int trap[2] = {-1, -1};
    int tcp = 0, u0 = 0, u1 = 0;
    tcp_util::EchoServer svc;
    uint16_t local = 0;
    KeyDir keys;
    std::string bob_pub, alice_pub;
    std::unique_ptr<srvtest::tcp_client> mallory;
    uint32_t sm = 0, sb = 0;
};

/* One byte out and back on a mapped connection; the round trip in ms, -1 on failure. */
double echo_ms(int fd, uint8_t b)
{
    auto t0 = steady::now();
    if (send(fd, &b, 1, MSG_NOSIGNAL) != 1)
        return -1;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return -1;
    uint8_t got = 0;
    if (recv(fd, &got, 1, 0) != 1 || got != b)
        return -1;
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

TEST_F(Hostile, RelayFloodAtAMappedHostCostsTheSenderNotTheVictim)
{
    int fd = tcp_util::connect_port(local);
    ASSERT_GE(fd, 0);
    ASSERT_GE(echo_ms(fd, 1), 0) << "the mapping does not work before the attack";

    // Sealed-looking junk of the largest relayed size, as fast as the server takes it.
    srvtest::bytes junk(4000);
    randombytes_buf(junk.data(), junk.size());
    junk[0] = TL_KIND_SEALED;
    std::atomic<bool> stop {false};
    std::atomic<bool> mallory_cut {false};
    std::thread flood([&] {
        if (!send_copies(mallory->fd(), srvtest::msg_data(sm, "mallory", sb, "bob", junk), -1,
                         stop))
            mallory_cut = true;
    });
    // The server says when it holds mallory back.
    bool paused = srv.wait_for("relays faster than", 20);

    std::vector<double> rtt;
    int failed = 0;
    for (int i = 0; i < 200; i++) {
        double ms = echo_ms(fd, static_cast<uint8_t>(i));
        if (ms < 0)
            failed++;
        else
            rtt.push_back(ms);
    }
    std::sort(rtt.begin(), rtt.end());
    double median = rtt.empty() ? -1 : rtt[rtt.size() / 2];
    double p90 = rtt.empty() ? -1 : rtt[rtt.size() * 9 / 10];
    double worst = rtt.empty() ? -1 : rtt.back();
    stop = true;
    flood.join();
    std::string log = srv.output();
    size_t victim_closed = 0;
    for (size_t at = log.find("(bob):"); at != std::string::npos; at = log.find("(bob):", at + 1))
        victim_closed++;
    std::printf("flood: mallory paused %s, cut %s; 200 one-byte echoes: median %.1f ms, 90%% "
                "under %.1f ms, worst %.1f ms, %d failed; bob closed by the server %zu times\n",
                paused ? "yes" : "no", mallory_cut ? "yes" : "no", median, p90, worst, failed,
                victim_closed);
    EXPECT_TRUE(paused) << log;
    EXPECT_EQ(failed, 0);
    // The typical round trip; on a shared, loaded machine the scheduler
    // alone delays a few of them (the tail is printed above).
    EXPECT_LT(median, 50.0);
    EXPECT_EQ(victim_closed, 0u) << log;
    EXPECT_FALSE(bob.has("server lost")) << bob.output();
    EXPECT_GE(echo_ms(fd, 2), 0) << "the mapped connection did not survive";
    close(fd);
}

TEST_F(Hostile, HandshakesFromAnUnpinnedKeyCostNoMoreThanJunk)
{
    // A valid first message made with mallory's own key for bob's.
    uint8_t bob_pk[32], sk[32], msg[TL_HS_INIT_LEN], payload[TL_HS_INIT_PAYLOAD] = {0};
    size_t pk_len = 0;
    ASSERT_EQ(sodium_base642bin(bob_pk, sizeof bob_pk, bob_pub.c_str(), bob_pub.size(), nullptr,
                                &pk_len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    randombytes_buf(sk, sizeof sk);
    const char prologue[] = "tunlink peer handshake 1";
    tl_hs_t hs;
    memset(&hs, 0, sizeof hs);
    tl_hs_initiator(&hs, sk, bob_pk, reinterpret_cast<const uint8_t*>(prologue),
                    sizeof prologue - 1);
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    for (int i = 0; i < 8; i++)
        payload[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
    ASSERT_EQ(tl_hs_write_init(&hs, payload, msg), 0);
    srvtest::bytes init(msg, msg + sizeof msg);
    srvtest::bytes junk(sizeof msg);
    randombytes_buf(junk.data(), junk.size());
    junk[0] = TL_KIND_SEALED;

    // Each run ends when bob reports the count of messages it dropped
    // (reported at every power of two).
    struct run {
        const char* what;
        srvtest::bytes payload;
        const char* report;
        double cpu = 0, wall = 0;
    } runs[] = {{"INIT", init, "(32768 dropped so far)"}, {"junk", junk, "(65536 dropped so far)"}};
    std::atomic<bool> stop {false};
    for (run& r : runs) {
        double c0 = cpu_seconds(bob.pid());
        auto t0 = steady::now();
        ASSERT_TRUE(send_copies(
            mallory->fd(), srvtest::msg_data(sm, "mallory", sb, "bob", r.payload), 32768, stop));
        ASSERT_TRUE(bob.wait_for(r.report, 120)) << bob.output().substr(0, 4000);
        r.wall = std::chrono::duration<double>(steady::now() - t0).count();
        r.cpu = cpu_seconds(bob.pid()) - c0;
        std::printf("%s: 32768 messages in %.2f s; bob's CPU %.3f s (%.1f us each, %.3f s/s at "
                    "15000 a second)\n",
                    r.what, r.wall, r.cpu, r.cpu / 32768 * 1e6, r.cpu / 32768 * 15000);
    }
    // Two X25519 operations each would make the INITs many times dearer.
    EXPECT_LT(runs[0].cpu, 3 * runs[1].cpu + 0.05);
    EXPECT_FALSE(bob.has("peer mallory authenticated"));
    // The mapping still works.
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1000, 5), "");
}

// Direct DATA forged by someone who knows the names and sessions, from an
// address that is not the peer's: dropped, and the hosts' logs grow by a
// bounded amount however many come.
TEST_F(Hostile, ForgedDirectDatagramsCannotWriteTheLog)
{
    // Both hosts asked the trap for their address: that gives their sockets.
    std::vector<sockaddr_in> hosts;
    while (hosts.size() < 2) {
        pollfd p = {trap[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "the hosts never asked for their address";
        sockaddr_in from {};
        socklen_t fl = sizeof from;
        uint8_t buf[64];
        ASSERT_GE(recvfrom(trap[0], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl),
                  0);
        bool known = false;
        for (const sockaddr_in& h : hosts)
            known = known || h.sin_port == from.sin_port;
        if (!known)
            hosts.push_back(from);
    }
    auto datagram = [](uint32_t ss, const std::string& src, uint32_t sd, const std::string& dst) {
        srvtest::bytes d = srvtest::msg_data(ss, src, sd, dst, srvtest::bytes(200, 0x27));
        d[1] = 5;  // the UDP header's DATA instead of the TCP one
        return d;
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    size_t before = bob.output().size() + alice.output().size();
    srvtest::bytes forged = datagram(sm, "mallory", sb, "bob");
    const int count = 50000;
    for (int i = 0; i < count; i++) {
        const sockaddr_in& to = hosts[static_cast<size_t>(i) % 2];
        while (sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) < 0 &&
               errno == EAGAIN) { }
    }
    // Markers behind the flood, each of a kind the flood did not touch:
    // once a host has logged its marker, it has handled the flood. A full
    // socket buffer may have lost a marker: it goes again until it is seen.
    bool seen = false;
    for (int round = 0; round < 30 && !seen; round++) {
        for (const sockaddr_in& to : hosts)
            for (const srvtest::bytes& m : {datagram(1, "marker-for-bob", sb, "bob"),
                                            datagram(1, "marker-for-alice", 0, "alice")})
                sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
        seen = bob.wait_for("marker-for-bob not found", 1) &&
               alice.wait_for("from marker-for-alice, session_dst has expired", 1);
    }
    close(fd);
    EXPECT_TRUE(seen) << bob.output().substr(0, 3000);
    size_t grown = bob.output().size() + alice.output().size() - before;
    std::printf("%d forged datagrams: the two hosts' logs grew by %zu bytes\n", count, grown);
    EXPECT_LT(grown, 32u * 1024);
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1000, 6), "") << "the mapping was hurt";
}

// The environment the host was started with stays readable in /proc for
// as long as it runs (unsetenv does not clear it): the password must not
// be in it once the host has taken it.
TEST_F(Hostile, HostsClearThePasswordFromTheirEnvironment)
{
    for (Proc* p : {&bob, &alice}) {
        std::string path = "/proc/" + std::to_string(p->pid()) + "/environ";
        std::ifstream f(path, std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(env.find(kPassword), std::string::npos) << "the password is in " << path;
        EXPECT_EQ(p->output().find(kPassword), std::string::npos);
    }
}

}  // namespace
