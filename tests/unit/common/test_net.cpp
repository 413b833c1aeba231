/*
 * Exercises the socket and address helpers against the real network stack, on loopback and mostly
 * with ports the kernel picks. Small builders make IPv4 and IPv6 addresses, and two guard structs
 * each own one socket: a port that accepts connections and a port that refuses them. A connecting
 * test creates the guard first, reads the assigned port back from it, runs the helper, and checks
 * the outcome through plain system calls such as fcntl, getsockname and getsockopt. The text
 * conversion tests are tables of inputs, with the accepted rows also converted back to text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/common_net.h"
#include "common/common_windows.h"

namespace {

// ok is the exact return value expected, 1 for accepted and 0 for refused. bytes is in network
// order and is read only when ok is 1, so refused rows leave it empty.
struct Pton4Case {
    const char* text;
    int ok;
    uint8_t bytes[4];
};

TEST(AddressText, Ipv4TextConversion)
{
    const Pton4Case cases[] = {
        {"10.0.0.1", 1, {10, 0, 0, 1}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"256.1.1.1", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1..3.4", 0, {}},
        {"1.2.3.a", 0, {}},
        {"", 0, {}},
        {" 1.2.3.4", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The fill differs from every accepted row, so a conversion that returned 1 without
        // writing would fail the memcmp. A zero fill would hide that for 0.0.0.0.
        uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
        ASSERT_EQ(c.ok, windows_inet_pton(AF_INET, c.text, out));
        if (c.ok) {
            EXPECT_EQ(0, memcmp(c.bytes, out, 4));
            char back[22];
            ASSERT_NE(nullptr, windows_inet_ntop(AF_INET, out, back, sizeof back));
            EXPECT_STREQ(c.text, back);
        }
    }
    uint8_t a[4] = {1, 2, 3, 4};
    char small[21];
    EXPECT_EQ(nullptr, windows_inet_ntop(AF_INET, a, small, sizeof small));
    // An unsupported family gives -1, which keeps it apart from the 0 for malformed text.
    EXPECT_EQ(-1, windows_inet_pton(AF_UNIX, "1.2.3.4", a));
}

// canonical is null in refused rows because it is read only when ok is 1. The form pads a group to
// at least two digits and folds no run of zeros, so 1:: comes back as 01:00:00:00:00:00:00:00
// while db8 keeps its three digits.
struct Pton6Case {
    const char* text;
    int ok;
    const char* canonical; /* our text form: eight "%02x" groups */
};

TEST(AddressText, Ipv6TextConversionAgreesWithTheSystemParser)
{
    const Pton6Case cases[] = {
        {"::", 1, "00:00:00:00:00:00:00:00"},
        {"::1", 1, "00:00:00:00:00:00:00:01"},
        {"fe80::1:2", 1, "fe80:00:00:00:00:00:01:02"},
        {"2001:DB8::abcd", 1, "2001:db8:00:00:00:00:00:abcd"},
        {"1::", 1, "01:00:00:00:00:00:00:00"},
        {"1:2:3:4:5:6:7:8", 1, "01:02:03:04:05:06:07:08"},
        {"1:2:3:4:5:6:7", 0, nullptr},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr},
        {"1::2::3", 0, nullptr},
        {"12345::", 0, nullptr},
        {"1:2:3:4:5:6:7:8::", 0, nullptr},
        {":1::", 0, nullptr},
        {"1:", 0, nullptr},
        {"g::", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t ours[16];
        uint8_t sys[16];
        ASSERT_EQ(c.ok, windows_inet_pton(AF_INET6, c.text, ours));
        // The system parser checks the table as well: a row with a wrong ok fails here even if our
        // parser agrees with the row.
        EXPECT_EQ(c.ok, inet_pton(AF_INET6, c.text, sys));
        if (c.ok) {
            EXPECT_EQ(0, memcmp(sys, ours, 16));
            char text[65];
            ASSERT_NE(nullptr, windows_inet_ntop(AF_INET6, ours, text, sizeof text));
            EXPECT_STREQ(c.canonical, text);
            // The padded text is not what the system would print, so this makes sure that our own
            // parser still takes it back to the same 16 bytes.
            uint8_t again[16];
            ASSERT_EQ(1, windows_inet_pton(AF_INET6, text, again));
            EXPECT_EQ(0, memcmp(ours, again, 16));
        }
    }
    uint8_t any[16] = {};
    // One byte less than the 65 accepted above. As with IPv4 the limit is fixed: eight groups of
    // four digits, seven colons and a terminator would fit in 40.
    char small[64];
    EXPECT_EQ(nullptr, windows_inet_ntop(AF_INET6, any, small, sizeof small));
}

// Takes the port in host order and stores it in network order. ip has to be a numeric address,
// since inet_pton looks up no names. The storage type is large enough for both families, so tests
// can pass either through the same code.
sockaddr_storage v4(const char* ip, uint16_t port)
{
    sockaddr_storage ss {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin->sin_addr);
    return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port)
{
    // Zeroing the storage also leaves the flow label and scope id at 0, so two addresses built
    // from the same text and port are equal in these fields too.
    sockaddr_storage ss {};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sin6->sin6_addr);
    return ss;
}

// The result points into the argument and lives no longer than it. A temporary may be passed only
// when the pointer is used within the same full expression.
const sockaddr* sa(const sockaddr_storage& ss)
{
    return reinterpret_cast<const sockaddr*>(&ss);
}

TEST(SockAddr, NtopAppendsThePort)
{
    char buf[128];
    auto a = v4("10.0.0.1", 3478);
    ASSERT_NE(nullptr, sock_ntop(sa(a), buf, sizeof buf));
    EXPECT_STREQ("10.0.0.1:3478", buf);
    // The brackets keep the colons of the address apart from the one before the port, which IPv4
    // does not need.
    auto b = v6("2001:db8::1", 443);
    ASSERT_NE(nullptr, sock_ntop(sa(b), buf, sizeof buf));
    EXPECT_STREQ("[2001:db8:00:00:00:00:00:01]:443", buf);
    /* A buffer too small for the whole text gives no text at all. */
    char tiny[8];
    EXPECT_EQ(nullptr, sock_ntop(sa(a), tiny, sizeof tiny));
    sockaddr_storage unix_addr {};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(nullptr, sock_ntop(sa(unix_addr), buf, sizeof buf));
}

TEST(SockAddr, ComparisonsSeparateAddressFromPort)
{
    auto a = v4("10.0.0.1", 1000);
    auto a_other_port = v4("10.0.0.1", 2000);
    auto b = v4("10.0.0.2", 1000);
    auto c = v6("::1", 1000);
    EXPECT_EQ(0, sockaddr_cmp(sa(a), sa(a_other_port), sizeof a));
    EXPECT_NE(0, sockport_cmp(sa(a), sa(a_other_port), sizeof a));
    EXPECT_NE(0, sockaddr_cmp(sa(a), sa(b), sizeof a));
    EXPECT_EQ(0, sockport_cmp(sa(a), sa(b), sizeof a));
    // Different families give -1 from both comparisons, even though the ports here are the same
    // 1000.
    EXPECT_EQ(-1, sockaddr_cmp(sa(a), sa(c), sizeof a));
    EXPECT_EQ(-1, sockport_cmp(sa(a), sa(c), sizeof a));
    EXPECT_EQ(0, sockaddr_cmp(sa(c), sa(c), sizeof c));

    EXPECT_EQ(0, sockaddr_ip_cmp(sa(a), "10.0.0.1"));
    EXPECT_NE(0, sockaddr_ip_cmp(sa(a), "10.0.0.2"));
    // A different spelling of ::1 has to match, so the comparison cannot be one of plain text.
    EXPECT_EQ(0, sockaddr_ip_cmp(sa(c), "0::1"));

    // The getter returns the port in network order, while the setter below takes it in host order.
    // On a little-endian machine 1000 (0x03e8) is read back as 0xe803, or 59395, so callers need
    // ntohs before printing it.
    EXPECT_EQ(htons(1000), sockport_get(sa(a)));
    ASSERT_EQ(0, sockport_set(reinterpret_cast<sockaddr*>(&c), 4242));
    EXPECT_EQ(htons(4242), sockport_get(sa(c)));
    sockaddr_storage unix_addr {};
    unix_addr.ss_family = AF_UNIX;
    // A real port lies between 0 and 65535 in the returned int, so -1 cannot be mistaken for one.
    EXPECT_EQ(-1, sockport_get(sa(unix_addr)));
    EXPECT_EQ(-1, sockport_set(reinterpret_cast<sockaddr*>(&unix_addr), 1));
}

TEST(SockAddr, AddrPtonCopiesOnlyIntoStrictlyLargerBuffers)
{
    sockaddr_storage ss {};
    // len goes in as the capacity of the buffer and comes out as the length of the address. In
    // this first call the two are equal, and the function still returns 0: success alone does not
    // tell a caller that ss was filled.
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(0, addr_pton(AF_INET, SOCK_DGRAM, "127.0.0.1", "3478",
                           reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(sizeof(sockaddr_in), len);
    EXPECT_EQ(0, ss.ss_family); /* capacity equal to the length: nothing copied */

    len = sizeof ss;
    ASSERT_EQ(0, addr_pton(AF_INET, SOCK_DGRAM, "127.0.0.1", "3478",
                           reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(sizeof(sockaddr_in), len);
    char text[64];
    EXPECT_STREQ("127.0.0.1:3478", sock_ntop(sa(ss), text, sizeof text));

    // The capacity has to be set again before each call, because the last one left the IPv4 length
    // in len. On Linux that is 16, too little for the 28 bytes of a sockaddr_in6.
    len = sizeof ss;
    ASSERT_EQ(
        0, addr_pton_v2(AF_INET6, SOCK_STREAM, "::1", 80, reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(sizeof(sockaddr_in6), len);
    EXPECT_EQ(0, sockaddr_ip_cmp(sa(ss), "::1"));

    len = sizeof ss;
    EXPECT_EQ(-1, addr_pton(AF_INET, SOCK_DGRAM, "not an address", "1",
                            reinterpret_cast<sockaddr*>(&ss), &len));
}

TEST(SockAddr, FirstAddrinfoAllReportsFamiliesAndTypes)
{
    sockaddr_storage s4 {}, d4 {};
    int mask = get_first_addrinfo_all("127.0.0.1", "53", &s4, nullptr, &d4, nullptr);
    // Checked before the bits are: an error is -1, which has every bit set and would pass a test
    // for any single flag.
    ASSERT_GE(mask, 0);
    EXPECT_EQ(ADDRINFO_V4_STREAM | ADDRINFO_V4_DGRAM, mask);
    EXPECT_EQ(0, sockaddr_ip_cmp(sa(s4), "127.0.0.1"));
    EXPECT_EQ(htons(53), sockport_get(sa(d4)));
    EXPECT_EQ(-1,
              get_first_addrinfo_all("not an address", "53", nullptr, nullptr, nullptr, nullptr));
}

/* Listening socket on 127.0.0.1 with a kernel-chosen port. */
struct Listener {
    // -1 marks a listen that failed. A constructor cannot use the ASSERT macros, which return from
    // the function, so tests check fd before they rely on the port.
    int fd = -1;
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    Listener()
    {
        // Port 0 lets the kernel choose, so parallel runs do not collide. The number is known only
        // after getsockname has filled addr.
        fd = tcp_listen("127.0.0.1", "0", nullptr);
        if (fd >= 0)
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Listener()
    {
        if (fd >= 0)
            sock_close(fd);
    }
    // Gives decimal text, the form in which the connect helpers take a port; ntohs is needed
    // because sockport_get returns network order.
    std::string port() const { return std::to_string(ntohs((uint16_t)sockport_get(sa(addr)))); }
};

/* A loopback port with nobody listening: bound, never listened on, kept
 * open so that nobody else takes it during the test. */
struct DeadPort {
    // Members are initialised in the order of declaration, so all three are ready when the
    // constructor body binds the socket.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr = v4("127.0.0.1", 0);
    socklen_t len = sizeof(sockaddr_in);
    DeadPort()
    {
        // addr is used twice: it goes in with port 0 and getsockname overwrites it with the port
        // that was assigned.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~DeadPort() { close(fd); }
};

TEST(TcpHelpers, ConnectNonbReportsSuccessAndRefusal)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, connect_nonb(fd, sa(l.addr), l.len, 2));
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK); /* back to blocking */
    EXPECT_EQ(1, tcp_socket_isconnected(fd));
    sock_close(fd);

    /* A connect that completes with an error is a failure, not a success. */
    DeadPort dead;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Cleared first, so that ECONNREFUSED below must come from this connect and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(-1, connect_nonb(fd, sa(dead.addr), dead.len, 2));
    EXPECT_EQ(ECONNREFUSED, errno);
    // Blocking mode has to come back on the failure path too, or the caller would be left with a
    // socket in another mode than it passed in.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    sock_close(fd);
}

TEST(TcpHelpers, ConnectListenAndSendEverything)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    int c = tcp_connect("127.0.0.1", l.port().c_str());
    ASSERT_GE(c, 0);
    // One thread can connect first and accept afterwards: the kernel completes the handshake and
    // queues the connection on the listening socket.
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(1, tcp_socket_isconnected(c));

    EXPECT_EQ(0, readable_timeo_sec(s, 0)); /* nothing yet: polls and returns */
    EXPECT_GT(writable_timeo_sec(c, 0), 0);
    // Far more than one 8192-byte read, so the data crosses in many parts. The bytes i * 7 repeat
    // only after 256 positions, which makes lost or swapped parts show up in the comparison.
    std::string payload(200000, 'x');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)(i * 7);
    std::string got;
    // Reading needs its own thread: with nobody draining the other end, a send of this size could
    // fill the socket buffers and block. got belongs to the reader until join returns.
    std::thread reader([&] {
        char buf[8192];
        while (got.size() < payload.size()) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    });
    // The return value is the number of bytes left unsent, so 0 means complete success.
    EXPECT_EQ(0u, safe_send(c, payload.data(), payload.size()));
    reader.join();
    EXPECT_EQ(payload, got);

    /* A peer that is gone: the rest is reported unsent, and no SIGPIPE. */
    sock_close(s);
    size_t left = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first send after the peer closed can still succeed, because the kernel merely buffers
    // it. Failure shows once the reset has arrived, hence the repetition, with a deadline so that
    // the test ends in any case.
    while (left == 0 && std::chrono::steady_clock::now() < deadline)
        left = safe_send_T(c, payload.data(), payload.size(), 3);
    EXPECT_GT(left, 0u);
    sock_close(c);

    DeadPort dead;
    std::string dead_port = std::to_string(ntohs((uint16_t)sockport_get(sa(dead.addr))));
    EXPECT_EQ(-1, tcp_connect("127.0.0.1", dead_port.c_str()));
}

TEST(TcpHelpers, NonBlockingConnectReturnsAStartedSocket)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    // Both connects are started before the body first runs, because the list is built as a whole.
    for (int fd :
         {tcp_connect_nb("127.0.0.1", l.port().c_str()), tcp_connect_nb_addr(sa(l.addr))}) {
        ASSERT_GE(fd, 0);
        EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
        // Writable only says that the connect has finished, whether it worked or not; the next
        // check tells the two apart.
        EXPECT_GT(writable_timeo_sec(fd, 5), 0);
        EXPECT_EQ(1, tcp_socket_isconnected(fd));
        sock_close(fd);
    }
}

TEST(SocketOptions, TimeoutsBuffersAndNonSockets)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sock_setsndtimeo(fd, 3);
    timeval tv {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(3, tv.tv_sec);
    sock_setrcvtimeo(fd, 4);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(4, tv.tv_sec);
    ASSERT_EQ(0, sock_set_sndbuf(fd, 65536));
    // Linux reports double the size that was asked for, so the test accepts more than 65536 and
    // not only the exact value.
    EXPECT_GE(sock_get_sndbuf(fd), 65536);
    ASSERT_EQ(0, sock_set_rcvbuf(fd, 65536));
    EXPECT_GE(sock_get_rcvbuf(fd), 65536);
    // The flag means blocking: 0 sets O_NONBLOCK and 1 clears it.
    sock_setblock(fd, 0);
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    sock_setblock(fd, 1);
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    sock_close(fd);

    int pipefd[2];
    // A pipe is a valid descriptor but no socket, and the answer has to be a plain 0, not an error
    // code.
    ASSERT_EQ(0, pipe(pipefd));
    EXPECT_EQ(0, tcp_socket_isconnected(pipefd[0]));
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(UdpHelpers, SocketsAreBoundAtOnceAndReachEachOther)
{
    int a = udp_socket();
    ASSERT_GE(a, 0);
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len));
    EXPECT_EQ(AF_INET, addr.ss_family);
    // An ordinary UDP socket has no port until it is bound or first sends. This one needs its port
    // at once, since the peer below sends first.
    EXPECT_NE(0, sockport_get(sa(addr))); /* the system gave a port already */
    std::string port = std::to_string(ntohs((uint16_t)sockport_get(sa(addr))));

    int b = udp_connect("127.0.0.1", port.c_str());
    ASSERT_GE(b, 0);
    ASSERT_EQ(3, send(b, "hey", 3, 0));
    // Waiting with a limit first keeps the recv below from blocking for good if the datagram never
    // arrives.
    ASSERT_GT(readable_timeo_sec(a, 5), 0);
    char buf[8];
    EXPECT_EQ(3, recv(a, buf, sizeof buf, 0));

    sockaddr_storage to {};
    socklen_t tolen = 0;
    int c = udp_client("127.0.0.1", port.c_str(), &to, &tolen);
    ASSERT_GE(c, 0);
    EXPECT_EQ(sizeof(sockaddr_in), tolen);
    // Port 0 is good enough in the expected address, because sockaddr_cmp ignores ports.
    EXPECT_EQ(0, sockaddr_cmp(sa(to), sa(v4("127.0.0.1", 0)), tolen));

    socklen_t srvlen = 0;
    int s = udp_server("127.0.0.1", "0", &srvlen);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sizeof(sockaddr_in), srvlen);
    int d = udp_socket_v2(AF_INET6);
    ASSERT_GE(d, 0);
    for (int fd : {a, b, c, s, d})
        sock_close(fd);
}

TEST(TcpHelpers, ExistingSocketsConnectByNameAndPassiveSocketsBind)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, tcp_socket_connect(fd, "127.0.0.1", l.port().c_str()));
    EXPECT_EQ(1, tcp_socket_isconnected(fd));
    sock_close(fd);
    // A new socket, since the one above was connected and is now closed.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-1, tcp_socket_connect(fd, "not an address", "1"));
    sock_close(fd);

    int bound = tcp_socket("127.0.0.1", "0");
    ASSERT_GE(bound, 0);
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len));
    EXPECT_NE(0, sockport_get(sa(addr)));
    /* Bound but not listening: a connect to it is refused. */
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-1, connect_nonb(probe, sa(addr), len, 2));
    sock_close(probe);
    sock_close(bound);

    socklen_t addrlen = 0;
    // The last argument receives the length of the bound address; callers that do not need it pass
    // null, as the failing call below does.
    int l2 = tcp_listen_noreuse("127.0.0.1", "0", &addrlen);
    ASSERT_GE(l2, 0);
    EXPECT_EQ(sizeof(sockaddr_in), addrlen);
    sock_close(l2);
    EXPECT_EQ(-1, tcp_listen("not an address", "0", nullptr));
}

TEST(TcpHelpers, SocknamePrintWritesTheLocalAddress)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    testing::internal::CaptureStdout();
    sockname_print(l.fd);
    // getsockname fails on -1, which leads to the error line in the expected output.
    sockname_print(-1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("127.0.0.1:" + l.port() + "\nerror addr0\n", out);
}

TEST(UdpHelpers, ExistingSocketConnectsAndFirstAddrinfoResolves)
{
    socklen_t len = 0;
    int srv = udp_server_noreuse("127.0.0.1", "0", &len);
    ASSERT_GE(srv, 0);
    sockaddr_storage addr {};
    // The server helper left the address length in len, so the full capacity is restored before
    // getsockname reads it.
    len = sizeof addr;
    ASSERT_EQ(0, getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len));
    std::string port = std::to_string(ntohs((uint16_t)sockport_get(sa(addr))));
    int c = udp_socket();
    ASSERT_EQ(0, udp_socket_connect(c, "127.0.0.1", port.c_str()));
    ASSERT_EQ(2, send(c, "hi", 2, 0));
    ASSERT_GT(readable_timeo_sec(srv, 5), 0);
    char buf[4];
    EXPECT_EQ(2, recv(srv, buf, sizeof buf, 0));

    // The hints restrict the lookup to IPv6 datagram addresses, which is why the length has to be
    // that of a sockaddr_in6.
    addrinfo hints {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    sockaddr_storage first {};
    socklen_t firstlen = 0;
    ASSERT_EQ(0, get_first_addrinfo("::1", "9", &hints, &first, &firstlen));
    EXPECT_EQ(sizeof(sockaddr_in6), firstlen);
    EXPECT_EQ(0, sockaddr_ip_cmp(sa(first), "::1"));
    EXPECT_EQ(-1, get_first_addrinfo("not an address", "9", &hints, &first, &firstlen));
    sock_close(c);
    sock_close(srv);
}

}  // namespace
