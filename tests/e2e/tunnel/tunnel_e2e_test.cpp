/*
 * The tunnel end to end: ravuz-server on loopback, two logins in this
 * process (alice maps bob's echo service), real TCP clients.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ravuz_client.h"
#include "tcp_util.h"
#include "test_support.h"
#include "tunlink.h"
#include "tunlink/protomsg.h"
#include "tunlink/tunlink_client.h"

#ifndef TUNNEL_BULK_MIB
// Size in MiB for BulkBothWaysIntact unless the build defines another. The test shifts it left by
// 20, so 16 becomes 16777216 bytes each way.
#define TUNNEL_BULK_MIB 16
#endif

using tcp_util::wait_until;

namespace {

using test_support::Server;

// One login together with everything its callbacks reported. The library gets the Host as a bare
// pointer, so a Host has to outlive its context. The vectors are guarded by mu and the counters
// are atomic, because the test thread polls them with wait_until while callbacks write.
struct Host {
    tunlink_context_t* ctx = nullptr;
    std::mutex mu;
    // Result of each path report, oldest first: open_connection expects 0 on the direct path and
    // -1 on the relay. on_p2p extends this and p2p_fds under one lock, so equal indexes belong to
    // the same report.
    std::vector<int> p2p;
    std::vector<int> p2p_fds; /* the descriptors the reports named */
    std::vector<tunlink_session_stats> closed;
    std::atomic<int> p2r {0};
    // Counts the ends of mappings, not of connections: each tunlink_client_start on this Host
    // passes on_release. Tests that replace the mapping wait for 1 here before they start the
    // next.
    std::atomic<int> released {0};
    std::atomic<int> exited {0};

    static void on_exit(void* u) { ((Host*)u)->exited++; }
    static void on_p2p(void* u, const char*, int fd, int r)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        h->p2p.push_back(r);
        h->p2p_fds.push_back(fd);
    }
    static void on_close(void* u, const char*, int, const tunlink_session_stats* st)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        // Stores a copy of the counters, so nothing depends on the pointer once the callback has
        // returned.
        h->closed.push_back(*st);
    }
    static void on_p2r(void* u, const char*, int) { ((Host*)u)->p2r++; }
    static void on_release(void* arg) { ((Host*)arg)->released++; }
    // Answers 0 whatever the peer or the number; the connections in these tests go through with
    // that answer.
    static int on_accept(void*, const char*, uint32_t) { return 0; }

    // Takes the lock itself, so a caller must not hold mu: std::mutex does not allow a second lock
    // by the same thread.
    size_t p2p_count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return p2p.size();
    }
    size_t closed_count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return closed.size();
    }
};

/* The rendezvous client without direct-path tests: everything goes over the relay. */
void* no_p2p_test(void*, const char*, int)
{
    // A null handle stands for no test under way. Connections then stay on the relay, and the path
    // report is expected to be -1.
    return nullptr;
}

/* Session numbers of the CONNECTs that went out, in order. */
std::mutex g_connects_mu;
// Guarded by g_connects_mu. Both logins add to it and it lives as long as the process, so a test
// that counts entries has to clear it first.
std::vector<uint32_t> g_connect_sessions;

// Looks into each outgoing message, notes the session number if it is a CONNECT, and hands the
// unchanged bytes to the real transport, whose result it returns. A message that does not unpack
// is still sent.
int recording_send(void* cli, const char* peer, uint32_t s, const void* data, int len)
{
    // Unpacking allocates a message, or gives null for bytes it cannot parse. The null allocator
    // means the default one, and the free below has to name the same.
    Tunlink__Msg* h = tunlink__msg__unpack(nullptr, (size_t)len, (const uint8_t*)data);
    if (h != nullptr) {
        if (h->type == TUNLINK__MSG__TYPE_E__CONNECT) {
            std::lock_guard<std::mutex> lk(g_connects_mu);
            g_connect_sessions.push_back(h->session);
        }
        tunlink__msg__free_unpacked(h, nullptr);
    }
    return tunlink_ravuz_transport.send(cli, peer, s, data, len);
}

// The real transport with two entries replaced: the direct-path test, which never starts, and
// send, which records. The other entries stay those of tunlink_ravuz_transport.
const tunlink_transport_t& relay_only_transport()
{
    // Built once, on the first call, and kept until the process ends, so the pointer given to a
    // login stays valid for as long as its context may use it.
    static tunlink_transport_t tp = [] {
        tunlink_transport_t t = tunlink_ravuz_transport;
        t.p2p_test_start = no_p2p_test;
        t.send = recording_send;
        return t;
    }();
    return tp;
}

// Keeps the real direct-path test and replaces only send, since the session number test runs on
// this path too and needs the CONNECTs recorded.
const tunlink_transport_t& direct_transport()
{
    static tunlink_transport_t tp = [] {
        tunlink_transport_t t = tunlink_ravuz_transport;
        t.send = recording_send;
        return t;
    }();
    return tp;
}

enum class Path { Relay, Direct };

// Builds the whole chain anew for each test: server, echo service, two logins, and a local port of
// alice that leads to the echo service through bob. Derived fixtures only choose the path. Because
// the Hosts are new each time, tests can wait for absolute counts such as closed_count() == 1.
class TunnelBase : public ::testing::Test {
protected:
    virtual Path path() const = 0;

    Server srv;
    Host alice, bob;
    tcp_util::EchoServer svc;
    uint16_t local_port = 0;

    void login(Host& h, const char* name, const tunlink_transport_t* tp)
    {
        tunlink_login_param p {};
        // The parameters hold only pointers into these strings, so the strings have to stay alive
        // until the login call returns.
        std::string port = srv.tcp(), u0 = srv.udp(0), u1 = srv.udp(1);
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.name = name;
        p.psw = "secret";
        p.udp_host = "127.0.0.1";
        p.udp_port = u0.c_str();
        p.udp_port2 = u1.c_str();
        p.exit_cb = Host::on_exit;
        p.usrdata = &h;
        p.d2p_rn = 255;
        tunlink_tls_param* tls = tunlink_tls_param_create();
        ASSERT_EQ(tunlink_tls_param_set_known_hosts(tls, srv.known_hosts().c_str()), 0);
        h.ctx = tunlink_client_login_tls_tp(&p, tls, tp);
        // Freed before the result is checked, because a failing ASSERT returns at once and would
        // skip it.
        tunlink_tls_param_free(tls);
        ASSERT_NE(h.ctx, nullptr) << "login of " << name;
        // The callbacks are in place before SetUp starts the mapping, so no connection can come up
        // or end without its report being noted.
        tunlink_client_set_p2p_connect_cb(h.ctx, Host::on_p2p);
        tunlink_client_set_session_close_cb(h.ctx, Host::on_close);
        tunlink_client_set_session_p2r_cb(h.ctx, Host::on_p2r);
        tunlink_client_set_accept_cb(h.ctx, Host::on_accept);
    }

    void SetUp() override
    {
        // The path names no existing file, so a password file on the machine has no part in these
        // logins. The setting belongs to the process, so TearDown resets it.
        ravuz_client_set_passwd_file("/nonexistent/tunnel-e2e.passwd");
        // With port 0 the server picks a free metrics port itself; CountersMatchWhatWasSent learns
        // the number through metrics_port.
        ASSERT_TRUE(srv.start({"--metrics", "0"})) << "ravuz-server did not start";
        ASSERT_TRUE(svc.start());
        // Both logins get the same transport, so neither side starts a direct path in a relay
        // test.
        const tunlink_transport_t* tp = path() == Path::Relay ? &relay_only_transport()
                                                              : &direct_transport();
        login(alice, "alice", tp);
        login(bob, "bob", tp);
        local_port = tcp_util::free_port();
        // The remote port comes first, the local one second: a client of local_port ends up at
        // svc.port on bob's side.
        tunlink_port_map pm {svc.port, local_port};
        ASSERT_EQ(tunlink_client_start(alice.ctx, "bob", &pm, 1, Host::on_release, &alice), 0);
    }

    void TearDown() override
    {
        if (alice.ctx != nullptr)
            tunlink_client_logout(alice.ctx);
        if (bob.ctx != nullptr)
            tunlink_client_logout(bob.ctx);
        // The callbacks hold pointers to alice and bob, which are destroyed after this, so both
        // contexts must be gone first. Asking for exactly 1 also catches a missing exit_cb.
        EXPECT_TRUE(wait_until(
            [&] {
                return (alice.ctx == nullptr || alice.exited == 1) &&
                       (bob.ctx == nullptr || bob.exited == 1);
            },
            30))
            << "contexts not released";
        // The server goes last, so that the logouts above still find it running, except where the
        // test itself has stopped it.
        srv.stop();
        ravuz_client_set_passwd_file(NULL);
    }

    /* A connection through the mapping, on the path under test. */
    int open_connection()
    {
        /* Counted before connecting: the report may come before connect returns. */
        size_t before = alice.p2p_count();
        int fd = tcp_util::connect_port(local_port);
        if (fd < 0)
            return -1;
        // Waits for one report more than before the connect. If none comes the test is marked
        // failed, but the descriptor is still returned so that the caller can go on and close it;
        // -1 means only that the connect failed.
        if (!wait_until([&] { return alice.p2p_count() > before; }, 20)) {
            ADD_FAILURE() << "no path report for the new connection";
            return fd;
        }
        std::lock_guard<std::mutex> lk(alice.mu);
        // The last report is this connection's only while a test opens its connections one at a
        // time.
        EXPECT_EQ(alice.p2p.back(), path() == Path::Direct ? 0 : -1);
        return fd;
    }
};

// Each test on this fixture runs twice, once over the relay and once on the direct path.
class Tunnel : public TunnelBase, public ::testing::WithParamInterface<Path> {
protected:
    Path path() const override { return GetParam(); }
};

TEST_P(Tunnel, BulkBothWaysIntact)
{
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const size_t size = (size_t)TUNNEL_BULK_MIB << 20;
    tcp_util::Digests d;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_util::echo_on_fd(fd, size, 11, 600000, &d), "");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d.sent, d.received);
    printf("%zu MiB each way in %.2f s, sha256 %s\n", size >> 20, s, d.received.c_str());
    close(fd);
    // The final counters come with the close report, so the descriptor has to be closed before
    // this wait.
    ASSERT_TRUE(wait_until([&] { return alice.closed_count() == 1; }, 20));
    tunlink_session_stats st = alice.closed[0];
    if (GetParam() == Path::Relay) {
        // On the relay the payload is counted exactly once: 16 MiB sent gives 16777216, with no
        // headers in the figure.
        EXPECT_EQ(st.relay_tx_bytes, size);
        EXPECT_EQ(st.p2p_tx_bytes, 0u);
    } else {
        EXPECT_GT(st.p2p_tx_bytes, 0u);
        // Part of the data may go over the relay and resent blocks count again, so on this path
        // the sum has only a lower bound.
        EXPECT_GE(st.p2p_tx_bytes + st.relay_tx_bytes, size);
    }
}

/* A live connection's counters and round trip, asked while it is open. */
TEST_P(Tunnel, SessionInfoWhileOpen)
{
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const size_t size = 4u << 20;
    EXPECT_EQ(tcp_util::echo_on_fd(fd, size, 51, 120000), "");
    int sfd;
    {
        // The query takes the descriptor named in the path report. The test's own fd is the other
        // end of that local connection and would not identify the session.
        std::lock_guard<std::mutex> lk(alice.mu);
        ASSERT_FALSE(alice.p2p_fds.empty());
        sfd = alice.p2p_fds.back();
    }
    tunlink_session_stats st;
    // Starts at something other than 0, so that the relay check for 0 shows the call really wrote
    // it.
    uint32_t srtt = 12345;
    ASSERT_EQ(tunlink_client_session_info(alice.ctx, "bob", sfd, &st, &srtt), 0);
    // Blocks sent or received twice (resent on the direct path, or again
    // over the relay after leaving it) count again.
    EXPECT_GE(st.relay_tx_bytes + st.p2p_tx_bytes, size);
    EXPECT_GE(st.relay_rx_bytes + st.p2p_rx_bytes, size);
    if (GetParam() == Path::Relay) {
        EXPECT_EQ(st.relay_tx_bytes, size);
        EXPECT_EQ(st.p2p_tx_bytes, 0u);
        EXPECT_EQ(srtt, 0u) << "a round trip without a direct path";
    } else {
        EXPECT_GT(st.p2p_tx_bytes, 0u);
        EXPECT_GT(srtt, 0u);
        EXPECT_LT(srtt, 1000000u) << "a second on loopback";
    }
    /* Nothing for another peer, another descriptor, or once it is closed. */
    EXPECT_EQ(tunlink_client_session_info(alice.ctx, "carol", sfd, &st, &srtt), -1);
    EXPECT_EQ(tunlink_client_session_info(alice.ctx, "bob", sfd + 1000, &st, &srtt), -1);
    close(fd);
    ASSERT_TRUE(wait_until([&] { return alice.closed_count() == 1; }, 20));
    // The same query that succeeded above: the close report must come only when the session can no
    // longer be asked for.
    EXPECT_EQ(tunlink_client_session_info(alice.ctx, "bob", sfd, &st, &srtt), -1);
}

TEST_P(Tunnel, ManyConcurrentConnections)
{
    const int n = 200;
    // Sized before the threads start, so each one writes its own element without a lock and the
    // vector never moves.
    std::vector<std::string> errs(n);
    std::vector<std::thread> ts;
    // Differs on each run and is printed on failure, so a failing set of sizes and data can be
    // produced again.
    const uint32_t seed = std::random_device {}();
    std::mt19937 rng(seed);
    for (int i = 0; i < n; i++) {
        // Gives 1 to 262144 bytes; the added 1 rules out an empty transfer. Drawn here and not in
        // the thread, because rng is not made for concurrent use.
        size_t size = 1 + rng() % (256 * 1024);
        ts.emplace_back([&, i, size] {
            errs[i] = tcp_util::echo_roundtrip(local_port, size, (uint64_t)seed + i, 120000);
        });
    }
    for (auto& t : ts)
        t.join();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(errs[i], "") << "connection " << i << ", seed " << seed;
    EXPECT_TRUE(wait_until([&] { return alice.closed_count() == (size_t)n; }, 60));
    // The far end must see every connection end as well, not only alice's side.
    EXPECT_TRUE(wait_until([&] { return svc.closed == n; }, 60));
}

// Alice's listener accepts the client before anyone knows that nothing listens on the remote port,
// so the connect succeeds. The refusal can reach the client only as the end of its stream.
TEST_P(Tunnel, RefusedRemotePortClosesLocalClient)
{
    uint16_t dead = tcp_util::free_port();
    uint16_t port = tcp_util::free_port();
    tunlink_client_stop(alice.ctx, "bob");
    // The old mapping to bob has to be released before a new one to the same peer starts.
    ASSERT_TRUE(wait_until([&] { return alice.released == 1; }, 10));
    tunlink_port_map pm {dead, port};
    ASSERT_EQ(tunlink_client_start(alice.ctx, "bob", &pm, 1, Host::on_release, &alice), 0);
    int fd = tcp_util::connect_port(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tcp_util::wait_eof(fd, 15000));
    close(fd);
}

/* The local client writes and closes at once, without reading anything. */
TEST_P(Tunnel, WriteAndCloseArrivesWhole)
{
    tcp_util::SinkServer sink;
    ASSERT_TRUE(sink.start());
    tunlink_client_stop(alice.ctx, "bob");
    ASSERT_TRUE(wait_until([&] { return alice.released == 1; }, 20));
    // open_connection connects to local_port, so changing the member sends it through the new
    // mapping to the sink.
    local_port = tcp_util::free_port();
    tunlink_port_map pm {sink.port, local_port};
    ASSERT_EQ(tunlink_client_start(alice.ctx, "bob", &pm, 1, Host::on_release, &alice), 0);
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const size_t size = 4u << 20;
    Sha256 sent;
    tcp_util::Stream st(43);
    std::vector<uint8_t> buf(65536);
    // 4 MiB is 64 blocks of 65536 bytes, so the last block ends exactly at size.
    for (size_t off = 0; off < size; off += buf.size()) {
        st.fill(buf.data(), buf.size());
        sent.update(buf.data(), buf.size());
        // send may take only part of the block, so the rest is offered again. MSG_NOSIGNAL turns a
        // closed connection into an error for the ASSERT instead of a signal that ends the
        // process.
        for (size_t done = 0; done < buf.size();) {
            ssize_t r = send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(r, 0);
            done += (size_t)r;
        }
    }
    // Much of the data may still be inside the tunnel here; the close must follow it and not
    // overtake it.
    close(fd);
    ASSERT_TRUE(wait_until([&] { return sink.ended == 1; }, 60))
        << "got " << sink.bytes << " of " << size;
    EXPECT_EQ(sink.bytes.load(), size);
    // The count alone would miss blocks that were swapped or altered; the digest does not.
    EXPECT_EQ(sink.digest(), sent.hex());
}

/* Numbers of new connections tell nothing about the next one. */
TEST_P(Tunnel, SessionNumbersAreUnpredictable)
{
    {
        // Drops the numbers that earlier tests left behind.
        std::lock_guard<std::mutex> lk(g_connects_mu);
        g_connect_sessions.clear();
    }
    const int n = 20;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(tcp_util::echo_roundtrip(local_port, 100, 60 + i), "") << i;
    std::lock_guard<std::mutex> lk(g_connects_mu);
    // The round trips run one after another, each on its own connection, so there is one CONNECT
    // for each.
    ASSERT_EQ(g_connect_sessions.size(), (size_t)n);
    std::vector<uint32_t> sorted = g_connect_sessions;
    std::sort(sorted.begin(), sorted.end());
    // unique compares neighbours only, which is enough after the sort; it returns the end when
    // nothing repeats. The sort also puts a 0 at the front, where the next check looks.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a number came twice";
    EXPECT_NE(sorted.front(), 0u);
    int near = 0;
    // In sorted order the closest numbers are neighbours, so 19 differences cover all pairs. A
    // counter giving 100, 101, 102 would be caught twice. Twenty numbers spread evenly over 32
    // bits come this close by chance about once in 11000 runs.
    for (size_t i = 1; i < sorted.size(); i++)
        near += sorted[i] - sorted[i - 1] < 1000;
    EXPECT_EQ(near, 0) << "numbers close to each other: " << sorted.front() << " .. "
                       << sorted.back();
}

// ending_name uses these values as indexes, so its list of names has to keep this order.
enum class Ending { Stop, Logout, PeerLogout, ServerLost };

class TunnelEnding : public TunnelBase,
                     public ::testing::WithParamInterface<std::tuple<Path, Ending>> {
protected:
    Path path() const override { return std::get<0>(GetParam()); }
};

/* A transfer in flight when the mapping, a login or the server goes away. */
TEST_P(TunnelEnding, EndsCleanlyMidTransfer)
{
    const Ending e = std::get<1>(GetParam());
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done {false};
    std::atomic<size_t> echoed {0};
    // Sends and receives in one thread without blocking on either. If it only wrote, the unread
    // echoes would fill the buffers and the whole loop would come to a halt.
    std::thread pump([&] {
        std::vector<uint8_t> buf(65536, 3);
        std::vector<uint8_t> sink(65536);
        while (!done) {
            pollfd p {fd, POLLIN | POLLOUT, 0};
            // The 100 ms limit lets the loop look at done even when the connection is silent.
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & POLLIN) {
                ssize_t r = recv(fd, sink.data(), sink.size(), 0);
                if (r <= 0)
                    break;
                echoed += (size_t)r;
            }
            // EAGAIN only means that the socket buffer has filled up; any other error means the
            // connection is gone, and the pump stops.
            if ((p.revents & POLLOUT) &&
                send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                break;
        }
    });
    // More than a million bytes have come back, so data is moving both ways when the cut comes.
    ASSERT_TRUE(wait_until([&] { return echoed > 1000000; }, 20)) << "no data flowing";
    switch (e) {
    case Ending::Stop:
        tunlink_client_stop(alice.ctx, "bob");
        break;
    case Ending::Logout:
        tunlink_client_logout(alice.ctx);
        break;
    case Ending::PeerLogout:
        tunlink_client_logout(bob.ctx);
        break;
    case Ending::ServerLost:
        srv.stop();
        break;
    }
    // The next four checks hold for every ending: whoever goes away, the echo service, alice's two
    // callbacks and the local client must all learn of it.
    EXPECT_TRUE(wait_until([&] { return svc.closed == 1; }, 30)) << "far end not closed";
    EXPECT_TRUE(wait_until([&] { return alice.closed_count() == 1; }, 30)) << "no close report";
    EXPECT_TRUE(wait_until([&] { return alice.released == 1; }, 30)) << "release_cb not called";
    EXPECT_TRUE(tcp_util::wait_eof(fd, 30000)) << "local client not closed";
    // After Stop or PeerLogout alice is still logged in, and her exit_cb comes only with the
    // logout in TearDown.
    if (e == Ending::Logout || e == Ending::ServerLost) {
        EXPECT_TRUE(wait_until([&] { return alice.exited == 1; }, 30)) << "exit_cb not called";
    }
    if (e == Ending::ServerLost) {
        EXPECT_TRUE(wait_until([&] { return bob.exited == 1; }, 30));
    }
    done = true;
    // Joined before the close, so that the pump never polls a descriptor that is already closed.
    pump.join();
    close(fd);
}

using EndingParam = std::tuple<Path, Ending>;

// Makes readable test names: Path::Relay with Ending::PeerLogout, index 2, becomes
// RelayPeerLogout.
std::string ending_name(const ::testing::TestParamInfo<EndingParam>& i)
{
    static const char* endings[] = {"Stop", "Logout", "PeerLogout", "ServerLost"};
    return std::string(std::get<0>(i.param) == Path::Relay ? "Relay" : "Direct") +
           endings[(int)std::get<1>(i.param)];
}

/* The server's counters after a transfer over its relay. */
class RelayMetrics : public TunnelBase {
protected:
    Path path() const override { return Path::Relay; }
};

TEST_F(RelayMetrics, CountersMatchWhatWasSent)
{
    const int metrics = test_support::metrics_port(srv.proc());
    ASSERT_GT(metrics, 0) << "no metrics line from the server";
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const size_t size = 3u << 20;
    tcp_util::Digests d;
    EXPECT_EQ(tcp_util::echo_on_fd(fd, size, 31, 120000, &d), "");
    close(fd);
    ASSERT_TRUE(wait_until([&] { return alice.closed_count() == 1; }, 20));
    const tunlink_session_stats st = alice.closed[0];
    // The limits below are computed from size, so they mean something only if exactly that much
    // went over the relay.
    ASSERT_EQ(st.relay_tx_bytes, size);
    ASSERT_EQ(st.relay_rx_bytes, size);

    /* The loop publishes once a second: wait until the payload both ways shows. */
    std::string text;
    ASSERT_TRUE(wait_until(
        [&] {
            text = test_support::scrape_metrics(metrics);
            // Each byte crosses the relay twice, once to bob and once back as the echo: 3 MiB
            // makes at least 6291456.
            return test_support::metric_value(text, "ravuz_relayed_bytes_total") >= 2.0 * size;
        },
        10))
        << text;
    const double bytes = test_support::metric_value(text, "ravuz_relayed_bytes_total");
    const double msgs = test_support::metric_value(text, "ravuz_relayed_messages_total");
    /* Payload travels in DATA messages of at most 4096 bytes, with headers and
     * acknowledgements on top, but nowhere near twice. */
    EXPECT_LE(bytes, 2.0 * size * 1.25) << text;
    // 6291456 bytes in pieces of at most 4096 need at least 1536 messages.
    EXPECT_GE(msgs, 2.0 * size / 4096) << text;
    // Sets an average of at least 16 bytes a message, so a flood of tiny messages would show.
    EXPECT_LE(msgs, bytes / 16) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_logins_total"), 2) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_logged_in"), 2) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_connections"), 2) << text;
    // One connection each for alice and bob; the refused login below makes it 3.
    EXPECT_EQ(test_support::metric_value(text, "ravuz_connections_accepted_total"), 2) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_refusals_total{reason=\"bad_login\"}"), 0)
        << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_refusals_total{reason=\"forged_data\"}"), 0)
        << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_queue_drops_total{reason=\"over_limit\"}"), 0)
        << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_cluster_member"), 0) << text;

    /* The exposition format is what Prometheus' own checker accepts. */
    char path[] = "/tmp/relay-metrics.XXXXXX";
    // mkstemp writes the chosen name back into path, which is why path is an array and not a
    // literal.
    int tfd = mkstemp(path);
    ASSERT_GE(tfd, 0);
    ASSERT_EQ(write(tfd, text.data(), text.size()), (ssize_t)text.size());
    close(tfd);
    // Needs promtool on the search path. system returns a wait status, not an exit code, and a
    // shell that cannot find the program exits with 127, which fails the check too.
    int rc = system(("promtool check metrics < " + std::string(path)).c_str());
    unlink(path);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "promtool check metrics: " << rc;

    /* A second "alice" is refused on an open server: one bad login, by its reason. */
    Host again;
    // Filled by hand because login() asserts success, and here the login must fail.
    tunlink_login_param p {};
    std::string port = srv.tcp(), u0 = srv.udp(0), u1 = srv.udp(1);
    p.host = "127.0.0.1";
    p.port = port.c_str();
    p.name = "alice";
    p.psw = "secret";
    p.udp_host = "127.0.0.1";
    p.udp_port = u0.c_str();
    p.udp_port2 = u1.c_str();
    p.exit_cb = Host::on_exit;
    p.usrdata = &again;
    tunlink_tls_param* tls = tunlink_tls_param_create();
    ASSERT_EQ(tunlink_tls_param_set_known_hosts(tls, srv.known_hosts().c_str()), 0);
    again.ctx = tunlink_client_login_tls_tp(&p, tls, &relay_only_transport());
    tunlink_tls_param_free(tls);
    EXPECT_EQ(again.ctx, nullptr) << "a name in use was admitted";

    EXPECT_TRUE(wait_until(
        [&] {
            text = test_support::scrape_metrics(metrics);
            return test_support::metric_value(text, "ravuz_refusals_total{reason=\"bad_login\"}") ==
                   1;
        },
        10))
        << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_refusals_total{reason=\"login_rate\"}"), 0)
        << text;
    // The refused client counts as well: its connection was accepted before its login was turned
    // down.
    EXPECT_EQ(test_support::metric_value(text, "ravuz_connections_accepted_total"), 3) << text;
}

INSTANTIATE_TEST_SUITE_P(Paths, TunnelEnding,
                         ::testing::Combine(::testing::Values(Path::Relay, Path::Direct),
                                            ::testing::Values(Ending::Stop, Ending::Logout,
                                                              Ending::PeerLogout,
                                                              Ending::ServerLost)),
                         ending_name);

INSTANTIATE_TEST_SUITE_P(Paths, Tunnel, ::testing::Values(Path::Relay, Path::Direct),
                         [](const ::testing::TestParamInfo<Path>& i) {
                             return i.param == Path::Relay ? std::string("Relay")
                                                           : std::string("Direct");
                         });

}  // namespace
