/*
 * Keyed hosts end to end: ravuz-server on loopback, two keyed logins in
 * this process (alice maps bob's echo service). A stranger's socket forges
 * direct-path probes and data; tcpdump on lo watches what crosses.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sodium.h>

#include "ravuz/client.h"
#include "ravuz/client_node.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/protomsg.h"
#include "tcp_util.h"
#include "test_support.h"
#include "tunlink.h"
#include "tunlink/protomsg.h"
#include "tunlink/tunlink_client.h"
#include "tunlink/tunlink_peer.h"
#include "tunlink/tunlink_secure.h"
#include "tunlink/tunlink_session.h"

using tcp_util::wait_until;

namespace {

using test_support::Proc;
using test_support::start_server;

// One login in this process: its context, key pair and what the library's callbacks reported. The
// callbacks append to the vectors under mu; the counters are atomic, so waiting code can read them
// without the lock.
struct Host {
    tunlink_context_t* ctx = nullptr;
    uint8_t sk[32], pk[32];
    std::mutex mu;
    // p2p and fds grow together under one lock, so equal indexes describe the same connection.
    std::vector<int> p2p;
    std::vector<int> fds;
    std::vector<tunlink_session_stats> closed;
    std::vector<std::string> auth;
    std::atomic<int> exited {0};
    std::atomic<int> released {0};

    Host()
    {
        randombytes_buf(sk, sizeof(sk));
        crypto_scalarmult_base(pk, sk);
    }
    static void on_exit(void* u) { ((Host*)u)->exited++; }
    static void on_release(void* u) { ((Host*)u)->released++; }
    static void on_p2p(void* u, const char*, int fd, int r)
    {
        // login() passes the Host as usrdata, which is how these static callbacks find their
        // object.
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        h->p2p.push_back(r);
        h->fds.push_back(fd);
    }
    static void on_close(void* u, const char*, int, const tunlink_session_stats* st)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        // Copies the stats, so that tests need not rely on the pointer after the callback has
        // returned.
        h->closed.push_back(*st);
    }
    static void on_auth(void* u, const char* peer, int ev, const char* detail)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        // Flattened to "peer event detail", for example "bob 0 <key text>", so that a test
        // compares one string.
        h->auth.push_back(std::string(peer) + " " + std::to_string(ev) + " " + detail);
    }
    size_t p2p_count()
    {
        // Takes mu itself: calling this with mu already held would deadlock.
        std::lock_guard<std::mutex> lk(mu);
        return p2p.size();
    }
    ravuz_client_t* cli() const { return (ravuz_client_t*)ctx->cli; }
};

// Starts no direct-path test. With this in the transport, connections stay on the relay and on_p2p
// is expected to report -1.
void* no_p2p_test(void*, const char*, int)
{
    return nullptr;
}

const tunlink_transport_t& relay_only_transport()
{
    // Static, because login() hands out its address and the object must outlive the contexts. It
    // is a copy, so tunlink_ravuz_transport stays intact for the Direct runs in the same process.
    static tunlink_transport_t tp = [] {
        tunlink_transport_t t = tunlink_ravuz_transport;
        t.p2p_test_start = no_p2p_test;
        return t;
    }();
    return tp;
}

enum class Path { Relay, Direct };

// Each test runs once per Path against its own server, echo service and pair of logins. SetUp
// leaves the mapping started; tests then open connections through it with open_connection().
class Keyed : public ::testing::TestWithParam<Path> {
protected:
    Proc srv;
    int tcp = 0, u0 = 0, u1 = 0;
    Host alice, bob;
    tcp_util::EchoServer svc;
    uint16_t local_port = 0;

    void login(Host& h, const char* name, const Host& peer, const char* peer_name)
    {
        // p keeps pointers into these strings, so they have to live until the login call has
        // returned.
        std::string port = std::to_string(tcp), p0 = std::to_string(u0), p1 = std::to_string(u1);
        tunlink_login_param p {};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.name = name;
        p.psw = "secret";
        p.udp_host = "127.0.0.1";
        p.udp_port = p0.c_str();
        p.udp_port2 = p1.c_str();
        p.exit_cb = Host::on_exit;
        p.usrdata = &h;
        p.d2p_rn = 255;
        const tunlink_transport_t* tp = GetParam() == Path::Relay ? &relay_only_transport()
                                                                  : &tunlink_ravuz_transport;
        /* Keyed from the login on, as the host program does it. */
        h.ctx = tunlink_client_login_id(&p, tp, h.sk);
        ASSERT_NE(h.ctx, nullptr);
        EXPECT_EQ(tunlink_client_set_identity(h.ctx, h.sk), -1) << "set once only";
        // Each side pins the other's public key under its login name. This works before the peer
        // has logged in, because the Host constructor has already made both key pairs.
        ASSERT_EQ(tunlink_client_add_peer_key(h.ctx, peer_name, peer.pk), 0);
        tunlink_client_set_peer_auth_cb(h.ctx, Host::on_auth);
        tunlink_client_set_accept_cb(h.ctx, [](void*, const char*, uint32_t) { return 0; });
        tunlink_client_set_p2p_connect_cb(h.ctx, Host::on_p2p);
        tunlink_client_set_session_close_cb(h.ctx, Host::on_close);
    }

    void SetUp() override
    {
        ASSERT_EQ(sodium_init() >= 0, true);
        // The setting takes no client, so it covers both logins and outlasts this test; TearDown
        // resets it with NULL.
        ravuz_client_set_passwd_file("/nonexistent/keyed-e2e.passwd");
        // Fills in tcp, u0 and u1, which login() reads, so the server has to be up before either
        // login.
        ASSERT_TRUE(start_server(srv, "", &tcp, &u0, &u1, nullptr, {"--plaintext"}))
            << srv.output();
        ASSERT_TRUE(svc.start());
        login(alice, "alice", bob, "bob");
        login(bob, "bob", alice, "alice");
        local_port = tcp_util::free_port();
        // The service's port comes first, the local listening port second.
        tunlink_port_map pm {svc.port, local_port};
        ASSERT_EQ(tunlink_client_start(alice.ctx, "bob", &pm, 1, Host::on_release, &alice), 0);
    }

    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so either context may still be
        // null.
        if (alice.ctx != nullptr)
            tunlink_client_logout(alice.ctx);
        if (bob.ctx != nullptr)
            tunlink_client_logout(bob.ctx);
        // The callbacks write into alice and bob, which are destroyed with the fixture, so both
        // exits are awaited first. A host that never logged in counts as done. The server is
        // stopped afterwards, so that the logouts still have it to talk to.
        EXPECT_TRUE(wait_until(
            [&] {
                return (alice.ctx == nullptr || alice.exited == 1) &&
                       (bob.ctx == nullptr || bob.exited == 1);
            },
            30));
        srv.stop(SIGTERM, 10);
        ravuz_client_set_passwd_file(NULL);
    }

    /* A connection through the mapping, once its path is known; its fd at alice. */
    int open_connection(int* alice_fd)
    {
        // Counted before connecting: a callback that fired at once would otherwise already be in
        // the count, and the wait would run its full 30 seconds. For a second connection, before
        // is 1 and the wait ends at 2.
        size_t before = alice.p2p_count();
        int fd = tcp_util::connect_port(local_port);
        if (fd < 0 || !wait_until([&] { return alice.p2p_count() > before; }, 30))
            return -1;
        std::lock_guard<std::mutex> lk(alice.mu);
        // The last entry belongs to this connection only as long as tests open one at a time. 0
        // reports a direct path, -1 the relay.
        EXPECT_EQ(alice.p2p.back(), GetParam() == Path::Direct ? 0 : -1);
        *alice_fd = alice.fds.back();
        // This is the test's own end of the connection; *alice_fd is the descriptor alice's
        // library reported for it, by which its session can be looked up.
        return fd;
    }
};

TEST_P(Keyed, BothHostsAuthenticatedAndTheTransferIsIntact)
{
    // Room for 32 key bytes as padded base64: 11 groups of 4 characters and a terminator make 45.
    char akey[45], bkey[45];
    secure_key_text(akey, alice.pk);
    secure_key_text(bkey, bob.pk);
    {
        std::lock_guard<std::mutex> lk(alice.mu);
        // Checked without waiting: alice must have authenticated bob by the time
        // tunlink_client_start has returned in SetUp.
        ASSERT_EQ(alice.auth.size(), 1u);
        EXPECT_EQ(alice.auth[0], std::string("bob 0 ") + bkey);
    }
    int afd = -1;
    int fd = open_connection(&afd);
    ASSERT_GE(fd, 0);
    tcp_util::Digests d;
    // 8 MiB out and back; an empty string means no error.
    EXPECT_EQ(tcp_util::echo_on_fd(fd, 8u << 20, 21, 300000, &d), "");
    EXPECT_EQ(d.sent, d.received);
    /* The responder says so once the initiator has used the new keys. */
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lk(bob.mu);
            return bob.auth.size() == 1 && bob.auth[0] == std::string("alice 0 ") + akey;
        },
        10));
    // Closing the client's end is what ends the session, and the byte counts arrive with its close
    // callback.
    close(fd);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lk(alice.mu);
            return alice.closed.size() == 1;
        },
        20));
    const tunlink_session_stats st = alice.closed[0];
    // A direct run has to send some bytes over the direct path, not necessarily all; a relay run
    // must send none, which shows that the replaced transport took effect.
    if (GetParam() == Path::Direct)
        EXPECT_GT(st.p2p_tx_bytes, 0u);
    else
        EXPECT_EQ(st.p2p_tx_bytes, 0u);
    // An honest transfer must not lose a single message to the secure layer's checks.
    EXPECT_EQ(secure_dropped(alice.ctx), 0u);
    EXPECT_EQ(secure_dropped(bob.ctx), 0u);
}

/* The address alice holds for bob's direct path. */
std::string node_addr(ravuz_client_t* c, const char* peer)
{
    client_node_t* n = client_retain_node(c, peer);
    if (n == nullptr)
        return "";
    sockaddr_storage sa;
    socklen_t len = 0;
    std::string s;
    // Raw sockaddr bytes, good for comparing but not for printing. An empty result means no node
    // or no mapped address, so callers check for that first: two failures would compare equal.
    if (client_node_get_mappedaddr(n, &sa, &len) == 0)
        s.assign((const char*)&sa, len);
    client_node_release(n);
    return s;
}

// Asks the kernel for the port the client's UDP socket is bound to, and returns it in host byte
// order.
uint16_t udp_port_of(ravuz_client_t* c)
{
    sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(c->udp_fd, (sockaddr*)&sa, &len);
    return ntohs(sa.sin_port);
}

TEST_P(Keyed, ForgedProbeAndDataFromAnotherSocketDivertNothing)
{
    if (GetParam() == Path::Relay)
        GTEST_SKIP() << "the direct path is what is forged";
    int afd = -1;
    int fd = open_connection(&afd);
    ASSERT_GE(fd, 0);
    // Puts 256 KiB through the connection first, so the forgery below meets a stream already in
    // use.
    EXPECT_EQ(tcp_util::echo_on_fd(fd, 256u << 10, 31, 60000), "");
    const std::string bob_addr = node_addr(alice.cli(), "bob");
    const std::string alice_addr = node_addr(bob.cli(), "alice");
    ASSERT_FALSE(bob_addr.empty());
    ASSERT_FALSE(alice_addr.empty());

    /* What a stranger learns from the server: names, sessions, UDP ports. */
    ravuz_client_t* ac = alice.cli();
    ravuz_client_t* bc = bob.cli();
    tunlink_peer_t* peer = context_retain_peer(alice.ctx, "bob");
    ASSERT_NE(peer, nullptr);
    // Sessions are looked up by alice's descriptor, hence afd. Only the number is needed, so both
    // references are given back before anything is forged.
    tunlink_session_t* ss = peer_retain_session(peer, (uint32_t)afd, SS_TYPE_LOCAL);
    peer_release(peer);
    ASSERT_NE(ss, nullptr);
    const uint32_t mapping_session = ss->session;
    session_release(ss);

    int evil = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(evil, 0);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so the source address differs from both hosts'
    // sockets.
    ASSERT_EQ(bind(evil, (sockaddr*)&any, sizeof(any)), 0);
    auto send_to = [&](uint16_t port, const uint8_t* buf, size_t len) {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(evil, buf, len, 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)len;
    };

    /* A DATA for bob's connection to the service, as alice would send it in clear. */
    Tunlink__Data body = TUNLINK__DATA__INIT;
    const char forged[] = "FORGED-BYTES-FOR-THE-SERVICE";
    // 262144, the number of bytes the first echo already sent, so the forgery lines up with the
    // next byte of the stream and not with one already delivered.
    body.seq = 256u << 10;
    body.data.data = (uint8_t*)forged;
    body.data.len = sizeof(forged) - 1;
    size_t inner_len = 0;
    uint8_t* inner = datamsg_create(&inner_len, (uint32_t)afd, mapping_session, &body);
    ASSERT_NE(inner, nullptr);
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = RAVUZ__UDP__TYPE_E__DATA;
    Ravuz__Data data = RAVUZ__DATA__INIT;
    // Names and sessions are the real ones, so a drop cannot be put down to a wrong identity in
    // the message; what gives it away is where it comes from.
    data.session_src = ac->session;
    data.name_src = ac->name;
    data.session_dst = bc->session;
    data.name_dst = bc->name;
    data.data.data = inner;
    data.data.len = inner_len;
    size_t dlen = 0;
    uint8_t* dgram = protomsg_pack(&dlen, &head.base, &data.base);
    // Packing has already serialised inner into dgram. dgram and ping are freed only after the
    // loop, because the cases point into them.
    free(inner);
    size_t plen = 0;
    uint8_t* ping = p2p_pingmsg_create(&plen, bc->name, bc->session, ac->session, ac->name);

    struct Case {
        const char* what;
        const uint8_t* buf;
        size_t len;
        ravuz_client_t* victim;
        bool data; /* must not reach the mapping code at all */
    } cases[] = {
        {"ping claiming to be bob, to alice", ping, plen, ac, false},
        {"DATA claiming to be alice, to bob's service", dgram, dlen, bc, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both counters are read before sending: guard_drops has to rise, while the secure layer's
        // count must stay put for DATA.
        uint64_t before = c.victim->guard_drops;
        uint64_t sealed_drops = secure_dropped(c.victim == ac ? alice.ctx : bob.ctx);
        ASSERT_TRUE(send_to(udp_port_of(c.victim), c.buf, c.len));
        EXPECT_TRUE(wait_until([&] { return c.victim->guard_drops > before; }, 10));
        if (c.data) {
            // Meaningful only after the wait above, which shows that bob has handled the datagram.
            EXPECT_EQ(secure_dropped(bob.ctx), sealed_drops) << "it reached the mapping code";
        }
    }
    free(dgram);
    free(ping);
    EXPECT_EQ(node_addr(ac, "bob"), bob_addr) << "alice's direct path was diverted";
    EXPECT_EQ(node_addr(bc, "alice"), alice_addr);
    pollfd p {evil, POLLIN, 0};
    // poll returns 0 on timeout, so half a second of silence is the pass.
    EXPECT_EQ(poll(&p, 1, 500), 0) << "the stranger got an answer";
    close(evil);

    /* The service saw only the client's own bytes, and the path still works. */
    tcp_util::Digests d;
    // Same connection as before the forgery: injected or displaced bytes would show up as an error
    // or as differing digests.
    EXPECT_EQ(tcp_util::echo_on_fd(fd, 256u << 10, 32, 60000, &d), "");
    EXPECT_EQ(d.sent, d.received);
    close(fd);
}

/* ---- what crosses loopback, seen by tcpdump ---- */

bool have_tcpdump()
{
    return system("command -v tcpdump >/dev/null 2>&1") == 0;
}

// Ports are in host byte order, so they compare directly with local_port and svc.port.
struct Flow {
    uint16_t sport, dport;
    bool udp;
};

/* Payloads of the IPv4 TCP and UDP packets in a pcap file of lo. */
bool read_pcap(const std::string& path, std::vector<std::pair<Flow, std::string>>* out)
{
    std::ifstream f(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A pcap file opens with a 24-byte header; anything shorter holds no capture.
    if (all.size() < 24)
        return false;
    const uint8_t* b = (const uint8_t*)all.data();
    uint32_t magic;
    memcpy(&magic, b, 4);
    // The microsecond and nanosecond forms, read in this machine's byte order. A file of the other
    // order is refused, which is why the fields below need no swapping.
    if (magic != 0xa1b2c3d4u && magic != 0xa1b23c4du)
        return false;
    uint32_t link;
    memcpy(&link, b + 20, 4);
    size_t l2 = link == 1 ? 14 : link == 113 ? 16 : 0; /* Ethernet or cooked */
    size_t pos = 24;
    // Each record is a 16-byte header, with the captured length at offset 8, followed by the
    // packet. With a first record at 24 and a length of 100, the packet starts at 40 and the next
    // record at 140.
    while (pos + 16 <= all.size()) {
        uint32_t incl;
        memcpy(&incl, b + pos + 8, 4);
        pos += 16;
        // A last record cut short ends the loop; the packets before it are kept and the result is
        // still true.
        if (pos + incl > all.size())
            break;
        const uint8_t* pkt = b + pos;
        pos += incl;
        if (incl < l2 + 20 || (pkt[l2] >> 4) != 4)
            continue;
        const uint8_t* ip = pkt + l2;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        size_t ihl = (ip[0] & 15) * 4u;
        size_t total = (size_t)ip[2] << 8 | ip[3];
        // The IP length leaves out link-layer padding; it is capped at what was captured.
        if (total > incl - l2)
            total = incl - l2;
        const uint8_t* l4 = ip + ihl;
        Flow fl {(uint16_t)(l4[0] << 8 | l4[1]), (uint16_t)(l4[2] << 8 | l4[3]), ip[9] == 17};
        // TCP gives its header length in words in the high half of byte 12, so 0x80 means 32
        // bytes; UDP's is fixed at 8. Other protocols get 0 and are skipped. With total 100, ihl
        // 20 and hl 32, the payload is the last 48 bytes.
        size_t hl = ip[9] == 6 ? (l4[12] >> 4) * 4u : ip[9] == 17 ? 8 : 0;
        if (hl == 0 || ihl + hl > total)
            continue;
        out->emplace_back(fl, std::string((const char*)l4 + hl, total - ihl - hl));
    }
    return true;
}

TEST_P(Keyed, MarkerCrossesLoopbackOnlyOnTheServicesFlows)
{
    if (geteuid() != 0 || !have_tcpdump())
        GTEST_SKIP() << "needs root and tcpdump";
    char dir[] = "/tmp/keyed-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/lo.pcap";
    Proc dump;
    // -s 0 keeps whole packets, so no marker is cut off, and the "ip" filter matches read_pcap,
    // which handles IPv4 only. Traffic starts after "listening on" appears, or the first packets
    // could be missed.
    ASSERT_TRUE(dump.start({"tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-w", pcap, "ip"}));
    ASSERT_TRUE(dump.wait_for("listening on", 10)) << dump.output();

    unsigned char rnd[8];
    randombytes_buf(rnd, sizeof(rnd));
    char marker[40];
    // Random for each run, so other loopback traffic will not match by chance. 5 + 16 + 4 = 25
    // characters fit the buffer.
    snprintf(marker, sizeof(marker), "MARK-%02x%02x%02x%02x%02x%02x%02x%02x-END", rnd[0], rnd[1],
             rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    int afd = -1;
    int fd = open_connection(&afd);
    ASSERT_GE(fd, 0);
    std::string payload;
    // Repeated back to back, so any 49 consecutive bytes (25 + 24) contain a whole marker wherever
    // the stream is split into packets.
    while (payload.size() < (1u << 20))
        payload += marker;
    size_t off = 0;
    std::string back;
    std::vector<char> buf(65536);
    while (back.size() < payload.size()) {
        // Sending and receiving share one loop: writing everything first could fill the buffers in
        // both directions and stall. POLLOUT is dropped once all is sent, or poll would keep
        // returning at once.
        pollfd p {fd, (short)(POLLIN | (off < payload.size() ? POLLOUT : 0)), 0};
        ASSERT_GT(poll(&p, 1, 30000), 0) << "transfer stalled";
        if ((p.revents & POLLOUT) && off < payload.size()) {
            // POLLOUT promises some room, not room for the whole rest, so the send must not block.
            // A failed send leaves off alone and is tried again.
            ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_DONTWAIT);
            if (n > 0)
                off += (size_t)n;
        }
        if (p.revents & POLLIN) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0);
            back.append(buf.data(), (size_t)n);
        }
    }
    EXPECT_EQ(back, payload);
    close(fd);
    /* SIGINT, so that tcpdump finishes its file. */
    dump.stop(SIGINT, 10);

    std::vector<std::pair<Flow, std::string>> pkts;
    ASSERT_TRUE(read_pcap(pcap, &pkts));
    size_t on_service = 0, elsewhere = 0;
    for (const auto& pk : pkts) {
        if (pk.second.find(marker) == std::string::npos)
            continue;
        const Flow& f = pk.first;
        // The two clear legs, client to alice and bob to the service, are TCP with one of these
        // ports at either end. Relay and direct traffic between the hosts falls outside.
        bool service = !f.udp && (f.sport == local_port || f.dport == local_port ||
                                  f.sport == svc.port || f.dport == svc.port);
        if (service)
            on_service++;
        else
            elsewhere++;
        EXPECT_TRUE(service) << "marker on " << (f.udp ? "udp " : "tcp ") << f.sport << " -> "
                             << f.dport;
    }
    // Without this, a capture that missed everything would pass the check below.
    EXPECT_GT(on_service, 0u) << "the capture saw the local flows";
    EXPECT_EQ(elsewhere, 0u);
    // rmdir removes only an empty directory, so the capture goes first.
    unlink(pcap.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Paths, Keyed, ::testing::Values(Path::Relay, Path::Direct),
                         [](const ::testing::TestParamInfo<Path>& i) {
                             return i.param == Path::Relay ? std::string("Relay")
                                                           : std::string("Direct");
                         });

}  // namespace
