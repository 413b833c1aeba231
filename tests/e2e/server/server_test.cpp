// ravuz-server end to end: the real program on loopback, driven by bare
// protocol clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"
#include "server_harness.h"

using namespace srvtest;

namespace {

// Short int forms of the generated enumerators, so a received frame's type can be compared with
// ASSERT_EQ without spelling out the protobuf-c names.
constexpr int T_SESSION = RAVUZ__TCP__TYPE_E__SESSION;
constexpr int T_PEERINFO = RAVUZ__TCP__TYPE_E__PEERINFO;
constexpr int T_OFFLINE = RAVUZ__TCP__TYPE_E__OFFLINE;
constexpr int T_DATA = RAVUZ__TCP__TYPE_E__DATA;
constexpr int T_HEARTBEAT = RAVUZ__TCP__TYPE_E__HEARTBEAT;

// googletest builds a new fixture object for each TEST_F, so each of those tests has its own
// server process: names, sessions and log lines from one test cannot show up in the next. Tests
// that need special options, environment or a users file use plain TEST and start a server_process
// themselves.
class ServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to ask for
    // the ports of a server that did not come up.
    void SetUp() override
    {
        ASSERT_TRUE(srv_.ready()) << "ravuz-server did not print its ready line";
    }
    server_process srv_;
};

// Login results are checked against 0 throughout, the value that stands for a failed login. A
// heartbeat round trip then shows that the connection is still served after its login.
TEST_F(ServerTest, LoginsGetDistinctSessionsAndHeartbeatsAreAnswered)
{
    tcp_client a(srv_.tcp_port()), b(srv_.tcp_port());
    uint32_t sa = a.login("alpha"), sb = b.login("beta");
    EXPECT_NE(sa, 0u);
    EXPECT_NE(sb, 0u);
    EXPECT_NE(sa, sb);
    EXPECT_TRUE(a.heartbeat_roundtrip());
    EXPECT_TRUE(b.heartbeat_roundtrip());

    // A session comes back free only when its login ends; the next login
    // still gets a number no live login has.
    a.close_now();
    tcp_client c(srv_.tcp_port());
    uint32_t sc = c.login("gamma");
    EXPECT_NE(sc, 0u);
    // Compared with sb alone: a has left, so its number may be given out again, while b is still
    // logged in.
    EXPECT_NE(sc, sb);
}

// With a users file, the password proves the name: a second login with it
// replaces the first connection.
TEST(ServerTakeover, SecondLoginWithThePasswordReplacesTheFirst)
{
    // Mode 0600 matters: the server refuses to start with a users file that group or others may
    // access, as the command line test checks.
    users_file users("a pwa\nb pwb\n", 0600);
    server_process srv({"--users", users.path()});
    ASSERT_TRUE(srv.ready());
    tcp_client a1(srv.tcp_port()), b(srv.tcp_port());
    uint32_t s1 = a1.login("a", "pwa");
    uint32_t sb = b.login("b", "pwb");
    ASSERT_NE(s1, 0u);
    ASSERT_NE(sb, 0u);
    // This makes a1 and b an introduced pair, the condition for b to hear about a1's end further
    // down. Reading the PEERINFO shows that the server has handled the CONNECT, and it empties
    // a1's queue, so that the later check for a close without any frame holds.
    ASSERT_TRUE(b.send_frame(msg_connect("a", true, "", 0)));
    tcp_msg m;
    ASSERT_TRUE(a1.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);

    tcp_client a2(srv.tcp_port());
    // The returned session means the takeover is complete; after that a1 must see its connection
    // end with no frame before it.
    uint32_t s2 = a2.login("a", "pwa");
    ASSERT_NE(s2, 0u);
    EXPECT_NE(s2, s1);
    EXPECT_TRUE(a1.closed_without_reply());

    // b was introduced to the old login: it hears that one leave.
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_OFFLINE);
    std::string gone;
    ASSERT_TRUE(decode_offline(m.raw, gone));
    EXPECT_EQ(gone, "a");

    // The name now leads to the new connection, once the two have asked
    // for each other again.
    ASSERT_TRUE(introduce(b, "b", a2, "a"));
    // Addressed with s2, the session of the new login. DATA has to name the receiver's current
    // session, so s1 would no longer do.
    ASSERT_TRUE(b.send_frame(msg_data(sb, "b", s2, "a", {1, 2, 3})));
    ASSERT_TRUE(a2.recv_msg(m));
    EXPECT_EQ(m.type, T_DATA);
}

// Without the password the name stays with whoever holds it.
TEST(ServerTakeover, SecondLoginWithoutThePasswordIsRefused)
{
    // Shared by the two closed cases; the open ones start the server without it. The passwords
    // match what a1 and b send below, so the first logins succeed in both modes and the intruder's
    // is the one that differs.
    users_file users("a pwa\nb pwb\n", 0600);
    struct attempt {
        const char* what;
        bool open;
        const char* psw;
    } cases[] = {
        {"open server, no password", true, ""},
        {"open server, any password", true, "pwa"},
        {"users file, wrong password", false, "guess"},
        {"users file, no password", false, ""},
    };
    // Each case starts its own server, so the name "a" is free when a1 logs in and no earlier
    // intruder can affect the result.
    for (const attempt& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<std::string> args;
        if (!t.open)
            args = {"--users", users.path()};
        server_process srv(args);
        ASSERT_TRUE(srv.ready());
        tcp_client a1(srv.tcp_port()), b(srv.tcp_port());
        uint32_t s1 = a1.login("a", "pwa"), sb = b.login("b", "pwb");
        ASSERT_NE(s1, 0u);
        ASSERT_NE(sb, 0u);
        // The introduction comes before the intruder: the DATA sent afterwards then shows that the
        // refused login disturbed neither the name nor the pair.
        ASSERT_TRUE(introduce(b, "b", a1, "a"));

        tcp_client intruder(srv.tcp_port());
        // The login frame is sent by hand because no session is expected; the check is that the
        // connection ends without a single frame.
        ASSERT_TRUE(intruder.send_frame(msg_login("a", t.psw)));
        EXPECT_TRUE(intruder.closed_without_reply()) << "a refused login gets no reply";

        // DATA for the name still reaches the first login.
        bytes genuine = msg_data(sb, "b", s1, "a", {7});
        ASSERT_TRUE(b.send_frame(genuine));
        tcp_msg m;
        ASSERT_TRUE(a1.recv_msg(m));
        EXPECT_EQ(m.raw, genuine);
        EXPECT_TRUE(a1.heartbeat_roundtrip());
    }
}

// A log line says when its event happened, not when the server was built.
TEST_F(ServerTest, LogLinesCarryTheTimeOfTheirEvent)
{
    tcp_client a(srv_.tcp_port());
    ASSERT_NE(a.login("timed"), 0u);
    ASSERT_TRUE(a.heartbeat_roundtrip());  // the login line is out by now
    std::string log = srv_.log_text();
    size_t at = log.find("login \"timed\"");
    ASSERT_NE(at, std::string::npos) << log;
    // Walks back from the match to the start of its line. With the previous newline at index 40
    // the line starts at 41; with no newline before it, the match is on the first line and the
    // start is 0.
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    ASSERT_EQ(log.compare(line, 5, "time:"), 0) << log.substr(line, at - line);
    // Zeroed first, since strptime sets just the fields its format names.
    struct tm tm { };
    // Parsing starts after the five characters of "time:". strptime returns null when the text
    // does not fit the format, and otherwise a pointer past the date, so the rest of the log line
    // does no harm.
    const char* end = strptime(log.c_str() + line + 5, "%a %b %e %H:%M:%S %Y", &tm);
    ASSERT_NE(end, nullptr) << log.substr(line, at - line);
    // With -1 mktime works out for itself whether daylight saving time applies. A fixed 0 would
    // put the result an hour off in summer, far outside the 120 seconds allowed below.
    tm.tm_isdst = -1;
    double off = std::difftime(mktime(&tm), time(nullptr));
    EXPECT_LT(std::abs(off), 120.0) << log.substr(line, at - line);
}

// CONNECT is followed in one direction and then in the other. Each PEERINFO must carry the asking
// client's name and session, together with the address and flag taken from its CONNECT.
TEST_F(ServerTest, ConnectIntroducesBothWays)
{
    tcp_client a(srv_.tcp_port()), b(srv_.tcp_port());
    uint32_t sa = a.login("a"), sb = b.login("b");
    ASSERT_NE(sa, 0u);
    ASSERT_NE(sb, 0u);

    ASSERT_TRUE(a.send_frame(msg_connect("b", true, "1.2.3.4", 999)));
    tcp_msg m;
    peerinfo_t pi;
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);
    ASSERT_TRUE(decode_peerinfo(m.raw, pi));
    EXPECT_EQ(pi.ip, "1.2.3.4");
    EXPECT_EQ(pi.port, 999u);
    EXPECT_EQ(pi.session, sa);
    EXPECT_EQ(pi.name, "a");
    EXPECT_TRUE(pi.ctm);

    // The answer, without a known address, goes back the same way.
    ASSERT_TRUE(b.send_frame(msg_connect("a", false, "", 0)));
    ASSERT_TRUE(a.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);
    ASSERT_TRUE(decode_peerinfo(m.raw, pi));
    EXPECT_EQ(pi.ip, "");
    EXPECT_EQ(pi.port, 0u);
    EXPECT_EQ(pi.session, sb);
    EXPECT_EQ(pi.name, "b");
    EXPECT_FALSE(pi.ctm);

    // Nobody called "nobody": nothing comes back and the channel stays up.
    ASSERT_TRUE(a.send_frame(msg_connect("nobody", true, "", 0)));
    // The round trip also shows that nothing was sent back: a frame caused by the unknown name
    // would arrive ahead of the heartbeat answer.
    EXPECT_TRUE(a.heartbeat_roundtrip());
}

// Forged frames go first and a genuine one last, all over the same connection. TCP keeps their
// order, so if b's first frame is the genuine one, the server has dropped everything before it,
// and no timed wait is needed to prove the absence.
TEST_F(ServerTest, DataIsForwardedOnlyWithTheSendersOwnNameAndSession)
{
    tcp_client a(srv_.tcp_port()), b(srv_.tcp_port()), c(srv_.tcp_port());
    uint32_t sa = a.login("a"), sb = b.login("b"), sc = c.login("c");
    ASSERT_TRUE(sa && sb && sc);
    // Without this introduction the server would drop the forged frames for want of a pair, and
    // the test would say nothing about names and sessions.
    ASSERT_TRUE(introduce(a, "a", b, "b"));

    struct forged {
        const char* what;
        uint32_t session_src;
        const char* name_src;
    } cases[] = {
        {"another client's name and session", sc, "c"},
        {"own name, another session", sc, "a"},
        {"another name, own session", sa, "c"},
        {"own name, session 0", 0, "a"},
        {"empty name", sa, ""},
    };
    for (const forged& f : cases) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(a.send_frame(msg_data(f.session_src, f.name_src, sb, "b", {0xEE})));
    }
    // Here the sender is genuine and the receiver's name is unknown. The payloads differ (0xEE
    // forged, 0xDD here), so a failure shows which kind of frame slipped through.
    ASSERT_TRUE(a.send_frame(msg_data(sa, "a", sb, "nobody", {0xDD})));

    // The zero byte at the front and 0xFF further on would expose any handling of the payload as
    // text.
    bytes payload = {0, 1, 2, 0xFF, 'x'};
    bytes genuine = msg_data(sa, "a", sb, "b", payload);
    ASSERT_TRUE(a.send_frame(genuine));

    // Frames keep their order: the first thing b sees must be the genuine one.
    tcp_msg m;
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_DATA);
    EXPECT_EQ(m.raw, genuine) << "forwarded bytes must be unchanged";
    std::string src;
    uint32_t ssrc = 0;
    bytes got;
    ASSERT_TRUE(decode_data(m.raw, src, ssrc, got));
    EXPECT_EQ(src, "a");
    EXPECT_EQ(got, payload);

    // The forger is not cut off, and c got nothing either.
    EXPECT_TRUE(a.heartbeat_roundtrip());
    // c's own name and session were used in a forged frame, so a stray frame to c would come
    // before this heartbeat answer.
    EXPECT_TRUE(c.heartbeat_roundtrip());
}

// Relayed DATA needs both logins to have asked for the other (the CONNECT a
// client sends and the one it answers an introduction with), and the
// receiver's own session; anything else is dropped, and nobody is cut off.
TEST_F(ServerTest, DataGoesOnlyBetweenLoginsThatAskedForEachOther)
{
    // Sets up three kinds of pair around b: one where the other side alone asked (c), one where b
    // alone asked (d) and one where both did (a). Each PEERINFO is read as it arrives, because the
    // later check looks at the first frame in b's queue.
    tcp_client a(srv_.tcp_port()), b(srv_.tcp_port()), c(srv_.tcp_port()), d(srv_.tcp_port());
    uint32_t sa = a.login("a"), sb = b.login("b"), sc = c.login("c"), sd = d.login("d");
    ASSERT_TRUE(sa && sb && sc && sd);
    tcp_msg m;
    // c asked for b, but b never answered; b asked for d, d never for b.
    ASSERT_TRUE(c.send_frame(msg_connect("b", true, "", 0)));
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);
    ASSERT_TRUE(b.send_frame(msg_connect("d", true, "", 0)));
    ASSERT_TRUE(d.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);
    ASSERT_TRUE(introduce(a, "a", b, "b"));

    // In the last row sb + 1 differs from b's session for any sb: unsigned arithmetic wraps the
    // largest value to 0, which no login has.
    struct attempt {
        const char* what;
        tcp_client& from;
        uint32_t session_src;
        const char* name_src;
        uint32_t session_dst;
    } cases[] = {
        {"nobody asked: a sender out of the blue", c, sc, "c", sb},
        {"the sender asked, the receiver did not answer", c, sc, "c", sb},
        {"the receiver asked, the sender never did", d, sd, "d", sb},
        {"an introduced pair, session 0", a, sa, "a", 0},
        {"an introduced pair, another session", a, sa, "a", sb + 1},
    };
    for (const attempt& t : cases) {
        SCOPED_TRACE(t.what);
        ASSERT_TRUE(
            t.from.send_frame(msg_data(t.session_src, t.name_src, t.session_dst, "b", {0xEE})));
        // The frames come from different connections, which have no order among themselves.
        // Waiting for the heartbeat answer makes sure the server has read this sender's DATA
        // before the genuine frame leaves a, so that the genuine one cannot simply overtake it.
        EXPECT_TRUE(t.from.heartbeat_roundtrip()) << "the sender is not cut off";
    }
    bytes genuine = msg_data(sa, "a", sb, "b", {1, 2, 3});
    ASSERT_TRUE(a.send_frame(genuine));
    // Nothing dropped above may come first.
    ASSERT_TRUE(b.recv_msg(m));
    EXPECT_EQ(m.raw, genuine);

    // The pair goes with the login: a new login of "a" is a stranger to b.
    a.close_now();
    // Waiting for the OFFLINE shows that the server has ended the old login. A new login as "a"
    // sent before that could be refused because the name is still held.
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_OFFLINE);
    tcp_client a2(srv_.tcp_port());
    uint32_t sa2 = a2.login("a");
    ASSERT_NE(sa2, 0u);
    // The new login asks for b again and b stays silent, so b's consent is the one thing missing
    // when the DATA follows.
    ASSERT_TRUE(a2.send_frame(msg_connect("b", true, "", 0)));
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);
    ASSERT_TRUE(a2.send_frame(msg_data(sa2, "a", sb, "b", {0xEE})));
    EXPECT_TRUE(b.heartbeat_roundtrip()) << "DATA of the new login came through unasked";
    EXPECT_TRUE(a2.heartbeat_roundtrip());
}
// Both introductions are read to the end before a leaves, so the OFFLINE has to be the next frame
// b sees. The heartbeats afterwards show that b got it once and that c, a stranger to a, got
// nothing.
TEST_F(ServerTest, OfflineGoesToIntroducedPeersOnly)
{
    tcp_client a(srv_.tcp_port()), b(srv_.tcp_port()), c(srv_.tcp_port());
    ASSERT_NE(a.login("a"), 0u);
    ASSERT_NE(b.login("b"), 0u);
    ASSERT_NE(c.login("c"), 0u);
    ASSERT_TRUE(b.send_frame(msg_connect("a", true, "", 0)));
    tcp_msg m;
    ASSERT_TRUE(a.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);

    // Introduced the other way round too: a leaving must be told to b once.
    ASSERT_TRUE(a.send_frame(msg_connect("b", false, "", 0)));
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_PEERINFO);

    a.close_now();
    ASSERT_TRUE(b.recv_msg(m));
    ASSERT_EQ(m.type, T_OFFLINE);
    std::string gone;
    ASSERT_TRUE(decode_offline(m.raw, gone));
    EXPECT_EQ(gone, "a");
    EXPECT_TRUE(b.heartbeat_roundtrip()) << "a second OFFLINE or another frame came first";
    EXPECT_TRUE(c.heartbeat_roundtrip()) << "c was never introduced to a";
}

// Asks each UDP port for the address the server sees, from one client socket. The answer must name
// that socket's own address and port and come from the port that was asked.
TEST_F(ServerTest, AddressMappingAnswersOnBothPortsFromTheAskedPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
    // the same structure, and it is compared with the answer at the end.
    sockaddr_in me {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t ml = sizeof me;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml), 0);

    // The same socket serves both rounds, so the sender port check below also tells an answer from
    // the right port apart from one from the other.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("udp port " + std::to_string(i));
        sockaddr_in srv {};
        srv.sin_family = AF_INET;
        srv.sin_port = htons(static_cast<uint16_t>(srv_.udp_port(i)));
        srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // What must be ignored goes first; the first answer must be the MAPADDR.
        const bytes ignored[] = {{0x08, RAVUZ__UDP__TYPE_E__P2P_PING},
                                 {0x08, RAVUZ__UDP__TYPE_E__MAPADDR},
                                 {0xFF, 0xFF, 0xFF},
                                 {}};
        // The last entry is empty: UDP delivers a datagram of length zero too, so the server has
        // to cope with receiving no bytes. If any of these were answered, that answer would be
        // read below in place of the MAPADDR.
        for (const bytes& d : ignored)
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
        bytes req = msg_getmapaddr();
        ASSERT_EQ(
            sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv),
            static_cast<ssize_t>(req.size()));

        struct pollfd p = {fd, POLLIN, 0};
        // Bounded by wait_ms, so a missing answer fails the test; the recvfrom after it would
        // otherwise block without end.
        ASSERT_EQ(poll(&p, 1, wait_ms), 1);
        uint8_t buf[2048];
        sockaddr_in from {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        ASSERT_GT(n, 0);
        EXPECT_EQ(ntohs(from.sin_port), srv_.udp_port(i))
            << "reply must come from the asked socket";
        // The same bytes are unpacked twice: first as the general message, to check the type, then
        // as the MAPADDR itself. protobuf-c returns null for bytes it cannot decode, and each
        // result is freed by its own generated function with the same default allocator.
        Ravuz__Udp* h = ravuz__udp__unpack(nullptr, static_cast<size_t>(n), buf);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, RAVUZ__UDP__TYPE_E__MAPADDR);
        ravuz__udp__free_unpacked(h, nullptr);
        Ravuz__Mapaddr* ma = ravuz__mapaddr__unpack(nullptr, static_cast<size_t>(n), buf);
        ASSERT_NE(ma, nullptr);
        EXPECT_STREQ(ma->ip, "127.0.0.1");
        // sin_port is in network byte order, while the message carries the port as a plain number;
        // hence the ntohs.
        EXPECT_EQ(ma->port, ntohs(me.sin_port));
        ravuz__mapaddr__free_unpacked(ma, nullptr);
    }
    close(fd);
}

// Each bad input closes its own connection; the others are untouched.
struct bad_input {
    // One row of the table below. The defaulted last member lets rows leave it out, and
    // login_first decides whether the server meets the bytes before or after a login, two states
    // with separate rules.
    const char* what;
    bool login_first;
    // Sent as it stands, so a row can hold a length that does not match what follows; rows with a
    // well-formed frame go through framed().
    bytes wire;               // raw bytes, frame headers included
    bool half_close = false;  // then shut our sending side
};

// Deriving from ServerTest gives each row its own server, so damage done by one input cannot hide
// behind another.
class BadFrameTest : public ServerTest, public ::testing::WithParamInterface<bad_input> { };

// Puts the length in front as two bytes, high byte first: 4 bytes of payload give 00 04, 300 give
// 01 2C. The length must fit 16 bits, so the payload may have at most 65535 bytes.
bytes framed(const bytes& payload)
{
    bytes w(payload.size() + 2);
    w[0] = static_cast<uint8_t>(payload.size() >> 8);
    w[1] = static_cast<uint8_t>(payload.size() & 0xff);
    std::copy(payload.begin(), payload.end(), w.begin() + 2);
    return w;
}

TEST_P(BadFrameTest, ClosesOnlyThatConnection)
{
    const bad_input& bad = GetParam();
    // Logged in before the bad input is sent, so the heartbeat at the end speaks for a connection
    // that lived through it.
    tcp_client good(srv_.tcp_port());
    ASSERT_NE(good.login("good"), 0u);

    tcp_client bad_client(srv_.tcp_port());
    if (bad.login_first) {
        ASSERT_NE(bad_client.login("bad"), 0u);
    }
    ASSERT_TRUE(bad_client.send_raw(bad.wire));
    // Shutting down the sending side tells the server that no more bytes will come, while our side
    // can still read and so see whether the server answers or closes.
    if (bad.half_close)
        shutdown(bad_client.fd(), SHUT_WR);
    EXPECT_TRUE(bad_client.closed_without_reply());

    EXPECT_TRUE(good.heartbeat_roundtrip());
    // In rows that logged in, "bad" was held by the closed connection, so this login succeeds only
    // if closing it also released the name.
    tcp_client again(srv_.tcp_port());
    EXPECT_NE(again.login("bad"), 0u) << "the name is free again";
}

// Two rows turn on the length rather than the content. The oversized one announces 65535 bytes and
// sends two, leaving the connection open, so the server must act without the rest. The cut one
// announces 16, sends one and then ends the stream.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadFrameTest,
    ::testing::Values(
        bad_input {"garbage instead of a header", true, framed({0xFF, 0xFF, 0xFF, 0xFF})},
        bad_input {"oversized frame", true, {0xFF, 0xFF, 0x08, 0x01}},
        bad_input {"heartbeat before login", false, framed({0x08, 0x07})},
        bad_input {"garbage before login", false, framed({0x0A, 0x05, 0x01})},
        bad_input {"undecodable login body", false, framed({0x08, 0x02, 0x12, 0x09, 'x'})},
        bad_input {"data body cut short", true, framed({0x08, 0x01, 0x1A, 0x20, 'a'})},
        bad_input {"server-only type from a client", true, framed({0x08, 0x03, 0x10, 0x01})},
        // Types outside the enum: read through the enum type they are
        // undefined behaviour.
        bad_input {"header type -1 after login", true,
                   framed({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        bad_input {"header type -1 before login", false,
                   framed({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        bad_input {"header type 1000 after login", true, framed({0x08, 0xE8, 0x07})},
        bad_input {"second login on the same connection", true, framed(msg_login("bad", ""))},
        bad_input {"frame cut by close", true, {0x00, 0x10, 0x08}, true}),
    [](const ::testing::TestParamInfo<bad_input>& info) {
        // googletest accepts letters, digits and underscores in these names. The descriptions
        // contain spaces, so the row's index is used, as in "case0".
        return "case" + std::to_string(info.index);
    });

// Session numbers say nothing about other clients' sessions: random,
// never 0, never one in use.
TEST(ServerSessions, NumbersAreDistinctNonZeroAndNotSequential)
{
    // All 200 logins come from one address in quick succession; 0 lifts the rate and per-address
    // limits that would otherwise get in the way.
    server_process srv({"--login-rate", "0", "--max-per-addr", "0"});
    ASSERT_TRUE(srv.ready());
    constexpr int n = 200;
    std::vector<std::unique_ptr<tcp_client>> clients;
    std::vector<uint32_t> sessions;
    for (int i = 0; i < n; i++) {
        clients.push_back(std::make_unique<tcp_client>(srv.tcp_port()));
        sessions.push_back(clients.back()->login("s" + std::to_string(i)));
        ASSERT_NE(sessions.back(), 0u) << "login " << i;
        // Every other one leaves at once: a freed number must not come back
        // while the others live.
        if (i % 2 == 1)
            clients.back()->close_now();
    }
    // Holds the sessions at even indexes, whose clients stay connected: 100 of 200. A number given
    // to two of them would leave the set smaller than 100. Numbers at odd indexes were freed and
    // may be reused, so they are left out.
    std::set<uint32_t> live;
    int close_pairs = 0;
    for (int i = 0; i < n; i++) {
        if (i % 2 == 0)
            live.insert(sessions[i]);
        // The subtraction is unsigned, so a step of 0 to 15 upwards counts: 100 then 105 gives 5,
        // while 105 then 100 wraps to 4294967291. For evenly random 32-bit numbers the chance of
        // one hit in 199 pairs is below one in a million.
        if (i > 0 && sessions[i] - sessions[i - 1] < 16u)
            close_pairs++;
    }
    EXPECT_EQ(live.size(), static_cast<size_t>(n / 2)) << "two live logins share a session";
    EXPECT_EQ(close_pairs, 0) << "successive logins get neighbouring numbers";
}

// A name is logged as one line of plain text, whatever bytes it holds.
TEST(ServerLog, ControlCharactersInNamesAreEscaped)
{
    server_process srv;
    ASSERT_TRUE(srv.ready());
    {
        tcp_client c(srv.tcp_port());
        // The name tries to break out of its log line: a newline, then the "time:" that starts a
        // genuine line, then an escape character as terminals use for control sequences.
        ASSERT_NE(c.login("evil\ntime:forged line\x1b[2J"), 0u);
        EXPECT_TRUE(c.heartbeat_roundtrip());
    }
    // The log is read after the server has ended, so the searches for what must not be there cover
    // its whole output.
    ASSERT_NE(srv.stop(), -1);
    std::string log = srv.log_text();
    // The doubled backslashes are C++ escapes: the log must hold the four visible characters \x0A
    // where the name had one newline byte.
    EXPECT_NE(log.find("login \"evil\\x0Atime:forged line\\x1B[2J\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\ntime:forged"), std::string::npos) << "a name made a line of its own";
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape character reached the log";
}

// Short limits come in through the environment: one second to log in, two seconds of silence after
// that. One client breaks the first limit, one the second, and the talker keeps within both.
TEST(ServerTimers, SilentConnectionsAreClosedOthersStay)
{
    server_process srv({}, {"RAVUZ_SERVER_LOGIN_WAIT=1", "RAVUZ_SERVER_IDLE=2"});
    ASSERT_TRUE(srv.ready());
    tcp_client no_login(srv.tcp_port());
    tcp_client silent(srv.tcp_port());
    tcp_client talker(srv.tcp_port());
    ASSERT_NE(silent.login("silent"), 0u);
    ASSERT_NE(talker.login("talker"), 0u);

    // The talker beats every few hundred milliseconds from its login on, also
    // while the connection without login is waited for: the sweep runs about
    // once a second, so that wait alone can outlast the talker's allowance.
    auto deadline = clock::now() + std::chrono::seconds(10);
    // The two are waited for one after the other, at most 300 ms a turn, so that the talker's next
    // heartbeat is not held up. If the silent client is closed while the first is still being
    // watched, nothing is lost: the end of a connection can still be read later.
    bool no_login_closed = false, silent_closed = false;
    while (clock::now() < deadline && !(no_login_closed && silent_closed)) {
        ASSERT_TRUE(talker.heartbeat_roundtrip()) << "a talking client was closed";
        if (!no_login_closed)
            no_login_closed = no_login.closed_without_reply(300);
        else
            silent_closed = silent.closed_without_reply(300);
    }
    EXPECT_TRUE(no_login_closed);
    EXPECT_TRUE(silent_closed);
    EXPECT_TRUE(talker.heartbeat_roundtrip());
}

TEST(ServerUsers, OnlyListedNamesWithTheRightPasswordGetIn)
{
    // The hashed entry is made by the server program itself, so the test covers the whole way from
    // --hash-password to a login with that entry.
    auto [rc, line] = run_server_once({"--hash-password", "hashed"}, "s3cret\n");
    ASSERT_EQ(rc, 0) << line;
    // rfind with position 0 can match at the very start alone, which makes it a test for the
    // prefix.
    ASSERT_EQ(line.rfind("hashed $", 0), 0u) << line;
    users_file users("# name and secret\nplain pw1\n" + line, 0600);
    // Cuts out the hash: 7 characters of "hashed " in front and the newline at the end, 8 in all.
    // For "hashed $abc" and a newline, size 12, this takes 4 characters from index 7: "$abc". The
    // string must live as long as the table, which keeps a pointer into it.
    const std::string hash = line.substr(7, line.size() - 8);

    server_process srv({"--users", users.path()});
    ASSERT_TRUE(srv.ready());
    struct attempt {
        const char *name, *psw;
        bool in;
    } cases[] = {
        {"plain", "pw1", true},
        {"hashed", "s3cret", true},
        {"plain", "pw2", false},
        {"plain", "", false},
        {"hashed", "s3cre", false},
        {"hashed", "", false},
        {"stranger", "pw1", false},
        {"", "", false},
        {"Plain", "pw1", false},
        {"hashed", hash.c_str(), false},  // the hash itself is no password
    };
    for (const attempt& a : cases) {
        SCOPED_TRACE(std::string(a.name) + "/" + a.psw);
        // A new connection for each attempt, since a refused login ends the one it came on.
        tcp_client c(srv.tcp_port());
        ASSERT_TRUE(c.send_frame(msg_login(a.name, a.psw)));
        if (a.in) {
            tcp_msg m;
            ASSERT_TRUE(c.recv_msg(m));
            EXPECT_EQ(m.type, T_SESSION);
        } else {
            EXPECT_TRUE(c.closed_without_reply()) << "a refused login gets no reply";
        }
    }
}

TEST(ServerCommandLine, UsageErrorsAndUnsafeUsersFile)
{
    // Three modes around the rule for users files: 0644 lets group and others read, 0620 lets the
    // group write, 0600 leaves the file to its owner. The content is the same in all three, so the
    // mode alone makes the difference.
    users_file open_file("x y\n", 0644), group_write("x y\n", 0620), good("x y\n", 0600);
    // Each row gives the arguments, the exit status and a piece of the expected output. Status 0
    // is for help, 2 for a command line that is itself wrong, and 1 for one that is well formed
    // but cannot be carried out, such as an unreadable users file or an address this machine does
    // not have.
    struct cli_case {
        std::vector<std::string> args;
        int rc;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "usage: ravuz-server --tcp HOST:PORT"},
        {{"--help"}, 0, "--max-unauth N"},
        {{}, 2, "--tcp and --udp are required"},
        {{"--tcp", "127.0.0.1:0"}, 2, "required"},
        {{"--tcp", "127.0.0.1", "--udp", "0,0"}, 2, "bad --tcp"},
        {{"--tcp", "127.0.0.1:70000", "--udp", "0,0"}, 2, "bad --tcp"},
        {{"--tcp", "127.0.0.1:0", "--udp", "5000"}, 2, "bad --udp"},
        {{"--tcp", "127.0.0.1:0", "--udp", "5000,5000"}, 2, "two different ports"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--bogus"}, 2, "unknown argument"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0"},
         2,
         "choose who may log in: --users FILE or --open"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--open", "--users", good.path()},
         2,
         "exclude each other"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--users"}, 2, "needs a value"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--open", "--max-conns", "many"},
         2,
         "bad --max-conns value"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--open", "--login-rate", "-1"},
         2,
         "bad --login-rate value"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--users", open_file.path()},
         1,
         "group or others"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--users", group_write.path()},
         1,
         "group or others"},
        {{"--tcp", "127.0.0.1:0", "--udp", "0,0", "--users", "/nonexistent/users"},
         1,
         "No such file"},
        {{"--tcp", "192.0.2.1:0", "--udp", "0,0", "--users", good.path(), "--plaintext"},
         1,
         "cannot listen"},
    };
    for (const cli_case& c : cases) {
        std::string cmd;
        for (const std::string& a : c.args)
            cmd += a + " ";
        SCOPED_TRACE(cmd);
        auto [rc, err] = run_server_once(c.args);
        EXPECT_EQ(rc, c.rc) << err;
        // Looks for a part of the output, so the wording around it may change without breaking the
        // row.
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// A client is logged in when the signal arrives, so the test covers a shutdown with a live
// connection: the client must see it close, and the process must end by itself.
TEST(ServerSignals, StopsCleanlyOnSigtermAndSigint)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        server_process srv;
        ASSERT_TRUE(srv.ready());
        tcp_client a(srv.tcp_port());
        ASSERT_NE(a.login("a"), 0u);
        ASSERT_EQ(kill(srv.pid(), sig), 0);
        EXPECT_TRUE(a.closed_without_reply());
        int status = srv.stop();
        ASSERT_NE(status, -1);
        // Both parts are needed: WEXITSTATUS has a meaning only after a normal exit. A server
        // killed by the signal's default action would fail WIFEXITED.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
