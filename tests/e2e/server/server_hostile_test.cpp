// ravuz-server against hostile clients: connection caps, login limits and
// costs, address-reply limits, and a client that never reads while it makes
// others write to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravuz/proto/tcpmsg.pb-c.h"
#include "server_harness.h"

using namespace srvtest;

namespace {

constexpr int T_PEERINFO = RAVUZ__TCP__TYPE_E__PEERINFO;
constexpr int T_DATA = RAVUZ__TCP__TYPE_E__DATA;

long elapsed_ms(clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count());
}

// Polls until `admitted` logs in within the deadline (the server learns of
// closed connections a little later than we close them).
bool admitted_within(int port, const std::string& source, const std::string& name, int ms = wait_ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    while (clock::now() < deadline) {
        tcp_client c(port, "127.0.0.1", source);
        if (c.connected() && c.login(name) != 0)
            return true;
        usleep(50000);  // polling the server's state, not waiting out a delay
    }
    return false;
}

struct cap_case {
    const char* what;
    std::vector<std::string> args;
    int first;               // connections opened first, from 127.0.0.1
    bool first_log_in;       // and logged in
    const char* extra_from;  // the one beyond the cap comes from here
    const char* free_from;   // still admitted from here, or null
};

void PrintTo(const cap_case& c, std::ostream* os)
{
    *os << c.what;
}

class CapTest : public ::testing::TestWithParam<cap_case> { };

TEST_P(CapTest, RefusesBeyondTheCapAndAdmitsAgainWhenASlotFrees)
{
    const cap_case& t = GetParam();
    server_process srv(t.args);
    ASSERT_TRUE(srv.ready());
    // The server accepts in the order of the connects: these come first.
    std::vector<std::unique_ptr<tcp_client>> first;
    for (int i = 0; i < t.first; i++) {
        first.push_back(std::make_unique<tcp_client>(srv.tcp_port()));
        ASSERT_TRUE(first.back()->connected());
        if (t.first_log_in) {
            ASSERT_NE(first.back()->login("f" + std::to_string(i)), 0u);
        }
    }

    tcp_client extra(srv.tcp_port(), "127.0.0.1", t.extra_from);
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_without_reply()) << "the connection beyond the cap was kept";
    if (t.free_from != nullptr) {
        EXPECT_TRUE(admitted_within(srv.tcp_port(), t.free_from, "other"))
            << "refused from another address";
    }

    // One of the first leaves, or logs in: there is room again.
    if (t.first_log_in) {
        first.front()->close_now();
    } else {
        ASSERT_NE(first.front()->login("f0"), 0u);
    }
    EXPECT_TRUE(admitted_within(srv.tcp_port(), t.extra_from, "late"));
    for (size_t i = 1; i < first.size() && t.first_log_in; i++)
        EXPECT_TRUE(first[i]->heartbeat_roundtrip()) << "a connection within the cap was hurt";
}

INSTANTIATE_TEST_SUITE_P(
    Caps, CapTest,
    ::testing::Values(
        cap_case {"total", {"--max-conns", "3"}, 3, true, "127.0.0.2", nullptr},
        cap_case {"per address", {"--max-per-addr", "2"}, 2, true, "127.0.0.1", "127.0.0.2"},
        cap_case {"without login", {"--max-unauth", "2"}, 2, false, "127.0.0.1", nullptr}),
    [](const ::testing::TestParamInfo<cap_case>& info) {
        return "case" + std::to_string(info.index);
    });

// Idle connections from a few addresses hold every slot without login (up
// to the per-address cap each): logins from elsewhere still get in, each
// taking the place of a waiting connection of the address that holds most.
TEST(ServerStartup, SlotsFilledFromSeveralAddressesStillLetLoginsIn)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    std::vector<std::unique_ptr<tcp_client>> idle;
    for (int a = 2; a <= 6; a++)
        for (int i = 0; i < 64; i++)
            idle.push_back(std::make_unique<tcp_client>(srv.tcp_port(), "127.0.0.1",
                                                        "127.0.0." + std::to_string(a)));
    // Accepted in connect order: every idle one is counted before these.
    int ok = 0, tried = 0;
    for (int a = 7; a <= 10; a++)
        for (int i = 0; i < 10; i++, tried++) {
            tcp_client c(srv.tcp_port(), "127.0.0.1", "127.0.0." + std::to_string(a));
            if (c.connected() && c.login("user" + std::to_string(tried)) != 0)
                ok++;
        }
    size_t still_idle = 0;
    for (auto& c : idle) {
        pollfd p = {c->fd(), POLLIN, 0};
        if (c->connected() && poll(&p, 1, 0) == 0)
            still_idle++;
    }
    std::printf("%d of %d logins got in past %zu idle connections from 5 addresses\n", ok, tried,
                still_idle);
    EXPECT_EQ(ok, tried);
    EXPECT_GT(still_idle, 100u) << "the attack did not fill the table";
}

// One source gets a burst of logins, then is refused with no reply and one
// log line; another source is not affected.
TEST(ServerLogins, RateLimitedPerSource)
{
    server_process srv;  // default limit: 5 per second after a burst of 20
    ASSERT_TRUE(srv.ready());
    constexpr int attempts = 60;
    int in = 0, refused = 0;
    auto start = clock::now();
    for (int i = 0; i < attempts; i++) {
        tcp_client c(srv.tcp_port());
        ASSERT_TRUE(c.send_frame(msg_login("r" + std::to_string(i), "")));
        tcp_msg m;
        if (c.recv_msg(m) && m.type == RAVUZ__TCP__TYPE_E__SESSION)
            in++;
        else
            refused++;
    }
    long ms = elapsed_ms(start);
    std::printf("%d of %d logins in %ld ms got in\n", in, attempts, ms);
    EXPECT_GE(in, 20);
    EXPECT_LE(in, 20 + 5 * (ms / 1000 + 1));
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(admitted_within(srv.tcp_port(), "127.0.0.2", "elsewhere", 2000));

    ASSERT_NE(srv.stop(), -1);
    std::string log = srv.log_text();
    size_t first = log.find("too many logins from 127.0.0.1");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("too many logins from 127.0.0.1", first + 1), std::string::npos)
        << "logged more than once";
}

// Wrong passwords are hashed off the event loop: another user's heartbeat is
// answered while many are checked. Unknown names cost as much as known ones.
class PasswordLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string victim = hashed_user("victim", "v-pass"),
                    known = hashed_user("known", "k-pass");
        ASSERT_FALSE(victim.empty());
        ASSERT_FALSE(known.empty());
        users_ = std::make_unique<users_file>(victim + known, 0600);
        srv_ = std::make_unique<server_process>(
            std::vector<std::string> {"--users", users_->path()});
        ASSERT_TRUE(srv_->ready());
    }

    // Time until a wrong login is refused, in ms; -1 when it was not.
    long refusal_ms(const std::string& name, const std::string& source)
    {
        tcp_client c(srv_->tcp_port(), "127.0.0.1", source);
        auto start = clock::now();
        if (!c.send_frame(msg_login(name, "wrong")) || !c.closed_without_reply())
            return -1;
        return elapsed_ms(start);
    }

    std::unique_ptr<users_file> users_;
    std::unique_ptr<server_process> srv_;
};

TEST_F(PasswordLoad, WrongPasswordsDoNotDelayOthers)
{
    tcp_client victim(srv_->tcp_port());
    ASSERT_NE(victim.login("victim", "v-pass"), 0u);

    // Two dozen attackers at once, each from its own address, for a few
    // seconds: on one thread their hashes would queue up for seconds.
    std::atomic<bool> stop {false};
    std::atomic<int> tries {0};
    std::vector<std::thread> attackers;
    for (int a = 0; a < 24; a++) {
        attackers.emplace_back([&, a] {
            std::string source = "127.0.1." + std::to_string(a + 1);
            for (int i = 0; i < 20 && !stop; i++) {
                tcp_client c(srv_->tcp_port(), "127.0.0.1", source);
                if (c.send_frame(msg_login("known", "guess" + std::to_string(i))))
                    c.closed_without_reply();
                tries++;
            }
        });
    }
    long worst = 0;
    int rounds = 0;
    auto start = clock::now();
    while (elapsed_ms(start) < 4000) {
        auto t0 = clock::now();
        ASSERT_TRUE(victim.heartbeat_roundtrip()) << "the victim lost its connection";
        worst = std::max(worst, elapsed_ms(t0));
        rounds++;
        struct pollfd p = {victim.fd(), POLLIN, 0};
        poll(&p, 1, 50);  // pacing; anything arriving is read by the next round trip
    }
    stop = true;
    for (std::thread& t : attackers)
        t.join();
    std::printf("heartbeat round trip: worst %ld ms over %d rounds, %d wrong logins meanwhile\n",
                worst, rounds, tries.load());
    EXPECT_LT(worst, 1000);
}

TEST_F(PasswordLoad, UnknownNamesCostAsMuchAsKnownOnes)
{
    std::vector<long> known, unknown;
    for (int i = 0; i < 5; i++) {
        known.push_back(refusal_ms("known", "127.0.2.1"));
        unknown.push_back(refusal_ms("nobody" + std::to_string(i), "127.0.2.2"));
        ASSERT_GE(known.back(), 0);
        ASSERT_GE(unknown.back(), 0);
    }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    std::printf("median refusal: known name %ld ms, unknown name %ld ms\n", known[2], unknown[2]);
    // Generous: the same work on both sides, on a machine that may be busy.
    EXPECT_GE(unknown[2] * 4, known[2]);
}

// Anyone can forge a datagram's source: address replies to one source are
// metered.
TEST(ServerUdp, AddressRepliesAreRateLimitedPerSource)
{
    server_process srv;  // default: 50 per second after a burst of 100
    ASSERT_TRUE(srv.ready());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(srv.udp_port(0)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bytes req = msg_getmapaddr();
    constexpr int sent = 600;
    int replies = 0;
    auto start = clock::now();
    for (int i = 0; i < sent; i += 20) {
        for (int j = 0; j < 20; j++)
            sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Take what came back, waiting a little for the last of it.
        struct pollfd p = {fd, POLLIN, 0};
        uint8_t buf[2048];
        while (poll(&p, 1, 50) == 1 && recv(fd, buf, sizeof buf, 0) > 0)
            replies++;
    }
    long ms = elapsed_ms(start);
    close(fd);
    std::printf("%d replies to %d requests in %ld ms\n", replies, sent, ms);
    EXPECT_GT(replies, 0);
    EXPECT_LE(replies, 100 + 50 * (ms / 1000 + 1));
}

// The stalling attack: a client asks for a victim's address over and over
// and never reads. The victim answers every introduction, as real clients
// do; neither the answers piling up for the attacker nor the introductions
// piling up for the victim may hold up the victim's relayed traffic.
TEST(ServerFairness, ANonReaderCannotStallThoseWhoAnswerIt)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    tcp_client pinger(srv.tcp_port()), victim(srv.tcp_port()), attacker(srv.tcp_port());
    uint32_t sp = pinger.login("pinger"), sv = victim.login("victim");
    ASSERT_TRUE(sp && sv);
    ASSERT_NE(attacker.login("attacker"), 0u);
    ASSERT_TRUE(introduce(pinger, "pinger", victim, "victim"));

    // The victim: echoes DATA and answers each introduction with its own
    // CONNECT, carrying a long address text so that the answers add up fast.
    std::atomic<bool> stop {false};
    std::atomic<int> answered {0};
    std::thread victim_loop([&] {
        const std::string long_ip(1000, '1');
        while (!stop) {
            tcp_msg m;
            if (!victim.recv_msg(m, 200))
                continue;
            if (m.type == T_PEERINFO) {
                peerinfo_t pi;
                if (decode_peerinfo(m.raw, pi) && pi.ctm &&
                    !victim.send_frame(msg_connect(pi.name, false, long_ip, 1)))
                    return;
                answered++;
            } else if (m.type == T_DATA) {
                std::string src;
                uint32_t ssrc = 0;
                bytes payload;
                if (decode_data(m.raw, src, ssrc, payload) &&
                    !victim.send_frame(msg_data(sv, "victim", ssrc, src, payload)))
                    return;
            }
        }
    });

    // The attacker writes a bounded count of CONNECTs for the victim,
    // without blocking, and reads nothing.
    std::thread attack([&] {
        fcntl(attacker.fd(), F_SETFL, fcntl(attacker.fd(), F_GETFL) | O_NONBLOCK);
        bytes one = msg_connect("victim", true, "", 0);
        bytes batch;
        for (int i = 0; i < 64; i++) {
            batch.push_back(static_cast<uint8_t>(one.size() >> 8));
            batch.push_back(static_cast<uint8_t>(one.size()));
            batch.insert(batch.end(), one.begin(), one.end());
        }
        auto deadline = clock::now() + std::chrono::seconds(30);
        size_t off = 0;
        for (long frames = 0; frames < 40000 && !stop && clock::now() < deadline;) {
            ssize_t n = send(attacker.fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                if (off == batch.size()) {
                    off = 0;
                    frames += 64;
                }
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd p = {attacker.fd(), POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                return;  // dropped
            }
        }
    });

    // Relayed round trips through the victim keep working all along.
    // (8 s: the attacker's queue passes its bound long before that.)
    long worst = 0;
    int rounds = 0;
    auto start = clock::now();
    bool round_trips_ok = true;
    while (elapsed_ms(start) < 8000) {
        bytes payload = {static_cast<uint8_t>(rounds), 0x55};
        auto t0 = clock::now();
        ASSERT_TRUE(pinger.send_frame(msg_data(sp, "pinger", sv, "victim", payload)));
        tcp_msg m;
        if (!pinger.recv_msg(m, 3000) || m.type != T_DATA) {
            round_trips_ok = false;
            break;
        }
        worst = std::max(worst, elapsed_ms(t0));
        rounds++;
        usleep(20000);  // pacing: a round trip now and then is enough
    }
    stop = true;
    attack.join();
    victim_loop.join();
    std::printf("%d round trips, worst %ld ms; the victim answered %d introductions\n", rounds,
                worst, answered.load());
    EXPECT_TRUE(round_trips_ok) << "a relayed round trip through the victim took over 3 s";
}

}  // namespace
