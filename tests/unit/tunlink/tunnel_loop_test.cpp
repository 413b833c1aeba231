/*
 * Two contexts in one process, their messages carried by in-process queues
 * instead of a rendezvous server: real local TCP clients and services on
 * 127.0.0.1, the whole session machinery in between.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop_transport.h"
#include "tcp_util.h"
#include "tunlink/tunlink_peer.h"
#include "tunlink/tunlink_session.h"

using tcp_util::wait_until;

namespace {

// Collects what one context reports to its host. The callbacks get the HostEvents object as their
// user pointer and may run on other threads, so the vectors and exit_thread are guarded by `mu`,
// while the counters that tests poll are atomic.
struct HostEvents {
    std::mutex mu;
    std::vector<int> p2p_results;
    std::vector<tunlink_session_stats> closed;
    std::atomic<int> p2r {0};
    std::atomic<int> released {0};
    std::atomic<int> exited {0};
    std::thread::id exit_thread;

    static void on_exit(void* u)
    {
        // The thread id is stored before `exited` is raised, so a test that has waited for the
        // count finds the id in place.
        HostEvents* h = (HostEvents*)u;
        {
            std::lock_guard<std::mutex> lk(h->mu);
            h->exit_thread = std::this_thread::get_id();
        }
        h->exited++;
    }
    static void on_p2p(void* u, const char*, int, int result)
    {
        HostEvents* h = (HostEvents*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        // The tests read 0 as a direct path that came up and -1 as one that did not.
        h->p2p_results.push_back(result);
    }
    static void on_close(void* u, const char*, int, const tunlink_session_stats* st)
    {
        HostEvents* h = (HostEvents*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        // Stores a copy of the figures, so tests can look at them long after the callback has
        // returned.
        h->closed.push_back(*st);
    }
    static void on_p2r(void* u, const char*, int) { ((HostEvents*)u)->p2r++; }
    /* Serves whatever is asked while `serve` is set, and notes each request. */
    std::atomic<bool> serve {true};
    std::vector<std::pair<std::string, uint32_t>> asked;
    // Returning 0 lets the session be served and -1 refuses it. The request is noted in both
    // cases, with the name of the asking peer and the port it wants.
    static int on_accept(void* u, const char* peer, uint32_t port)
    {
        HostEvents* h = (HostEvents*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        h->asked.emplace_back(peer, port);
        return h->serve ? 0 : -1;
    }
    // Unlike the others, its argument is the one handed to tunlink_client_start, not the one given
    // when the context was opened.
    static void on_release(void* arg) { ((HostEvents*)arg)->released++; }

    size_t closed_count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return closed.size();
    }
    // Returns a copy made under the lock, so the caller can index it while more results come in.
    std::vector<int> p2p()
    {
        std::lock_guard<std::mutex> lk(mu);
        return p2p_results;
    }
};

// Joins two ends in one LoopNet: `a` is alice and reports to `ha`, `b` is bob and reports to `hb`.
// Both contexts are gone after TearDown, before the destructor of `svc` stops the echo service
// they connect to.
struct Pair : ::testing::Test {
    LoopNet net;
    LoopEnd a, b;
    HostEvents ha, hb;
    tcp_util::EchoServer svc;
    uint16_t local_port = 0;

    void open(LoopEnd& e, HostEvents& h, const char* name, uint32_t session)
    {
        e.net = &net;
        e.name = name;
        e.session = session;
        {
            // The net's map is shared: when bob is added, alice's end is already running.
            std::lock_guard<std::mutex> lk(net.mu);
            net.ends[name] = &e;
        }
        // The context gets two different pointers: the end `e` for its transport and the event
        // record `h` for its callbacks. The callbacks are set before e.start(), so none of the
        // first events can be missed.
        e.ctx = tunlink_context_open(&e, &loop_transport, HostEvents::on_exit, &h);
        tunlink_client_set_p2p_connect_cb(e.ctx, HostEvents::on_p2p);
        tunlink_client_set_session_close_cb(e.ctx, HostEvents::on_close);
        tunlink_client_set_session_p2r_cb(e.ctx, HostEvents::on_p2r);
        tunlink_client_set_accept_cb(e.ctx, HostEvents::on_accept);
        e.start();
    }

    void SetUp() override
    {
        ASSERT_TRUE(svc.start());
        open(a, ha, "alice", 0x1111);
        open(b, hb, "bob", 0x2222);
    }

    /* alice maps a port of bob's to a new local port. */
    void map_port(uint16_t remote)
    {
        local_port = tcp_util::free_port();
        // The remote port comes first and the local one second. `ha` is the argument for the
        // release callback.
        tunlink_port_map pm {remote, local_port};
        ASSERT_EQ(tunlink_client_start(a.ctx, "bob", &pm, 1, HostEvents::on_release, &ha), 0);
    }
    void map_echo() { map_port(svc.port); }

    void TearDown() override
    {
        // Also runs after tests that have logged alice or bob out already, so it depends on a
        // second logout doing nothing.
        tunlink_client_logout(a.ctx);
        tunlink_client_logout(b.ctx);
        // Waits for exactly one exit per context. It is an EXPECT so that a failure still reaches
        // the two joins below.
        EXPECT_TRUE(wait_until([&] { return ha.exited == 1 && hb.exited == 1; }, 20))
            << "contexts not released";
        a.join();
        b.join();
    }
};

// Nothing switches the direct path on, so its attempt reports -1 and the whole transfer of 8388608
// bytes stays on the relay.
TEST_F(Pair, RelayCarriesBothWaysIntact)
{
    map_echo();
    const size_t size = 8u << 20;
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, size, 1), "");
    ASSERT_TRUE(wait_until([&] { return ha.closed_count() == 1 && hb.closed_count() == 1; }, 10));
    EXPECT_EQ(ha.p2p(), std::vector<int> {-1});
    // Read without the lock: the only session has been reported, so nothing more is added to the
    // vector.
    tunlink_session_stats st = ha.closed[0];
    // Seen from alice, an echo sends each byte once and receives it once, hence `size` in both
    // directions.
    EXPECT_EQ(st.relay_tx_bytes, size);
    EXPECT_EQ(st.relay_rx_bytes, size);
    EXPECT_EQ(st.p2p_tx_bytes, 0u);
    EXPECT_TRUE(wait_until([&] { return svc.closed == 1; }, 10));
}

/* A bulk transfer fills relayed messages up to their payload, and none
 * outgrows what the relay carries. */
TEST_F(Pair, RelayedDataIsPackedToTheLimitAndNoFurther)
{
    map_echo();
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 4u << 20, 1), "");
    // The echo makes bob send as much as alice does, so both ends have to meet the same limits and
    // the same total of 4194304 bytes.
    for (LoopEnd* e : {&a, &b}) {
        SCOPED_TRACE(e->name);
        std::vector<LoopEnd::Sent> data = e->sent_of(TUNLINK__MSG__TYPE_E__DATA);
        ASSERT_FALSE(data.empty());
        size_t full = 0, bytes = 0;
        for (const auto& m : data) {
            EXPECT_LE(m.len, SESSION_MSG_MAX);
            EXPECT_LE(m.payload, SESSION_RELAY_PAYLOAD);
            // Adds 1 for each message whose payload is exactly the maximum.
            full += m.payload == SESSION_RELAY_PAYLOAD;
            bytes += m.payload;
        }
        EXPECT_EQ(bytes, 4u << 20) << "each byte once: the relay needs no retransmission";
        /* Reads of up to 64 KiB leave a short message only at their end. */
        EXPECT_GT(full, data.size() / 2);
    }
}

/* Request and answer of mixed sizes, around the size that the receiving
 * thread writes out itself: every answer whole and in order. */
TEST_F(Pair, ShortExchangesArriveWholeAndInOrder)
{
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    timeval tv {20, 0};
    // Makes a lost answer fail the recv below after 20 seconds instead of hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The seed changes from run to run; the trace prints it so that a failing sequence can be
    // repeated.
    unsigned seed = (unsigned)time(nullptr);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; i++) {
        // Lengths run from 1 to twice SESSION_WRITE_THROUGH_MAX, so messages fall on both sides of
        // that limit.
        size_t n = 1 + rng() % (2 * SESSION_WRITE_THROUGH_MAX);
        std::string msg(n, '\0');
        for (auto& ch : msg)
            ch = (char)rng();
        ASSERT_EQ(send(fd, msg.data(), n, MSG_NOSIGNAL), (ssize_t)n);
        std::string back(n, '\0');
        size_t got = 0;
        while (got < n) {
            // One answer may arrive in several pieces, so they are gathered until all n bytes are
            // in.
            ssize_t r = recv(fd, &back[got], n - got, 0);
            ASSERT_GT(r, 0) << "exchange " << i;
            got += (size_t)r;
        }
        ASSERT_EQ(back, msg) << "exchange " << i << ", " << n << " bytes";
    }
    close(fd);
}

/* A lone message is acknowledged within the acknowledgement delay, not at
 * the receiving sender thread's next idle wake-up, a second later. */
TEST_F(Pair, LoneMessagesAreAcknowledgedPromptly)
{
    // A sink sends nothing back, so bob has no data of his own to send while his acknowledgement
    // is awaited.
    tcp_util::SinkServer sink;
    ASSERT_TRUE(sink.start());
    map_port(sink.port);
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 5; i++) {
        // Counted before the byte goes out; taken later, the count might already include the
        // acknowledgement the test waits for.
        size_t acks = b.sent_count(TUNLINK__MSG__TYPE_E__ACK);
        char c = 'x';
        ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(wait_until([&] { return sink.bytes == (uint64_t)i; }, 10)) << "message " << i;
        // The limit of 0.4 lies well under the one-second idle wake-up, so an acknowledgement that
        // waits for that wake-up fails the test.
        EXPECT_TRUE(wait_until([&] { return b.sent_count(TUNLINK__MSG__TYPE_E__ACK) > acks; }, 0.4))
            << "message " << i;
    }
    close(fd);
}

// The loss is in force from the start, so setting up the path has to cope with it as well as the
// transfer.
TEST_F(Pair, DirectPathWithLossStaysIntact)
{
    net.p2p_ok = true;
    net.p2p_loss_pct = 5;
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    // Data sent before the path is decided could go by relay; waiting here makes the transfer
    // start on the direct path.
    ASSERT_TRUE(wait_until([&] { return ha.p2p().size() == 1; }, 10));
    EXPECT_EQ(ha.p2p()[0], 0);
    EXPECT_EQ(tcp_util::echo_on_fd(fd, 4u << 20, 2), "");
    close(fd);
    ASSERT_TRUE(wait_until([&] { return ha.closed_count() == 1; }, 10));
    tunlink_session_stats st = ha.closed[0];
    EXPECT_GT(st.p2p_tx_bytes, 0u);
    EXPECT_GT(st.p2p_rx_bytes, 0u);
    EXPECT_GT(st.p2p_tx_retrans_msgs, 0u) << "5% loss must cause retransmissions";
    // Moderate loss is to be repaired by sending again, not by leaving the direct path.
    EXPECT_EQ(ha.p2r.load(), 0);
}

// The path comes up without loss first, because the test is about giving up a working path and not
// about failing to get one.
TEST_F(Pair, HeavyLossFallsBackToRelay)
{
    net.p2p_ok = true;
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return ha.p2p().size() == 1; }, 10));
    ASSERT_EQ(ha.p2p()[0], 0);
    /* Direct messages now vanish: the sessions must give up the path. */
    net.p2p_loss_pct = 100;
    EXPECT_EQ(tcp_util::echo_on_fd(fd, 1u << 20, 3), "");
    // Either end may notice first, so only the sum of both counters is checked.
    EXPECT_GE(ha.p2r.load() + hb.p2r.load(), 1);
    close(fd);
}

/*
 * One-way transfer when the direct path dies: the sender falls back on its
 * own, and the receiver, whose acknowledgements went down the same dead
 * path, must follow or the sender's window never opens again.
 */
struct OneWay : Pair, ::testing::WithParamInterface<int> { };

TEST_P(OneWay, TransferSurvivesLossOnTheDirectPath)
{
    const int loss = GetParam();
    net.p2p_ok = true;
    tcp_util::SinkServer sink;
    ASSERT_TRUE(sink.start());
    map_port(sink.port);
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return ha.p2p().size() == 1; }, 10));
    ASSERT_EQ(ha.p2p()[0], 0);
    // Set only after the direct path is reported up; a loss of 100 from the start would leave
    // nothing to fall back from.
    net.p2p_loss_pct = loss;

    const size_t size = 6u << 20;
    Sha256 sent;
    // Runs on its own thread because send blocks while the window is closed, and the test has to
    // keep watching the clock.
    std::thread writer([&] {
        tcp_util::Stream st(31);
        std::vector<uint8_t> buf(65536);
        // 6291456 bytes are exactly 96 blocks of 65536, so the loop ends on `size` without a short
        // last block.
        for (size_t off = 0; off < size; off += buf.size()) {
            st.fill(buf.data(), buf.size());
            sent.update(buf.data(), buf.size());
            if (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) != (ssize_t)buf.size())
                return;
        }
    });
    bool all = wait_until([&] { return sink.bytes == size; }, 60);
    if (!all)
        shutdown(fd, SHUT_RDWR); /* unblock the writer */
    // Has to come before the assertion: a failing ASSERT returns from the test, and destroying a
    // thread not yet joined terminates the process. It also makes `sent` ready to be read.
    writer.join();
    ASSERT_TRUE(all) << "stalled at " << sink.bytes << " of " << size;
    EXPECT_EQ(sink.digest(), sent.hex());
    // With 30 percent loss the transfer may finish on either path, so a switch is demanded only
    // when the path is dead.
    if (loss == 100) {
        EXPECT_GE(ha.p2r.load(), 1) << "the sender left the direct path";
        EXPECT_GE(hb.p2r.load(), 1) << "the receiver followed it";
    }
    close(fd);
}

/* 100: the path dies; 30: lost acknowledgements must not freeze the window. */
INSTANTIATE_TEST_SUITE_P(Loss, OneWay, ::testing::Values(100, 30));

// Forty echoes share one mapping and one pair of peers. Each has its own stream seed, so bytes
// that strayed from one connection to another would show up as corruption.
TEST_F(Pair, ManyConnectionsAtOnce)
{
    map_echo();
    const int n = 40;
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed and nothing is moved.
    std::vector<std::string> errs(n);
    std::vector<std::thread> ts;
    std::mt19937 rng(777);
    for (int i = 0; i < n; i++) {
        size_t size = 1 + rng() % (300 * 1024);
        // `i` and `size` are captured by value because the loop changes them while earlier threads
        // still run.
        ts.emplace_back(
            [&, i, size] { errs[i] = tcp_util::echo_roundtrip(local_port, size, 100 + i); });
    }
    for (auto& t : ts)
        t.join();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(errs[i], "") << "connection " << i;
    EXPECT_TRUE(wait_until([&] { return ha.closed_count() == (size_t)n; }, 20));
}

// The local connect succeeds although nothing listens at the far port, since alice accepts on her
// own side. The refusal can reach the client only as an end of its connection.
TEST_F(Pair, RefusedRemotePortClosesLocalClient)
{
    uint16_t dead = tcp_util::free_port();
    map_port(dead);
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tcp_util::wait_eof(fd, 10000));
    close(fd);
    EXPECT_TRUE(wait_until([&] { return ha.closed_count() == 1; }, 10));
    EXPECT_EQ(hb.closed_count(), 0u) << "bob never had a session";
}

// Bob is handed two CONNECT messages with the same key, 100, but session numbers 1 and 2. The
// later one has to take over the key, and the earlier session has to be closed and its end
// announced.
TEST_F(Pair, SecondConnectWithSameFdReplacesFirst)
{
    /* alice needs a peer entry for bob's replies to land nowhere harmful. */
    size_t len = 0;
    uint8_t* m1 = connectmsg_create(&len, 100, 1, svc.port);
    b.inject("alice", m1, len);
    free(m1);
    // The first session must have reached the service, otherwise there would be nothing to
    // replace.
    ASSERT_TRUE(wait_until([&] { return svc.accepted == 1; }, 10));
    uint8_t* m2 = connectmsg_create(&len, 100, 2, svc.port);
    b.inject("alice", m2, len);
    free(m2);
    /* The service sees the second connection before the handler registers
     * its session, and the first one close before the new one is attached:
     * wait for the registry itself. */
    auto registered_session = [&]() -> uint32_t {
        tunlink_peer_t* peer = context_retain_peer(b.ctx, "alice");
        if (peer == nullptr)
            return 0;
        // Each lookup returns a reference that has to be given back. The number is read while the
        // session is still held, and 0 stands for no session.
        tunlink_session_t* ss = peer_retain_session(peer, 100, SS_TYPE_PEER);
        uint32_t s = ss != nullptr ? ss->session : 0;
        if (ss != nullptr)
            session_release(ss);
        peer_release(peer);
        return s;
    };
    EXPECT_TRUE(wait_until([&] { return registered_session() == 2u; }, 10))
        << "the new session was not found, registered: " << registered_session();
    EXPECT_TRUE(wait_until([&] { return svc.accepted == 2 && svc.closed == 1; }, 10));
    ASSERT_TRUE(wait_until([&] { return hb.closed_count() == 1; }, 10));
    /* The close callback runs before the DISCONNECT goes out. */
    auto told = [&] {
        std::lock_guard<std::mutex> lk(b.sent_mu);
        for (const auto& s : b.sent)
            if (s.type == TUNLINK__MSG__TYPE_E__DISCONNECT && s.fd == (100u | 0x80000000u) &&
                s.session == 1u)
                return true;
        return false;
    };
    EXPECT_TRUE(wait_until(told, 10)) << "the replaced session tells its requester";
}

// Ways to end a live connection: three act on alice's context, while PeerLogout acts on bob's.
enum class Ending { Stop, Logout, PeerOffline, PeerLogout };

struct Endings : Pair, ::testing::WithParamInterface<Ending> { };

TEST_P(Endings, LiveConnectionEndsCleanly)
{
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(100000, 7);
    ASSERT_EQ(send(fd, buf.data(), buf.size(), 0), (ssize_t)buf.size());
    // The far connection has to exist before the ending, as the last check waits for the service
    // to see it close.
    ASSERT_TRUE(wait_until([&] { return svc.accepted == 1; }, 10));
    switch (GetParam()) {
    case Ending::Stop:
        tunlink_client_stop(a.ctx, "bob");
        break;
    case Ending::Logout:
        tunlink_client_logout(a.ctx);
        break;
    case Ending::PeerOffline:
        // Calls the handler for an offline notice directly on alice's context, without bob going
        // away.
        on_peeroffline(a.ctx, "bob");
        break;
    case Ending::PeerLogout:
        tunlink_client_logout(b.ctx);
        break;
    }
    EXPECT_TRUE(tcp_util::wait_eof(fd, 10000)) << "local client not closed";
    close(fd);
    EXPECT_TRUE(wait_until([&] { return ha.closed_count() == 1; }, 10));
    // The release callback and the local port belong to alice's mapping, so they are checked only
    // for the endings that act on her context.
    if (GetParam() != Ending::PeerLogout) {
        EXPECT_TRUE(wait_until([&] { return ha.released == 1; }, 10)) << "release_cb not called";
        /* The mapped port is gone with the peer. */
        EXPECT_TRUE(wait_until([&] { return tcp_util::connect_port(local_port) < 0; }, 10));
    }
    if (GetParam() == Ending::Logout) {
        EXPECT_TRUE(wait_until([&] { return ha.exited == 1; }, 10));
    }
    /* The far end's connection to the service ends as well. */
    EXPECT_TRUE(wait_until([&] { return svc.closed == 1; }, 10));
}

/*
 * The local client writes and never reads, so everything backs up to the
 * echo service, which blocks writing to us and reads no more. When the
 * connection ends, the far side must still finish with the service instead
 * of waiting on it for ever.
 */
TEST_P(Endings, EndsWhileTheServiceWaitsOnUs)
{
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(65536, 9);
    size_t sent = 0;
    for (;;) {
        pollfd p {fd, POLLOUT, 0};
        // For half a second no room appeared for writing: the buffers along the whole way to the
        // service and back are full.
        if (poll(&p, 1, 500) == 0)
            break; /* backed up all the way */
        // POLLOUT promises some room but not 65536 bytes. MSG_DONTWAIT makes send take what fits
        // instead of blocking this thread, which is the only one here that could go on.
        ssize_t w = send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ASSERT_TRUE(w > 0 || errno == EAGAIN) << strerror(errno);
        sent += w > 0 ? (size_t)w : 0;
        // Stops at 1 GiB, so a tunnel that accepts data without limit fails the test instead of
        // filling memory for ever.
        ASSERT_LT(sent, (size_t)1 << 30) << "the tunnel never pushed back";
    }
    ASSERT_EQ(svc.accepted.load(), 1);
    switch (GetParam()) {
    case Ending::Stop:
        tunlink_client_stop(a.ctx, "bob");
        break;
    case Ending::Logout:
        tunlink_client_logout(a.ctx);
        break;
    case Ending::PeerOffline:
        on_peeroffline(a.ctx, "bob");
        break;
    case Ending::PeerLogout:
        tunlink_client_logout(b.ctx);
        break;
    }
    /* The local client reads what is owed to it; the far side then has to
     * get rid of the service that is still trying to write to it. */
    EXPECT_TRUE(tcp_util::wait_eof(fd, 15000)) << "local client not closed";
    close(fd);
    EXPECT_TRUE(wait_until([&] { return svc.closed == 1; }, 15))
        << "the far side still holds the service";
}

// Both tests of this fixture run once for each of the four endings, eight runs in all.
INSTANTIATE_TEST_SUITE_P(Tunnel, Endings,
                         ::testing::Values(Ending::Stop, Ending::Logout, Ending::PeerOffline,
                                           Ending::PeerLogout));

// Walks through the results of tunlink_client_start: -100 without a release callback, -1 for an
// unknown peer or a mapping already running, and 0 when it starts.
TEST_F(Pair, StartArguments)
{
    tunlink_port_map pm {svc.port, tcp_util::free_port()};
    EXPECT_EQ(tunlink_client_start(a.ctx, "bob", &pm, 1, nullptr, nullptr), -100);
    EXPECT_EQ(tunlink_client_start(a.ctx, "nobody", &pm, 1, HostEvents::on_release, &ha), -1);

    /* A busy first port fails alone; the second one is served. */
    uint16_t busy = 0;
    // Keeps the port occupied with a listener of the test's own, so the first of the two mappings
    // cannot open it.
    int bfd = tcp_util::listen_any(&busy);
    uint16_t good = tcp_util::free_port();
    tunlink_port_map two[2] = {{svc.port, busy}, {svc.port, good}};
    EXPECT_EQ(tunlink_client_start(a.ctx, "bob", two, 2, HostEvents::on_release, &ha), 0);
    EXPECT_EQ(tcp_util::echo_roundtrip(good, 1000, 9), "");
    close(bfd);

    EXPECT_EQ(tunlink_client_start(a.ctx, "bob", &pm, 1, HostEvents::on_release, &ha), -1)
        << "a running mapping must be stopped first";
    tunlink_client_stop(a.ctx, "bob");
    // The mapping has to be released before the next start, or that one would be refused like the
    // call above.
    EXPECT_TRUE(wait_until([&] { return ha.released == 1; }, 10));
    // A peer can be started with no ports at all.
    EXPECT_EQ(tunlink_client_start(a.ctx, "bob", nullptr, 0, HostEvents::on_release, &ha), 0);
    // Worked out: 0x1111 ^ 0x2222 is 0x3333 and 0x1111 & 0x2222 is 0, so the result is 0x3333
    // shifted up by 32 bits. Both operations ignore the order of their operands, so either end
    // gets the same value.
    EXPECT_EQ(tunlink_get_p2psession(a.ctx, "bob"),
              ((uint64_t)(0x1111 ^ 0x2222) << 32) | (0x1111 & 0x2222));
    EXPECT_EQ(tunlink_get_p2psession(a.ctx, "nobody"), 0u);
}

// The stop is called at the serving end. It ends mappings that this end started, and bob has none,
// so alice's mapping must go on working.
TEST_F(Pair, StopLeavesPeersThatOnlyConnectedToUs)
{
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return svc.accepted == 1; }, 10));
    tunlink_client_stop(b.ctx, "alice"); /* bob never mapped alice */
    // Opens a new connection through alice's mapping after bob's stop, so new sessions are proved
    // to work as well.
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 5000, 4), "");
    close(fd);
}

// Passes a handle to the calls after its context has exited. Each has to notice that the handle is
// no longer valid and return its failure or neutral value, without reaching the service.
TEST_F(Pair, LoggedOutHandleIsIgnored)
{
    tunlink_context_t* dead = a.ctx;
    tunlink_client_logout(dead);
    ASSERT_TRUE(wait_until([&] { return ha.exited == 1; }, 10));
    tunlink_port_map pm {svc.port, tcp_util::free_port()};
    EXPECT_EQ(tunlink_client_start(dead, "bob", &pm, 1, HostEvents::on_release, &ha), -1);
    EXPECT_EQ(tunlink_get_p2psession(dead, "bob"), 0u);
    tunlink_client_stop(dead, "bob");
    size_t len = 0;
    uint8_t* m = connectmsg_create(&len, 5, 6, svc.port);
    // The message asks for a connection that a live context could open; here it is dropped with 0
    // and the service counts nothing.
    EXPECT_EQ(on_reliablemsg(dead, "bob", m, (uint16_t)len), 0);
    free(m);
    EXPECT_EQ(svc.accepted.load(), 0);
    tunlink_client_logout(dead); /* twice is harmless */
}

/* Whatever a remote end sends, a live connection goes on intact. */
TEST_F(Pair, HostileMessagesAreDropped)
{
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return svc.accepted == 1; }, 10));
    /* alice keys the session by the socket she accepted. */
    tunlink_peer_t* peer = context_retain_peer(a.ctx, "bob");
    ASSERT_NE(peer, nullptr);
    // The first entry comes from the map without a reference of its own, so the session is looked
    // up again by its key to get one that is retained.
    tunlink_session_t* first = (tunlink_session_t*)u32map_getfirst(peer->sessions[SS_TYPE_LOCAL]);
    ASSERT_NE(first, nullptr);
    tunlink_session_t* ss = peer_retain_session(peer, (uint32_t)first->fd, SS_TYPE_LOCAL);
    peer_release(peer);
    ASSERT_NE(ss, nullptr);
    const uint32_t wfd = (uint32_t)ss->fd | 0x80000000u; /* as bob's session sends */
    const uint32_t sn = ss->session;
    // Only the two numbers are needed from here on, so the reference is not kept during the
    // injections.
    session_release(ss);

    std::vector<std::vector<uint8_t>> msgs;
    /* The length is known only after the builder ran. */
    auto add = [&](auto build) {
        size_t len = 0;
        uint8_t* m = build(&len);
        // Copies the message, so the builder's buffer can be freed at once and the whole set
        // injected later.
        msgs.emplace_back(m, m + len);
        free(m);
    };
    msgs.push_back({0xFF, 0xFF, 0xFF});                                   /* garbage */
    add([&](size_t* l) { return disconnectmsg_create(l, wfd, 0); });      /* session 0 */
    add([&](size_t* l) { return disconnectmsg_create(l, wfd, sn + 1); }); /* wrong session */
    add([&](size_t* l) { return connectmsg_create(l, wfd, sn, 1); });     /* CONNECT with bit 31 */
    add([&](size_t* l) {
        uint8_t* m = disconnectmsg_create(l, wfd, sn);
        m[1] = 99; /* a type no one defined */
        return m;
    });
    Tunlink__Data d = TUNLINK__DATA__INIT;
    uint8_t junk[1000];
    // A recognisable filler: were it accepted as data, it would show up in the echo checks at the
    // end.
    memset(junk, 0xEE, sizeof(junk));
    d.data.data = junk;
    d.data.len = sizeof(junk);
    d.seq = 0x7FFF0000u; /* far outside the window */
    add([&](size_t* l) { return datamsg_create(l, wfd, sn, &d); });
    // 1000 bytes from 1048566 would end at 1049566, past the mark of 1048576, so the range starts
    // inside and ends outside.
    d.seq = 1048576 - 10; /* within reach of the window's far end */
    add([&](size_t* l) { return datamsg_create(l, wfd, sn, &d); });
    d.seq = 0;
    d.data.len = 0; /* empty payload */
    add([&](size_t* l) { return datamsg_create(l, wfd, sn, &d); });
    // All the positions acknowledged here lie far beyond anything the session has sent.
    add([&](size_t* l) {
        return ackmsg_create(l, wfd, sn, 0x40000000u, 0x40000000u, 0x40000000u, 0x40000010u);
    });
    add([&](size_t* l) {
        return ackmsg_create(l, wfd, sn, 500000, 0, 0, 0);
    }); /* flow release beyond sent */
    add([&](size_t* l) { return ackmsg_create(l, wfd, sn, 0, 0, 900, 100); }); /* inverted range */
    // Each message goes in twice, once for each value of the last argument of inject.
    for (const auto& m : msgs) {
        a.inject("bob", m.data(), m.size(), true);
        a.inject("bob", m.data(), m.size(), false);
    }
    EXPECT_EQ(tcp_util::echo_roundtrip(local_port, 2u << 20, 5), "");
    /* The connection we opened first is still served. */
    std::vector<uint8_t> ping(10, 1), pong(10);
    // Ten bytes on the very session the messages were aimed at; if one of them had moved its
    // sequence numbers or closed it, the echo would fail.
    ASSERT_EQ(send(fd, ping.data(), ping.size(), 0), 10);
    size_t got = 0;
    while (got < pong.size()) {
        ssize_t r = recv(fd, pong.data() + got, pong.size() - got, 0);
        ASSERT_GT(r, 0);
        got += (size_t)r;
    }
    EXPECT_EQ(ping, pong);
    close(fd);
}

/* A handler that drops the last reference of its context must not free it in place. */
TEST_F(Pair, FinalReleaseLeavesTheClientThread)
{
    // The counter is not tied to one context, so only its growth during this test is compared.
    uint32_t before = context_deferred_releases();
    std::thread::id handler_thread;
    std::thread t([&] {
        handler_thread = std::this_thread::get_id();
        // Runs the exit handler on this thread, which then must not be the one that the exit
        // callback is called on.
        on_client_exit(a.ctx);
    });
    t.join();
    ASSERT_TRUE(wait_until([&] { return ha.exited == 1; }, 10));
    EXPECT_EQ(context_deferred_releases(), before + 1);
    // exit_thread is written under the same lock by on_exit.
    std::lock_guard<std::mutex> lk(ha.mu);
    EXPECT_NE(ha.exit_thread, handler_thread);
}

/* ---- serving is the host's choice ---- */

TEST_F(Pair, ServingIsOptIn)
{
    struct Case {
        const char* what;
        // `install` decides whether bob has an accept callback at all, and `allow` is the answer
        // it gives.
        bool install;
        bool allow;
    } cases[] = {
        {"no accept callback", false, false},
        {"the host refuses", true, false},
        {"the host allows", true, true},
    };
    uint32_t fd = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own key, from 301 to 303, which also serves as the session number, so
        // an answer to one case cannot pass for another's.
        fd++;
        hb.serve = c.allow;
        tunlink_client_set_accept_cb(b.ctx, c.install ? HostEvents::on_accept : nullptr);
        // The service counts over all the cases, so the check is relative to the count before this
        // one.
        const int before = svc.accepted;
        size_t len = 0;
        uint8_t* m = connectmsg_create(&len, fd, fd, svc.port);
        b.inject("alice", m, len);
        free(m);
        if (c.allow) {
            EXPECT_TRUE(wait_until([&] { return svc.accepted == before + 1; }, 20));
            std::lock_guard<std::mutex> lk(hb.mu);
            ASSERT_FALSE(hb.asked.empty());
            // The host is asked with the name of the requesting peer and the port it wants, which
            // is all it has to decide on.
            EXPECT_EQ(hb.asked.back(), std::make_pair(std::string("alice"), (uint32_t)svc.port));
        } else {
            /* The refusal goes out before the handler returns: no connect can follow. */
            EXPECT_TRUE(wait_until(
                [&] { return b.sent_has(TUNLINK__MSG__TYPE_E__DISCONNECT, fd | 0x80000000u, fd); },
                20));
            EXPECT_EQ(svc.accepted.load(), before) << "the service was reached";
        }
    }
}

// With a limit of 4, the first four of twenty requests are served and the other sixteen each get a
// DISCONNECT. Ending one session must make room for exactly one more.
TEST_F(Pair, SessionsPerPeerAreBounded)
{
    const uint32_t max = 4, n = 20;
    tunlink_client_set_max_sessions(b.ctx, max);
    for (uint32_t i = 1; i <= n; i++) {
        size_t len = 0;
        uint8_t* m = connectmsg_create(&len, i, 1000 + i, svc.port);
        b.inject("alice", m, len);
        free(m);
    }
    EXPECT_TRUE(
        wait_until([&] { return b.sent_count(TUNLINK__MSG__TYPE_E__DISCONNECT) == n - max; }, 20));
    EXPECT_TRUE(wait_until([&] { return svc.accepted == (int)max; }, 20));
    // The requests are taken in order, so 5 to 20 are the ones refused, each with its own session
    // number: request 5 is answered with 1005.
    for (uint32_t i = max + 1; i <= n; i++)
        EXPECT_TRUE(b.sent_has(TUNLINK__MSG__TYPE_E__DISCONNECT, i | 0x80000000u, 1000 + i)) << i;

    /* One ends: its slot comes back once the session is gone. */
    size_t len = 0;
    uint8_t* m = disconnectmsg_create(&len, 1, 1001);
    b.inject("alice", m, len);
    free(m);
    // Reads the peer's count of served sessions with an atomic load, as other threads change it. A
    // missing peer gives 0.
    auto served = [&]() -> uint32_t {
        tunlink_peer_t* peer = context_retain_peer(b.ctx, "alice");
        uint32_t v = peer != nullptr ? __atomic_load_n(&peer->served, __ATOMIC_ACQUIRE) : 0;
        if (peer != nullptr)
            peer_release(peer);
        return v;
    };
    // The slot is free only when the count has dropped to 3; a request sent before that could
    // still be refused.
    ASSERT_TRUE(wait_until([&] { return served() == max - 1; }, 20));
    m = connectmsg_create(&len, 99, 2099, svc.port);
    b.inject("alice", m, len);
    free(m);
    EXPECT_TRUE(wait_until([&] { return svc.accepted == (int)max + 1; }, 20));
    // 17 in all: sixteen refusals and one for the session that ended. An eighteenth would mean
    // that the new request was refused too.
    EXPECT_EQ(b.sent_count(TUNLINK__MSG__TYPE_E__DISCONNECT), (size_t)(n - max + 1));
}

/* A listener whose accept queue is full: a connect to it hangs until given up. */
int stuck_listener(uint16_t* port, std::vector<int>* fillers)
{
    // Returns the listening socket, or -1 on failure. The sockets put into `fillers` have to stay
    // open as long as the queue is to stay full, and the caller closes them and the listener.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    if (bind(lfd, (sockaddr*)&sa, sl) != 0 || listen(lfd, 0) != 0 ||
        getsockname(lfd, (sockaddr*)&sa, &sl) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The result is ignored: a non-blocking connect normally reports that it is still in
        // progress.
        connect(fd, (sockaddr*)&sa, sizeof(sa));
        fillers->push_back(fd);
    }
    return lfd;
}

// Two requests come in a row, the first for a port where the connect hangs. The second must be
// served while the first is still waiting, so connects may not run one after the other.
TEST_F(Pair, SlowServiceDoesNotHoldUpOtherRequests)
{
    uint16_t stuck = 0;
    std::vector<int> fillers;
    int lfd = stuck_listener(&stuck, &fillers);
    ASSERT_GE(lfd, 0);
    size_t len = 0;
    uint8_t* m = connectmsg_create(&len, 51, 51, stuck);
    b.inject("alice", m, len);
    free(m);
    m = connectmsg_create(&len, 52, 52, svc.port);
    b.inject("alice", m, len);
    free(m);
    EXPECT_TRUE(wait_until([&] { return svc.accepted == 1; }, 20));
    // No refusal for 51 so far shows that its connect was still hanging when 52 reached the
    // service.
    EXPECT_FALSE(b.sent_has(TUNLINK__MSG__TYPE_E__DISCONNECT, 51u | 0x80000000u, 51))
        << "the second request waited for the first one's connect";
    /* The hanging connect is given up and the requester told. */
    EXPECT_TRUE(wait_until(
        [&] { return b.sent_has(TUNLINK__MSG__TYPE_E__DISCONNECT, 51u | 0x80000000u, 51); }, 30));
    EXPECT_EQ(hb.closed_count(), 0u) << "a connection that never was is not reported";
    // Closed only now, since the queue had to stay full until the connect was given up.
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

/* ---- the end of a connection: nothing written is lost ---- */

struct WriteAndClose : Pair, ::testing::WithParamInterface<std::tuple<bool, int>> { };

/* The local client writes and closes at once, without reading anything. */
TEST_P(WriteAndClose, FarSideReadsEveryByteToTheEnd)
{
    const bool direct = std::get<0>(GetParam());
    const int loss = std::get<1>(GetParam());
    net.p2p_ok = direct;
    tcp_util::SinkServer sink;
    ASSERT_TRUE(sink.start());
    map_port(sink.port);
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return ha.p2p().size() == 1; }, 20));
    // Makes sure the run uses the path its parameter names before the loss is turned on.
    ASSERT_EQ(ha.p2p()[0], direct ? 0 : -1);
    net.p2p_loss_pct = loss;

    const size_t size = 4u << 20;
    Sha256 sent;
    tcp_util::Stream st(41);
    std::vector<uint8_t> buf(65536);
    for (size_t off = 0; off < size; off += buf.size()) {
        st.fill(buf.data(), buf.size());
        sent.update(buf.data(), buf.size());
        // send may take only part of a block, and the hash already covers all of it, so the rest
        // has to follow.
        for (size_t done = 0; done < buf.size();) {
            ssize_t r = send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(r, 0);
            done += (size_t)r;
        }
    }
    // Closes while data may still be on its way through the tunnel. The sink sends nothing, so no
    // unread input turns this close into a reset.
    close(fd);
    // `ended` counts an orderly end only, so a service connection that is reset times out here
    // even if its bytes had arrived.
    ASSERT_TRUE(wait_until([&] { return sink.ended == 1; }, 60))
        << "got " << sink.bytes << " of " << size;
    EXPECT_EQ(sink.bytes.load(), size);
    EXPECT_EQ(sink.digest(), sent.hex());
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteAndClose,
                         ::testing::Values(std::make_tuple(false, 0), std::make_tuple(true, 0),
                                           std::make_tuple(true, 10)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& i) {
                             // Builds readable test names: (true, 10) becomes DirectLoss10 and
                             // (false, 0) becomes RelayLoss0.
                             return std::string(std::get<0>(i.param) ? "Direct" : "Relay") +
                                    "Loss" + std::to_string(std::get<1>(i.param));
                         });

struct Rings : Pair, ::testing::WithParamInterface<bool> {
    /* The only session of a kind at one end, retained. */
    static tunlink_session_t* only_session(tunlink_context_t* ctx, const char* peer_name,
                                           uint8_t type)
    {
        tunlink_peer_t* peer = context_retain_peer(ctx, peer_name);
        if (peer == nullptr)
            return nullptr;
        // The map's entry is not retained, so its key is used to look the session up again with a
        // reference. The caller has to release the result, which is null if there is no session.
        tunlink_session_t* first = (tunlink_session_t*)u32map_getfirst(peer->sessions[type]);
        tunlink_session_t* ss = first != nullptr
                                    ? peer_retain_session(peer, session_key(first), type)
                                    : nullptr;
        peer_release(peer);
        return ss;
    }
    static bool mapped(tunlink_session_t* ss)
    {
        // The two rings are guarded differently: the send ring's pointer by its lock, the receive
        // ring's by atomic access.
        pthread_mutex_lock(&ss->tx_ring_lock);
        bool tx = ss->txbuf != nullptr;
        pthread_mutex_unlock(&ss->tx_ring_lock);
        return tx || __atomic_load_n(&ss->rxbuf, __ATOMIC_SEQ_CST) != nullptr;
    }
};

/* An idle connection holds no ring; one that carried data gives its rings
 * back once idle, and maps them again for more. */
TEST_P(Rings, MappedForDataAndGivenBackWhenIdle)
{
    net.p2p_ok = GetParam();
    map_echo();
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return svc.accepted == 1; }, 10));
    // One connection has a session at each end: of the local kind at alice, who accepted the
    // client, and of the peer kind at bob, who serves it.
    tunlink_session_t* ends[2] = {only_session(a.ctx, "bob", SS_TYPE_LOCAL),
                                  only_session(b.ctx, "alice", SS_TYPE_PEER)};
    ASSERT_NE(ends[0], nullptr);
    ASSERT_NE(ends[1], nullptr);
    for (tunlink_session_t* ss : ends)
        EXPECT_FALSE(mapped(ss)) << "before any data";
    // The second round shows that rings given back after the first are mapped again and carry data
    // intact.
    for (uint64_t round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(tcp_util::echo_on_fd(fd, 3u << 20, round), "");
        for (tunlink_session_t* ss : ends)
            EXPECT_TRUE(wait_until([&] { return !mapped(ss); }, 10)) << "still mapped when idle";
    }
    close(fd);
    // The references were held until now so that reading the ring pointers stayed valid, even
    // after the close.
    for (tunlink_session_t* ss : ends)
        session_release(ss);
}

INSTANTIATE_TEST_SUITE_P(Paths, Rings, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Direct" : "Relay");
                         });

/*
 * A peer's DATA that lies past the in-order point, on bytes already
 * received, or a ring's length ahead onto them, must not replace them.
 */
TEST_F(Pair, InjectedDataChangesNoDeliveredByte)
{
    tcp_util::SinkServer sink;
    ASSERT_TRUE(sink.start());
    struct Case {
        const char* what;
        // Sequence 2000 plus SESSION_RING_SIZE falls on the same place in the ring as 2000, so a
        // wrongly accepted payload would overwrite bytes that still wait there.
        uint32_t seq;
        uint32_t len;
    } cases[] = {
        {"received bytes past the in-order point", 2000, 1000},
        {"inside received bytes", 2200, 400},
        {"a ring ahead, onto received bytes", 2000 + SESSION_RING_SIZE, 1000},
        {"far ahead, onto received bytes", 0x40000000u + 2000, 1000},
        {"before the in-order point", 0, 1000},
    };
    std::vector<uint8_t> real(3000), junk(1000, 0xEE);
    tcp_util::Stream(57).fill(real.data(), real.size());
    Sha256 want;
    // Builds a DATA message for the given session and hands it to bob as if alice had sent it.
    auto data = [&](uint32_t fd, uint32_t sn, uint32_t seq, const uint8_t* p, uint32_t len) {
        Tunlink__Data d = TUNLINK__DATA__INIT;
        d.seq = seq;
        d.data.data = (uint8_t*)p;
        d.data.len = len;
        size_t n = 0;
        uint8_t* m = datamsg_create(&n, fd, sn, &d);
        b.inject("alice", m, n);
        free(m);
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t fd = 600 + i, sn = 0x6000 + i;
        size_t n = 0;
        uint8_t* m = connectmsg_create(&n, fd, sn, sink.port);
        b.inject("alice", m, n);
        free(m);
        data(fd, sn, 0, real.data(), 1000);
        data(fd, sn, 2000, real.data() + 2000, 1000); /* leaves a hole at 1000 */
        // Sent while the hole is open: bytes 0 to 999 and 2000 to 2999 are in, but the latter
        // cannot be passed on yet, so a change to them would reach the service.
        data(fd, sn, c.seq, junk.data(), c.len);
        // Fills the hole with bytes 1000 to 1999, after which all 3000 can go to the service in
        // order.
        data(fd, sn, 1000, real.data() + 1000, 1000);
        m = disconnectmsg_create(&n, fd, sn);
        b.inject("alice", m, n);
        free(m);
        // The sink hashes all its connections as one stream, so the expected hash grows by the
        // same 3000 bytes per case.
        want.update(real.data(), real.size());
        i++;
        ASSERT_TRUE(wait_until([&] { return sink.ended == i; }, 20));
        ASSERT_TRUE(wait_until([&] { return hb.closed_count() == (size_t)i; }, 20));
        EXPECT_EQ(sink.bytes.load(), (uint64_t)real.size() * i);
        // Taken only after the wait above, because closed_count() locks the same mutex.
        std::lock_guard<std::mutex> lk(hb.mu);
        // Only the junk message may be counted as useless; the three real ones were all needed.
        EXPECT_EQ(hb.closed.back().rx_useless_msgs, 1u);
    }
    EXPECT_EQ(sink.digest(), want.hex());
}

/* ---- the objects without threads ---- */

struct Objects : Pair {
    // Alice's entry for bob, held by the fixture so that tests can create sessions on it directly,
    // with -1 for the socket.
    tunlink_peer_t* peer = nullptr;
    void SetUp() override
    {
        Pair::SetUp();
        peer = context_retain_f_peer(a.ctx, "bob", b.session, nullptr, nullptr);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override
    {
        // The fixture's reference goes back before Pair::TearDown logs out and waits for both
        // contexts to exit.
        peer_release(peer);
        Pair::TearDown();
    }
};

TEST_F(Objects, DetachTwiceAndNewerSessionStays)
{
    tunlink_session_t* s1 = session_create(peer, 42, -1, 7, SS_TYPE_PEER);
    ASSERT_EQ(session_attach(s1), 0);
    // One reference belongs to the creator and one to the registry.
    EXPECT_EQ(s1->refcnt, 2u);
    session_detach(s1);
    // Detaching again must not give back a second reference, as the one left is the creator's.
    session_detach(s1);
    EXPECT_EQ(s1->refcnt, 1u);

    tunlink_session_t* s2 = session_create(peer, 42, -1, 8, SS_TYPE_PEER);
    ASSERT_EQ(session_attach(s2), 0);
    // The registry has to compare the session itself and not just key 42, or this call would
    // remove s2.
    session_detach(s1); /* the key now belongs to s2 */
    tunlink_session_t* found = peer_retain_session(peer, 42, SS_TYPE_PEER);
    EXPECT_EQ(found, s2);
    session_release(found);
    session_detach(s2);
    session_release(s2);
    session_release(s1);
    /* Numbered sessions report their end and tell the peer. */
    EXPECT_TRUE(wait_until([&] { return ha.closed_count() == 2; }, 10));
}

// A listening session has number 0 and no counterpart at the far end, so its release calls no
// close callback and sends no message.
TEST_F(Objects, ListeningSessionEndsSilently)
{
    tunlink_session_t* l = session_create(peer, 80, -1, 0, SS_TYPE_LISTEN);
    size_t before;
    {
        // The lock is dropped before the release, since sending a message would need it.
        std::lock_guard<std::mutex> lk(a.sent_mu);
        before = a.sent.size();
    }
    session_release(l);
    EXPECT_EQ(ha.closed_count(), 0u);
    std::lock_guard<std::mutex> lk(a.sent_mu);
    EXPECT_EQ(a.sent.size(), before);
}

// Numbers still to be handed out. It is global because scripted_number takes no argument through
// which it could reach them.
std::vector<uint32_t> g_script;

uint32_t scripted_number()
{
    // The script must not be empty here, so it has to hold a number for each draw, including those
    // that are rejected.
    uint32_t v = g_script.front();
    g_script.erase(g_script.begin());
    return v;
}

TEST_F(Objects, SessionNumbersAreRandomAndNeverTwiceWhileLive)
{
    const int n = 2000;
    std::set<uint32_t> seen;
    int consecutive = 0;
    uint32_t prev = 0;
    for (int i = 0; i < n; i++) {
        uint32_t s = session_productor();
        EXPECT_NE(s, 0u);
        // Adds 1 when a number directly follows the one before. With random 32-bit numbers the
        // chance of even one such pair in 2000 draws is below one in a million.
        consecutive += s == prev + 1;
        prev = s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), (size_t)n);
    EXPECT_EQ(consecutive, 0) << "numbers follow each other";
    // The numbers count as taken until they are freed, and no session was created that would do
    // it.
    for (uint32_t s : seen)
        session_number_free(s);

    /* 0 is never given; a number is skipped while a session holds it. */
    g_script = {0, 7, 7, 0, 9};
    session_productor_set_source(scripted_number);
    uint32_t s7 = session_productor();
    EXPECT_EQ(s7, 7u);
    // The session takes over number 7, so its release frees it; 9 never had a session and is freed
    // by hand.
    tunlink_session_t* ss = session_create(peer, 80, -1, s7, SS_TYPE_LOCAL);
    EXPECT_EQ(session_productor(), 9u);
    session_release(ss); /* gives 7 back */
    session_number_free(9);
    g_script = {7};
    EXPECT_EQ(session_productor(), 7u);
    session_number_free(7);
    // Goes back to the default source, so later tests do not draw from an empty script.
    session_productor_set_source(nullptr);
}

TEST_F(Objects, ReceivePathGuardsTheRing)
{
    // Without a socket or attached threads, nothing takes bytes out of the ring, so each step can
    // be checked on its own.
    tunlink_session_t* ss = session_create(peer, 42, -1, 7, SS_TYPE_PEER);
    std::vector<uint8_t> bytes(3000, 0xAB);
    /* In order: accepted and ready for the writer. */
    EXPECT_EQ(do_p2ss(ss, bytes.data(), 0, 1000, 1), 1000);
    EXPECT_EQ(lbt_seq_start(ss->eng.rx), 1000u);
    /* A later range opens a hole; the missing one fills it. */
    EXPECT_EQ(do_p2ss(ss, bytes.data(), 2000, 500, 0), 500);
    // Still 1000: the range from 2000 to 2499 is kept, but the in-order point may not jump over
    // the hole.
    EXPECT_EQ(lbt_seq_start(ss->eng.rx), 1000u);
    EXPECT_EQ(do_p2ss(ss, bytes.data(), 1000, 1000, 0), 1000);
    // Filling 1000 to 1999 joins up with the stored range, so the point moves to 2500 in one step.
    EXPECT_EQ(lbt_seq_start(ss->eng.rx), 2500u);
    /* Old bytes are expired; beyond the window is refused. */
    EXPECT_EQ(do_p2ss(ss, bytes.data(), 0, 1000, 1), 0);
    EXPECT_EQ(do_p2ss(ss, bytes.data(), SESSION_BUF_MAX, 10, 1), -1);
    // Both the expired message and the refused one are counted.
    EXPECT_EQ(ss->stats.rx_useless_msgs, 2u);

    /* Near the ring's end a payload that would wrap is refused, not copied. */
    const uint32_t near_end = SESSION_RING_SIZE - 100;
    // Moves all positions by hand to 100 bytes before the ring's end, which spares the test from
    // filling the ring. They have to move together to keep the state consistent.
    ss->rx_sent = near_end;
    ss->eng.rx->lseq_start = ss->eng.rx->lseq_end = near_end;
    ss->eng.rx->cseq_start = ss->eng.rx->cseq_end = near_end;
    // 200 bytes from here would run 100 past the end and are refused whole; the 100 sent next fit
    // exactly.
    EXPECT_EQ(do_p2ss(ss, bytes.data(), near_end, 200, 1), -1);
    EXPECT_EQ(lbt_seq_start(ss->eng.rx), near_end);
    EXPECT_EQ(do_p2ss(ss, bytes.data(), near_end, 100, 1), 100);

    /* Acknowledgements of what was never sent move nothing. */
    lbt_txbuf_putblk(ss->eng.tx, 5000);
    // Only 5000 bytes have been put into the send side, so a flow release up to 9000 is ignored.
    // The next call tries the same with the in-order acknowledgement.
    session_deal_ack(ss, 9000, 0, 0, 0);
    EXPECT_EQ(ss->tx_acked, 0u);
    session_deal_ack(ss, 0, 9000, 0, 0);
    EXPECT_EQ(lbt_seq_start(ss->eng.tx), 0u);
    // Both positions lie within the 5000 bytes: the first argument moves tx_acked and the second
    // the start of the send window.
    session_deal_ack(ss, 3000, 3000, 0, 0);
    EXPECT_EQ(ss->tx_acked, 3000u);
    EXPECT_EQ(lbt_seq_start(ss->eng.tx), 3000u);
    session_release(ss);
}

}  // namespace
