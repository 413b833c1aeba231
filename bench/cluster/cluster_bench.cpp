/*
 * Cluster benchmark on loopback: what it costs when the two ends of a mapping
 * are logged in to different servers behind one Redis, and what logins cost
 * on one server and on three.
 *
 *   relay:  a mapped connection over the relay only, echoed, N MiB each way:
 *           one server alone, two hosts on one member of a cluster, two hosts
 *           on two members
 *   intro:  CONNECT -> PEERINFO -> CONNECT -> PEERINFO between two bare
 *           clients, same layouts; median and 99th percentile
 *   logins: N bare logins at once, then idle: logins per second, resident
 *           memory of the servers (and of Redis) per login; one server alone
 *           and three members
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "cluster_harness.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz_client.h"
#include "server_harness.h"
#include "tcp_util.h"
#include "tunlink.h"
#include "tunlink/tunlink_client.h"

using Clock = std::chrono::steady_clock;

namespace {

const char kSecret[] = "cluster bench secret, not for production";
// Zero goes to each limit option, because every client here connects from loopback and would share
// one per-address count.
const std::vector<std::string> kNoLimits = {"--max-conns",  "0", "--max-per-addr", "0",
                                            "--max-unauth", "0", "--login-rate",   "0"};

// The relay and introduction table uses Alone, OneMember and TwoMembers; the login table uses
// Alone, SoleMember and ThreeMembers.
enum class Layout { Alone, SoleMember, OneMember, TwoMembers, ThreeMembers };

// The default case serves ThreeMembers, so a new enumerator would get that label until it has its
// own case.
const char* layout_name(Layout l)
{
    switch (l) {
    case Layout::Alone:
        return "1 server, no Redis";
    case Layout::SoleMember:
        return "1 member, Redis";
    case Layout::OneMember:
        return "1 member of 2, both ends on it";
    case Layout::TwoMembers:
        return "2 members, one end on each";
    default:
        return "3 members, logins spread";
    }
}

/* The servers of one layout; each end logs in to ends[0] or ends[1]. */
struct Setup {
    // Declaration order matters: members are destroyed in reverse, so the servers go before the
    // secret file and the Redis they were started with.
    std::unique_ptr<clustertest::redis_process> redis;
    std::unique_ptr<clustertest::secret_file> secret;
    std::vector<std::unique_ptr<srvtest::server_process>> servers;
    // Borrowed pointers into `servers`, valid only after start() has returned true and as long as
    // this Setup lives.
    srvtest::server_process* ends[2] = {nullptr, nullptr};

    // Call it once per Setup, since it appends to `servers`. On false, whatever was already
    // created stays owned here and goes with the Setup.
    bool start(Layout l)
    {
        // The count of cluster members, where 0 means no Redis at all. OneMember and TwoMembers
        // both fall through to 2, so they run the same servers and differ only in where the second
        // end logs in.
        int members = l == Layout::Alone          ? 0
                      : l == Layout::SoleMember   ? 1
                      : l == Layout::ThreeMembers ? 3
                                                  : 2;
        if (members > 0) {
            redis = std::make_unique<clustertest::redis_process>();
            secret = std::make_unique<clustertest::secret_file>(kSecret);
            if (!redis->ready())
                return false;
        }
        // Alone has 0 members but still needs one server, hence the max.
        for (int i = 0; i < std::max(members, 1); i++) {
            std::vector<std::string> args = kNoLimits;
            if (members > 0) {
                std::vector<std::string> m = clustertest::member_args(*redis, *secret);
                args.insert(args.end(), m.begin(), m.end());
            }
            servers.push_back(std::make_unique<srvtest::server_process>(args));
            if (!servers.back()->ready())
                return false;
        }
        ends[0] = servers[0].get();
        // Only TwoMembers separates the ends. ThreeMembers leaves both on the first server, which
        // does no harm because logins() picks from `servers` directly.
        ends[1] = l == Layout::TwoMembers ? servers[1].get() : servers[0].get();
        return true;
    }

    // Counts every server of the layout, including one that nobody logs in to; Redis is not part
    // of the sum.
    long rss_kib() const
    {
        long sum = 0;
        for (const auto& s : servers)
            sum += s->rss_kib();
        return sum;
    }

    // Gives 0 without Redis, and also when the connection or the reply fails.
    long long redis_bytes() const
    {
        if (!redis)
            return 0;
        struct timeval tv = {2, 0};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", redis->port(), tv);
        long long v = 0;
        if (c != nullptr && c->err == 0) {
            auto* r = (redisReply*)redisCommand(c, "INFO memory");
            if (r != nullptr && r->type == REDIS_REPLY_STRING) {
                // The colon keeps longer names such as used_memory_human from matching. The text
                // is 12 characters long, so p + 12 is the first digit, and atoll stops at the line
                // end.
                const char* p = strstr(r->str, "used_memory:");
                if (p != nullptr)
                    v = atoll(p + 12);
            }
            if (r != nullptr)
                freeReplyObject(r);
        }
        if (c != nullptr)
            redisFree(c);
        return v;
    }
};

// Takes the place of p2p_test_start in login(): it starts nothing, so the mapping stays on the
// relay being measured.
void* no_p2p_test(void*, const char*, int)
{
    return nullptr;
}

int serve_all(void*, const char*, uint32_t)
{
    return 0;
}

void on_release(void*) { }

// Returns null when the login fails; otherwise the caller has to log the context out.
tunlink_context_t* login(const srvtest::server_process& s, const char* name)
{
    // Static because the client is handed a pointer to this table: it is built once, on the first
    // login, and outlives every context.
    static tunlink_transport_t relay_only = [] {
        tunlink_transport_t t = tunlink_ravuz_transport;
        t.p2p_test_start = no_p2p_test;
        return t;
    }();
    // These strings are named locals because `p` keeps only their c_str() pointers, which must
    // hold until the login call returns.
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
    p.d2p_rn = 255;
    tunlink_context_t* ctx = tunlink_client_login_tls_tp(&p, nullptr, &relay_only);
    if (ctx != nullptr)
        tunlink_client_set_accept_cb(ctx, serve_all);
    return ctx;
}

/* MB/s each way of a relayed, echoed transfer of `mib` MiB. */
double relay_throughput(const Setup& st, size_t mib)
{
    // Any step that fails leaves the result at -1, which the table prints as it is.
    tcp_util::EchoServer svc;
    if (!svc.start())
        return -1;
    tunlink_context_t* a = login(*st.ends[0], "alice");
    tunlink_context_t* b = login(*st.ends[1], "bob");
    double mbps = -1;
    uint16_t local = tcp_util::free_port();
    tunlink_port_map pm {svc.port, local};
    // Bob must be logged in before Alice starts the mapping to him, and the mapping must exist
    // before anything connects to `local`.
    if (a != nullptr && b != nullptr &&
        tunlink_client_start(a, "bob", &pm, 1, on_release, nullptr) == 0) {
        int fd = tcp_util::connect_port(local);
        if (fd >= 0) {
            auto t0 = Clock::now();
            // The clock covers the whole round trip, but the rate counts the bytes of one
            // direction: 64 MiB is 67.1 million bytes, so 0.5 s gives 134.2 MB/s.
            std::string err = tcp_util::echo_on_fd(fd, mib << 20, 7, 600000);
            double s = std::chrono::duration<double>(Clock::now() - t0).count();
            close(fd);
            if (err.empty())
                mbps = (double)(mib << 20) / 1e6 / s;
            else
                fprintf(stderr, "relay: %s\n", err.c_str());
        }
    }
    // Each context is checked by itself, since one login may have worked and the other not.
    if (a != nullptr)
        tunlink_client_logout(a);
    if (b != nullptr)
        tunlink_client_logout(b);
    return mbps;
}

// Messages of other types read on the way are dropped, so a caller cannot wait for them
// afterwards. False means that recv_msg gave up first.
bool recv_type(srvtest::tcp_client& c, int type)
{
    srvtest::tcp_msg m;
    while (c.recv_msg(m))
        if (m.type == type)
            return true;
    return false;
}

/* Median and 99th percentile, in microseconds, of a full introduction. */
void intro_latency(const Setup& st, int pairs, int rounds, double* median, double* p99)
{
    std::vector<double> us;
    for (int p = 0; p < pairs; p++) {
        std::string an = "a" + std::to_string(p), bn = "b" + std::to_string(p);
        // Both connections last for one pair and close before the next pair logs in.
        srvtest::tcp_client a(st.ends[0]->tcp_port()), b(st.ends[1]->tcp_port());
        // A login result of 0 is a failure; it ends the whole measurement, keeping the samples
        // gathered so far.
        if (a.login(an) == 0 || b.login(bn) == 0)
            break;
        for (int i = 0; i < rounds; i++) {
            auto t0 = Clock::now();
            // The four steps run strictly in turn, so one sample is two messages sent and two
            // answers received. A failure ends this pair's rounds only.
            if (!a.send_frame(srvtest::msg_connect(bn, true, "192.0.2.1", 1000)) ||
                !recv_type(b, RAVUZ__TCP__TYPE_E__PEERINFO) ||
                !b.send_frame(srvtest::msg_connect(an, false, "192.0.2.2", 2000)) ||
                !recv_type(a, RAVUZ__TCP__TYPE_E__PEERINFO))
                break;
            if (i >= 5) /* the first rounds open the links */
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    *median = *p99 = -1;
    // The -1 set above stays when no round was timed.
    if (us.empty())
        return;
    // The percentiles are picked by index from sorted samples. With 5 pairs of 60 rounds, 55 of
    // each count: 275 samples, median at index 137 and 99th percentile at 272.
    std::sort(us.begin(), us.end());
    *median = us[us.size() / 2];
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The -1 defaults mean not measured and remain when logins() returns early; 0 for Redis is also
// the proper figure for a layout without it.
struct LoginFigures {
    double per_sec = -1;
    double server_kib_per_login = -1;
    double redis_bytes_per_login = 0;
};

LoginFigures logins(const Setup& st, int n)
{
    LoginFigures f;
    // Both baselines are read before the first login, so that the differences hold only what the
    // logins added.
    long rss0 = st.rss_kib();
    long long redis0 = st.redis_bytes();
    // Keeps every connection open until the function returns, so the memory is read with all
    // sessions alive.
    std::vector<std::unique_ptr<srvtest::tcp_client>> cs;
    // At most this many logins unanswered: more would overflow the listen
    // backlog, and the figure would be the kernel's SYN retry time.
    const size_t window = 256;
    // Also the index of the oldest client whose answer is unread: clients from here to the end of
    // `cs` are outstanding.
    size_t answered = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        // Round robin: with three servers, logins 0, 1, 2, 3 go to servers 0, 1, 2, 0.
        const auto& s = st.servers[(size_t)i % st.servers.size()];
        cs.push_back(std::make_unique<srvtest::tcp_client>(s->tcp_port()));
        if (!cs.back()->connected() ||
            !cs.back()->send_frame(srvtest::msg_login("idle" + std::to_string(i), "")))
            return f;
        // The 256th login makes 256 outstanding, so one answer is read and 255 remain before the
        // next is sent.
        while (cs.size() - answered >= window)
            if (!recv_type(*cs[answered++], RAVUZ__TCP__TYPE_E__SESSION))
                return f;
    }
    // Collects the answers still outstanding, so that the time below ends with the last login
    // answered.
    while (answered < cs.size())
        if (!recv_type(*cs[answered++], RAVUZ__TCP__TYPE_E__SESSION))
            return f;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    f.per_sec = n / s;
    // Presence is written behind the logins: wait until Redis has them all.
    if (st.redis) {
        tcp_util::wait_until(
            [&] { return st.redis->keys("ravuz:login:idle*").size() >= (size_t)n; }, 60);
        f.redis_bytes_per_login = (double)(st.redis_bytes() - redis0) / n;
    }
    // Read after the wait for Redis, and summed over all servers, so a cluster's figure is its
    // total growth per login.
    f.server_kib_per_login = (double)(st.rss_kib() - rss0) / n;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? (size_t)atoi(argv[1]) : 64;
    int idle = argc > 2 ? atoi(argv[2]) : 10000;
    // Writing to a connection the other side has closed then returns an error instead of ending
    // the benchmark.
    signal(SIGPIPE, SIG_IGN);
    ravuz_client_set_passwd_file("/nonexistent/cluster-bench.passwd");
    // The library logs every step; the table is on standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;

    fprintf(stderr, "%-34s %14s %14s %12s\n", "relayed mapping, echo", "MB/s each way",
            "intro median", "intro p99");
    for (Layout l : {Layout::Alone, Layout::OneMember, Layout::TwoMembers}) {
        // Scoped to the loop body, so one layout is torn down before the next starts.
        Setup st;
        if (!st.start(l)) {
            fprintf(stderr, "%-34s could not start\n", layout_name(l));
            continue;
        }
        double med = -1, p99 = -1;
        // Runs before the bulk transfer, on the same servers.
        intro_latency(st, 5, 60, &med, &p99);
        double mbps = relay_throughput(st, mib);
        fprintf(stderr, "%-34s %14.1f %11.0f us %9.0f us\n", layout_name(l), mbps, med, p99);
    }
    fprintf(stderr, "\n%-34s %14s %16s %16s\n", "idle logins", "logins/s", "server KiB/login",
            "Redis B/login");
    // Alone against SoleMember shows what Redis adds; SoleMember against ThreeMembers shows what
    // spreading does.
    for (Layout l : {Layout::Alone, Layout::SoleMember, Layout::ThreeMembers}) {
        Setup st;
        if (!st.start(l)) {
            fprintf(stderr, "%-34s could not start\n", layout_name(l));
            continue;
        }
        LoginFigures f = logins(st, idle);
        fprintf(stderr, "%-34s %14.0f %16.2f %16.0f\n",
                (std::string(layout_name(l)) + ", " + std::to_string(idle)).c_str(), f.per_sec,
                f.server_kib_per_login, f.redis_bytes_per_login);
    }
    fprintf(stderr, "(%zu MiB each way through the relay; loopback, %ld cores)\n", mib,
            sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
