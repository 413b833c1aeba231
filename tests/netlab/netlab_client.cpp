// netlab_client: the rendezvous client library in the network lab. Logs in,
// gets introduced to a peer, reports the address check, exchanges one
// relayed message and probes the direct path the way the port mapping does.
// Prints one "key value" line per finding on standard output (between the
// library's own log lines).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ravuz/client.h"
#include "ravuz_client.h"

namespace {

struct options {
    std::string server, tcp_port = "7000", udp0 = "7001", udp1 = "7002";
    std::string name, peer;
    bool initiate = false;
    int wait_sec = 10;
};

// What the callbacks saw; they run on the client's threads.
struct seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string peer;
    bool online = false, relayed = false, direct = false, exited = false;
};

using clock_type = std::chrono::steady_clock;

int on_reliable(void* u, const char* name, const uint8_t* data, uint16_t len)
{
    auto* s = static_cast<seen*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->peer == name && len == 2 && std::memcmp(data, "hi", 2) == 0)
        s->relayed = true;
    s->cv.notify_all();
    return 0;
}

int on_unreliable(void* u, const char* name, const uint8_t* data, uint16_t len)
{
    auto* s = static_cast<seen*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->peer == name && len == 6 && std::memcmp(data, "direct", 6) == 0)
        s->direct = true;
    s->cv.notify_all();
    return 0;
}

int on_online(void* u, const char* name)
{
    auto* s = static_cast<seen*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->peer == name)
        s->online = true;
    s->cv.notify_all();
    return 0;
}

int on_offline(void*, const char*)
{
    return 0;
}

int on_exit_cb(void* u)
{
    auto* s = static_cast<seen*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    s->exited = true;
    s->cv.notify_all();
    return 0;
}

template <class Pred>
bool wait_for(seen& s, int ms, Pred pred)
{
    std::unique_lock<std::mutex> lk(s.mu);
    return s.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred() || s.exited; }) &&
           pred();
}

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--initiate") {
            o.initiate = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--server")
            o.server = v;
        else if (a == "--tcp-port")
            o.tcp_port = v;
        else if (a == "--udp") {
            size_t comma = v.find(',');
            if (comma == std::string::npos)
                return false;
            o.udp0 = v.substr(0, comma);
            o.udp1 = v.substr(comma + 1);
        } else if (a == "--name")
            o.name = v;
        else if (a == "--peer")
            o.peer = v;
        else if (a == "--wait")
            o.wait_sec = std::atoi(v.c_str());
        else
            return false;
    }
    return !o.server.empty() && !o.name.empty() && !o.peer.empty() && o.wait_sec > 0;
}

// Probes as a mapping session does: step1, then up to a second for an answer.
bool probe(ravuz_client_t* c, const options& o)
{
    ravuz_client_node_t* node = ravuz_client_p2p_test_start(c, o.peer.c_str(), o.wait_sec);
    if (node == nullptr)
        return false;
    int r = 0;
    for (int i = 0; i < o.wait_sec && r == 0; i++) {
        ravuz_client_p2p_test_step1(node, c, o.peer.c_str());
        r = ravuz_client_p2p_test_step2(node, 1);
    }
    ravuz_client_p2p_test_done(node);
    return r == 1;
}

int run(const options& o)
{
    seen s;
    s.peer = o.peer;
    ravuz_client_t* c = ravuz_client_create();
    ravuz_client_set_usrdata(c, &s);
    ravuz_client_set_reliablemsg_cb(c, on_reliable);
    ravuz_client_set_unreliablemsg_cb(c, on_unreliable);
    ravuz_client_set_peeronline_cb(c, on_online);
    ravuz_client_set_peeroffline_cb(c, on_offline);
    ravuz_client_set_exit_cb(c, on_exit_cb);
    ravuz_client_set_udp_server(c, o.server.c_str(), o.udp0.c_str(), o.udp1.c_str());
    // The answering side's first probe must die behind its own NAT: the lab's
    // public segment is two hops away.
    ravuz_client_set_d2p_rn(c, 2);
    if (ravuz_client_login(c, o.server.c_str(), o.tcp_port.c_str(), o.name.c_str(), "",
                           o.wait_sec) != 0) {
        std::printf("login failed\n");
        ravuz_client_free(c);
        return 1;
    }
    std::printf("login ok\n");

    bool introduced = false;
    auto deadline = clock_type::now() + std::chrono::seconds(o.wait_sec);
    if (o.initiate) {
        // The peer may not be logged in yet: ask again until it answers.
        uint32_t ps = 0;
        while (!introduced && clock_type::now() < deadline)
            introduced = ravuz_client_connect(c, o.peer.c_str(), 2, &ps) == 0;
    } else {
        introduced = wait_for(s, o.wait_sec * 1000, [&] { return s.online; });
    }
    ravuz_client_nc(c, o.wait_sec);
    struct client_mapped m;
    client_mapped_get(c, &m);
    std::printf("mapped %s:%u\nnat_type %d\n", m.ip, m.port, m.nat_type);
    std::printf("introduction %s\n", introduced ? "ok" : "failed");
    std::fflush(stdout);
    int rc = introduced ? 0 : 1;
    if (introduced) {
        // The initiator speaks first: when its introduction is through, the
        // answering side is known to it, while the reverse may still be on
        // its way. The answering side replies to what it got.
        bool relayed = false;
        if (o.initiate) {
            relayed = ravuz_client_send(c, o.peer.c_str(), 0, "hi", 2) == 2 &&
                      wait_for(s, o.wait_sec * 1000, [&] { return s.relayed; });
        } else {
            relayed = wait_for(s, o.wait_sec * 1000, [&] { return s.relayed; }) &&
                      ravuz_client_send(c, o.peer.c_str(), 0, "hi", 2) == 2;
        }
        std::printf("relay %s\n", relayed ? "ok" : "failed");
        std::fflush(stdout);
        if (!relayed)
            rc = 1;
        if (probe(c, o)) {
            // Keep sending for a while: the peer may still be probing.
            bool direct = false;
            for (int i = 0; i < o.wait_sec * 5 && !direct; i++) {
                ravuz_client_p2p_send(c, o.peer.c_str(), 0, "direct", 6);
                direct = wait_for(s, 200, [&] { return s.direct; });
            }
            std::printf("p2p ok\np2p data %s\n", direct ? "ok" : "failed");
            // Let the peer's last direct message find us still here.
            for (int i = 0; i < 10; i++) {
                ravuz_client_p2p_send(c, o.peer.c_str(), 0, "direct", 6);
                usleep(100000);
            }
        } else {
            std::printf("p2p failed\n");
        }
    }
    std::fflush(stdout);
    ravuz_client_free(c);
    std::printf("client freed\n");
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(
            stderr,
            "usage: netlab_client --server IP [--tcp-port P] [--udp P0,P1] --name NAME --peer NAME\n"
            "                     [--initiate] [--wait SECONDS]\n");
        return 2;
    }
    return run(o);
}
