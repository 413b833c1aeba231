// netlab_probe: a bare protocol client for the network lab. Logs in, asks
// both address-mapping ports for its public address, gets introduced to a
// peer through the server, sends it one relayed message and tries a direct
// UDP path. Prints one "key value" line per finding on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/proto/p2p_session.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"
#include "server_harness.h"

using namespace srvtest;

namespace {

// Runs one fixed scenario over a TCP control connection and a single UDP socket, and stops after
// the mapping query when no peer is named. The mapping query, the NAT opening and the direct pings
// share that UDP socket, so the address the server reports belongs to the port the peer will later
// reach. The session number from login is stamped into the p2p packets and checked in those that
// come back. The exit status is 2 for bad arguments and 1 for a failed connection, login,
// introduction or relay; a failed direct path is only printed.
struct options {
    std::string server;
    int tcp_port = 0;
    int udp_port[2] = {0, 0};
    std::string name, peer;
    bool initiate = false;
    int wait_sec = 10;
};

void usage()
{
    std::fprintf(stderr, "usage: netlab_probe --server IP --tcp-port P --udp P0,P1 --name NAME\n"
                         "                    [--peer NAME [--initiate]] [--wait SECONDS]\n");
}

// Numbers go through atoi, so text that is not a number becomes 0 and fails the range test at the
// end. A repeated option overwrites the earlier value.
bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--initiate") {
            o.initiate = true;
            continue;
        }
        // The options from here on take a value. A trailing one is rejected before argv[argc], a
        // null pointer, could be turned into a string.
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--server")
            o.server = v;
        else if (a == "--tcp-port")
            o.tcp_port = std::atoi(v.c_str());
        else if (a == "--udp") {
            if (std::sscanf(v.c_str(), "%d,%d", &o.udp_port[0], &o.udp_port[1]) != 2)
                return false;
        } else if (a == "--name")
            o.name = v;
        else if (a == "--peer")
            o.peer = v;
        else if (a == "--wait")
            o.wait_sec = std::atoi(v.c_str());
        else
            return false;
    }
    // The peer name is not required, because run treats an empty one as a request for the mapping
    // query alone.
    return !o.server.empty() && o.tcp_port > 0 && o.udp_port[0] > 0 && o.udp_port[1] > 0 &&
           !o.name.empty() && o.wait_sec > 0;
}

sockaddr_in addr_of(const std::string& ip, int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// False covers both a time-out and a failed poll. True can also mean an error condition on the
// socket, so callers must still check what recvfrom returns.
bool wait_readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Packs a type header and a session body one after the other into one datagram. Protobuf has no
// outer framing, so direct_path can unpack the same bytes once as each message type.
bytes p2p_msg(int type, const std::string& name, uint32_t session, uint32_t dst_session,
              const std::string& dst_name)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    head.type = static_cast<Ravuz__Udp__TypeE>(type);
    Ravuz__P2psession body = RAVUZ__P2PSESSION__INIT;
    // The generated struct wants char*, but packing only reads the text. The strings need to live
    // only until the pack calls return.
    body.name = const_cast<char*>(name.c_str());
    body.session = session;
    body.dst_session = dst_session;
    body.dst_name = const_cast<char*>(dst_name.c_str());
    size_t hl = protobuf_c_message_get_packed_size(&head.base);
    bytes out(hl + protobuf_c_message_get_packed_size(&body.base));
    protobuf_c_message_pack(&head.base, out.data());
    protobuf_c_message_pack(&body.base, out.data() + hl);
    return out;
}

struct mapped {
    std::string ip;
    uint32_t port = 0;
};

// Both server ports, resent every half second, as the client's check does.
bool map_address(int ufd, const options& o, mapped out[2])
{
    bytes req = msg_getmapaddr();
    bool got[2] = {false, false};
    auto deadline = clock::now() + std::chrono::seconds(o.wait_sec);
    while ((!got[0] || !got[1]) && clock::now() < deadline) {
        for (int i = 0; i < 2; i++) {
            // Only the port that has not answered yet is asked again.
            if (got[i])
                continue;
            sockaddr_in srv = addr_of(o.server, o.udp_port[i]);
            sendto(ufd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
        }
        auto round_end = clock::now() + std::chrono::milliseconds(500);
        // A round ends after 500 ms or at the first 100 ms without a packet, so in silence the
        // next requests go out after about 100 ms.
        while (clock::now() < round_end && wait_readable(ufd, 100)) {
            uint8_t buf[2048];
            sockaddr_in from {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0)
                continue;
            Ravuz__Mapaddr* m = ravuz__mapaddr__unpack(nullptr, static_cast<size_t>(n), buf);
            if (m == nullptr)
                continue;
            for (int i = 0; i < 2; i++) {
                // The source port tells which server port answered. A second reply caused by a
                // resend is ignored, so the first answer stands.
                if (ntohs(from.sin_port) == o.udp_port[i] && !got[i]) {
                    got[i] = true;
                    out[i].ip = m->ip ? m->ip : "";
                    out[i].port = m->port;
                }
            }
            ravuz__mapaddr__free_unpacked(m, nullptr);
        }
    }
    return got[0] && got[1];
}

// PEERINFO from `peer`, skipping anything else; false on time-out.
bool wait_peerinfo(tcp_client& c, const std::string& peer, peerinfo_t& pi, int ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    while (clock::now() < deadline) {
        tcp_msg m;
        // The remaining time is recomputed for each message, so a stream of unrelated messages
        // cannot stretch the wait beyond the deadline.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        // The rest can round down to 0 ms or turn negative between the loop test and the
        // subtraction; 1 ms is then used instead.
        if (!c.recv_msg(m, left > 0 ? left : 1))
            return false;
        // A PEERINFO from someone else may already have been decoded into pi, so its contents
        // count only when the result is true.
        if (m.type == RAVUZ__TCP__TYPE_E__PEERINFO && decode_peerinfo(m.raw, pi) && pi.name == peer)
            return true;
    }
    return false;
}

// The initiator pings the peer's public address; the answering side waits
// to be pinged and then pings back where the ping came from. True once a
// pong has come back (both directions work).
bool direct_path(int ufd, const options& o, uint32_t session, const peerinfo_t& pi,
                 std::string& from_text)
{
    sockaddr_in to = addr_of(pi.ip, static_cast<int>(pi.port));
    // Only the initiator has a target from the start. The answering side sends nothing here until
    // a ping shows it where to aim.
    bool aim = o.initiate, answered = false, lingering = false;
    bytes ping = p2p_msg(RAVUZ__UDP__TYPE_E__P2P_PING, o.name, session, pi.session, o.peer);
    bytes pong = p2p_msg(RAVUZ__UDP__TYPE_E__P2P_PONG, o.name, session, pi.session, o.peer);
    auto deadline = clock::now() + std::chrono::seconds(o.wait_sec);
    while (clock::now() < deadline) {
        // Once both directions work, stay a little to answer the peer's
        // pings in case our pongs were lost.
        if (answered && !lingering) {
            // Set once, so the deadline moves a single time. With a 10 second wait and a pong
            // after 0.3 seconds, the loop ends near 2.3 seconds.
            lingering = true;
            deadline = clock::now() + std::chrono::seconds(2);
        }
        if (aim)
            sendto(ufd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto round_end = clock::now() + std::chrono::milliseconds(200);
        while (clock::now() < round_end && wait_readable(ufd, 50)) {
            uint8_t buf[2048];
            sockaddr_in from {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0)
                continue;
            Ravuz__Udp* h = ravuz__udp__unpack(nullptr, static_cast<size_t>(n), buf);
            Ravuz__P2psession* m = ravuz__p2psession__unpack(nullptr, static_cast<size_t>(n), buf);
            // The packet must carry the peer's name and session and be addressed to our own
            // session. Other traffic on the shared socket is dropped here.
            if (h != nullptr && m != nullptr && m->name && o.peer == m->name &&
                m->session == pi.session && m->dst_session == session) {
                char text[64];
                std::snprintf(text, sizeof text, "%s:%d", inet_ntoa(from.sin_addr),
                              ntohs(from.sin_port));
                from_text = text;
                if (h->type == RAVUZ__UDP__TYPE_E__P2P_PONG)
                    answered = true;
                if (h->type == RAVUZ__UDP__TYPE_E__P2P_PING) {
                    sendto(ufd, pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           fl);
                    // The ping's real source replaces the address learned from the server, since a
                    // NAT may use another port towards us. If the server said port 40000 and the
                    // ping came from 40012, later pings go to 40012.
                    to = from;
                    aim = true;
                }
            }
            // Each unpack can fail on its own, so each result is freed separately.
            if (h)
                ravuz__udp__free_unpacked(h, nullptr);
            if (m)
                ravuz__p2psession__free_unpacked(m, nullptr);
        }
    }
    return answered;
}

// Opens our own NAT's mapping towards the peer with pings that expire on
// the way, so that the peer's first packets find the door open instead of
// leaving a stale entry in our NAT's connection table.
void open_own_nat(int ufd, const options& o, uint32_t session, const peerinfo_t& pi)
{
    sockaddr_in to = addr_of(pi.ip, static_cast<int>(pi.port));
    bytes ping = p2p_msg(RAVUZ__UDP__TYPE_E__P2P_PING, o.name, session, pi.session, o.peer);
    int low = 2, normal = 64;
    // A TTL of 2 lets the ping pass our own NAT as the first router and expire at the second one.
    setsockopt(ufd, IPPROTO_IP, IP_TTL, &low, sizeof low);
    for (int i = 0; i < 3; i++)
        sendto(ufd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The TTL belongs to the socket, not to one packet. Left at 2, it would also kill the pings
    // that direct_path sends later.
    setsockopt(ufd, IPPROTO_IP, IP_TTL, &normal, sizeof normal);
}

int run(const options& o)
{
    tcp_client c(o.tcp_port, o.server);
    if (!c.connected()) {
        std::printf("error cannot connect to %s:%d\n", o.server.c_str(), o.tcp_port);
        return 1;
    }
    uint32_t session = c.login(o.name, "");
    if (session == 0) {
        std::printf("error login failed\n");
        return 1;
    }
    std::printf("session %08X\n", session);
    // Output to a pipe or file is block-buffered, so without the flush a reader would not see this
    // finding during the waits that follow.
    std::fflush(stdout);

    int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = addr_of("0.0.0.0", 0);
    // Port 0 lets the kernel pick one local port. Both queries leave from it, which makes the two
    // mappings comparable.
    bind(ufd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    mapped m[2];
    int nat_type = -1;
    if (map_address(ufd, o, m)) {
        std::printf("mapaddr0 %s:%u\nmapaddr1 %s:%u\n", m[0].ip.c_str(), m[0].port, m[1].ip.c_str(),
                    m[1].port);
        // Ports 40000 and 40000 give type 0, 40000 and 40001 give type 1. Two different addresses,
        // or a time-out, leave it at -1.
        if (m[0].ip == m[1].ip)
            nat_type = m[0].port == m[1].port ? 0 : 1;
    } else {
        std::printf("mapaddr timeout\n");
    }
    std::printf("nat_type %d\n", nat_type);
    std::fflush(stdout);
    if (o.peer.empty()) {
        close(ufd);
        return 0;
    }

    // The initiator repeats its CONNECT until the peer is logged in and answers.
    std::string ip = nat_type == 0 ? m[0].ip : "";
    uint32_t port = nat_type == 0 ? m[0].port : 0;
    peerinfo_t pi;
    bool introduced = false;
    auto deadline = clock::now() + std::chrono::seconds(o.wait_sec);
    while (!introduced && clock::now() < deadline) {
        if (o.initiate && !c.send_frame(msg_connect(o.peer, true, ip, port)))
            break;
        // The initiator waits one second per CONNECT it sends, while the answering side spends its
        // whole wait in a single call and sends nothing yet.
        introduced = wait_peerinfo(c, o.peer, pi, o.initiate ? 1000 : o.wait_sec * 1000);
    }
    if (!introduced) {
        std::printf("introduction timeout\n");
        close(ufd);
        return 1;
    }
    if (!o.initiate) {
        // The NAT is opened before our CONNECT goes out, because that message is what lets the
        // peer start pinging.
        if (!pi.ip.empty())
            open_own_nat(ufd, o, session, pi);
        c.send_frame(msg_connect(o.peer, false, ip, port));
    }
    std::printf("peer %s %s:%u session %08X\n", pi.name.c_str(), pi.ip.c_str(), pi.port,
                pi.session);
    std::fflush(stdout);

    // One relayed message each way proves the control path through both NATs.
    bytes hello = {'h', 'i'};
    c.send_frame(msg_data(session, o.name, pi.session, o.peer, hello));
    bool relayed = false;
    tcp_msg msg;
    // The time-out starts anew with each message, so it limits the silence between messages and
    // not the whole wait.
    while (!relayed && c.recv_msg(msg, o.wait_sec * 1000)) {
        std::string src;
        uint32_t ssrc = 0;
        bytes payload;
        relayed = msg.type == RAVUZ__TCP__TYPE_E__DATA &&
                  decode_data(msg.raw, src, ssrc, payload) && src == o.peer && payload == hello;
    }
    std::printf("relay %s\n", relayed ? "ok" : "failed");
    std::fflush(stdout);

    std::string from;
    if (pi.ip.empty())
        std::printf("p2p failed (no peer address)\n");
    else if (direct_path(ufd, o, session, pi, from))
        std::printf("p2p ok %s\n", from.c_str());
    else
        std::printf("p2p failed\n");
    close(ufd);
    return relayed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the server has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    return run(o);
}
