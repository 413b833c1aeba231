/*
 * The tunnel across a cluster: alice logs in to one ravuz-server, bob to
 * another (or to a third behind it), both behind one real redis-server;
 * alice maps bob's echo service, and 32 MiB go each way intact over the
 * relay between the servers and over the direct path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_harness.h"
#include "ravuz_client.h"
#include "server_harness.h"
#include "tcp_util.h"
#include "tunlink.h"
#include "tunlink/tunlink_client.h"

using tcp_util::wait_until;

namespace {

// Runs one bulk echo through a tunnel whose two ends sit on different cluster members, once per
// layout. SetUp builds the chain in order: redis, the servers, the echo service, both logins, then
// alice's mapping of a free local port. The tunlink callbacks find their Host through the user
// pointer and record path reports and session statistics under its mutex, while the test body
// polls those records. TearDown logs both hosts out and waits for their exit callbacks before the
// fixture goes away.
struct Host {
    tunlink_context_t* ctx = nullptr;
    std::mutex mu;
    std::vector<int> p2p;
    std::vector<tunlink_session_stats> closed;
    // Atomic because on_exit raises it and TearDown polls it, both without taking mu.
    std::atomic<int> exited {0};

    static void on_exit(void* u) { ((Host*)u)->exited++; }
    static void on_p2p(void* u, const char*, int, int r)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        h->p2p.push_back(r);
    }
    static void on_close(void* u, const char*, int, const tunlink_session_stats* st)
    {
        Host* h = (Host*)u;
        std::lock_guard<std::mutex> lk(h->mu);
        h->closed.push_back(*st);
    }
    static void on_release(void*) { }
    static int on_accept(void*, const char*, uint32_t) { return 0; }
    // v must be one of this Host's own vectors, since mu guards only those. The mutex is not
    // recursive, so a caller must not hold it already.
    size_t count(const std::vector<int>& v)
    {
        std::lock_guard<std::mutex> lk(mu);
        return v.size();
    }
};

void* no_p2p_test(void*, const char*, int)
{
    return nullptr;
}

// Copies the real transport and swaps only the start of the direct path test for one that returns
// null, so everything else runs as in the Direct layouts. The copy is static, which keeps the
// pointer handed to both logins valid after this returns.
const tunlink_transport_t& relay_only()
{
    static tunlink_transport_t tp = [] {
        tunlink_transport_t t = tunlink_ravuz_transport;
        t.p2p_test_start = no_p2p_test;
        return t;
    }();
    return tp;
}

enum class Path { Relay, Direct };

struct Layout {
    Path path;
    // With 2 both servers have a host; with 3 the middle one has none, so alice and bob are still
    // on different members.
    int servers;  // alice on the first, bob on the last
};

class ClusterTunnel : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        ravuz_client_set_passwd_file("/nonexistent/cluster-tunnel.passwd");
        ASSERT_TRUE(redis.ready());
        for (int i = 0; i < GetParam().servers; i++) {
            servers.push_back(
                std::make_unique<srvtest::server_process>(clustertest::member_args(redis, secret)));
            ASSERT_TRUE(servers.back()->ready());
        }
        ASSERT_TRUE(svc.start());
        const tunlink_transport_t* tp = GetParam().path == Path::Relay ? &relay_only()
                                                                       : &tunlink_ravuz_transport;
        login(alice, "alice", *servers.front(), tp);
        login(bob, "bob", *servers.back(), tp);
        local_port = tcp_util::free_port();
        tunlink_port_map pm {svc.port, local_port};
        ASSERT_EQ(tunlink_client_start(alice.ctx, "bob", &pm, 1, Host::on_release, &alice), 0);
    }

    void TearDown() override
    {
        // gtest calls TearDown even when SetUp stopped at a failed assertion, so a host that never
        // logged in still has a null ctx here.
        for (Host* h : {&alice, &bob})
            if (h->ctx != nullptr)
                tunlink_client_logout(h->ctx);
        // The exit callbacks write into alice and bob, which are members of this fixture. Waiting
        // here keeps the Hosts alive until both counts have reached one.
        EXPECT_TRUE(wait_until(
            [&] {
                return (alice.ctx == nullptr || alice.exited == 1) &&
                       (bob.ctx == nullptr || bob.exited == 1);
            },
            30));
        ravuz_client_set_passwd_file(NULL);
    }

    void login(Host& h, const char* name, const srvtest::server_process& s,
               const tunlink_transport_t* tp)
    {
        // p keeps bare pointers into these strings, so they have to live until the login call
        // below has returned.
        std::string port = std::to_string(s.tcp_port()), u0 = std::to_string(s.udp_port(0)),
                    u1 = std::to_string(s.udp_port(1));
        tunlink_login_param p {};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.name = name;
        p.psw = "";
        p.udp_host = "127.0.0.1";
        p.udp_port = u0.c_str();
        p.udp_port2 = u1.c_str();
        p.exit_cb = Host::on_exit;
        p.usrdata = &h;
        p.d2p_rn = 255;
        h.ctx = tunlink_client_login_tls_tp(&p, nullptr, tp);  // the test servers speak in clear
        ASSERT_NE(h.ctx, nullptr) << "login of " << name;
        // The callbacks are set before SetUp starts the mapping, so the path report of the first
        // connection cannot be missed.
        tunlink_client_set_p2p_connect_cb(h.ctx, Host::on_p2p);
        tunlink_client_set_session_close_cb(h.ctx, Host::on_close);
        tunlink_client_set_accept_cb(h.ctx, Host::on_accept);
    }

    // Members are destroyed in reverse order: the servers end before the secret file and the redis
    // they were started with are removed.
    clustertest::redis_process redis;
    clustertest::secret_file secret {"cluster tunnel test secret, 32 bytes"};
    std::vector<std::unique_ptr<srvtest::server_process>> servers;
    Host alice, bob;
    tcp_util::EchoServer svc;
    uint16_t local_port = 0;
};

TEST_P(ClusterTunnel, BulkBothWaysIntact)
{
    int fd = tcp_util::connect_port(local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return alice.count(alice.p2p) == 1; }, 30)) << "no path report";
    {
        std::lock_guard<std::mutex> lk(alice.mu);
        EXPECT_EQ(alice.p2p[0], GetParam().path == Path::Direct ? 0 : -1);
    }
    const size_t size = 32u << 20;
    tcp_util::Digests d;
    EXPECT_EQ(tcp_util::echo_on_fd(fd, size, 14, 300000, &d), "");
    EXPECT_EQ(d.sent, d.received);
    // Closing the local end is what ends the session and brings on_close with its statistics, so
    // it has to come before the wait.
    close(fd);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lk(alice.mu);
            return alice.closed.size() == 1;
        },
        30));
    tunlink_session_stats st = alice.closed[0];
    if (GetParam().path == Path::Relay) {
        // The echo sends back what it gets, so the relay must count exactly 33554432 bytes in each
        // direction.
        EXPECT_EQ(st.relay_tx_bytes, size);
        EXPECT_EQ(st.relay_rx_bytes, size);
    } else {
        // Part of the data may still take the relay here, so only the sum of both paths is held
        // against the size, and the direct path must have carried something.
        EXPECT_GT(st.p2p_tx_bytes, 0u);
        EXPECT_GE(st.p2p_tx_bytes + st.relay_tx_bytes, size);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ClusterTunnel,
                         ::testing::Values(Layout {Path::Relay, 2}, Layout {Path::Direct, 2},
                                           Layout {Path::Relay, 3}),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                             // gtest wants unique names of letters, digits and underscores; this
                             // gives Relay2Servers, Direct2Servers and Relay3Servers.
                             return std::string(i.param.path == Path::Relay ? "Relay" : "Direct") +
                                    std::to_string(i.param.servers) + "Servers";
                         });

}  // namespace
