/*
 * Tunnel benchmark on loopback: one mapped connection over the relay and
 * over the direct path, plaintext and encrypted (keyed hosts), against
 * socat forwarders (one hop, and a chain of two), ssh -L (its own sshd on a
 * loopback port, with throw-away keys), ssh -L through a jump host (ssh -J,
 * two sshd) and plain TCP: throughput with its CPU per byte, one-byte
 * ping-pong, iperf3 through each. Then, through two tunlink host programs
 * and through ssh -L: many idle mapped connections, and a burst of busy ones.
 *
 *   tunnel_bench RAVUZ_SERVER [MIB] [IDLE_CONNECTIONS]
 *
 * TUNNEL_BENCH_ROWS="relay|direct" measures only the rows whose label holds
 * one of the words (and socat's, which the ratios need): for profiling.
 * TUNNEL_BENCH_PINGS=N makes each ping-pong N round trips (default 1000).
 * IDLE_CONNECTIONS (default 10000) idle connections go through two tunlink
 * host programs to tunnel_echo. Their opening ends after
 * TUNNEL_BENCH_OPEN_LIMIT s (default 60) or once both hosts hold
 * TUNNEL_BENCH_MAX_THREADS threads (default 60% of kernel.pid_max); each host
 * has TUNNEL_BENCH_EXIT_LIMIT s (default 10) from SIGTERM to exit, then
 * SIGKILL. TUNNEL_BENCH_BURST connections (default 1000, 0: none) echo
 * TUNNEL_BENCH_BURST_MIB (default 1) each at once, for at most
 * TUNNEL_BENCH_BURST_LIMIT s (default 240). TUNNEL_BENCH_ROWS words "idle"
 * and "burst" pick those parts. The hosts' output goes to
 * /tmp/tunnel_bench.{idle,burst}-{near,far}.log, the server's to
 * /tmp/tunnel_bench.server.log.
 *
 * alice (this process) maps ports of bob (a forked child, its own process).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "bench_proc.h"
#include "load_report.h"
#include "ravuz_client.h"
#include "ssh_forward.h"
#include "tcp_util.h"
#include "tunlink.h"
#include "tunlink/tunlink_client.h"

using Clock = std::chrono::steady_clock;
using tcp_util::wait_until;

namespace {

struct Ports {
    int tcp = 0, u0 = 0, u1 = 0;
    std::string state_dir;  // the server's key, made for this run
    char fp[128] = "";      // the server certificate's SHA-256, pinned by every login
};

pid_t start_server(const char* bin, Ports* p)
{
    int pfd[2];
    p->state_dir = bench_temp_dir("tunnel-bench-server");
    if (p->state_dir.empty() || pipe(pfd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        bench_die_with_parent();
        dup2(pfd[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(pfd[0]);
        close(pfd[1]);
        /* TLS as deployed */
        execl(bin, bin, "--tcp", "127.0.0.1:0", "--udp", "0,0", "--open", "--state-dir",
              p->state_dir.c_str(), (char*)NULL);
        _exit(127);
    }
    close(pfd[1]);
    FILE* f = fdopen(pfd[0], "r");
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "ravuz-server: ready, tcp %*[^:]:%d, udp %*[^:]:%d,%d, tls sha256 %127s",
                   &p->tcp, &p->u0, &p->u1, p->fp) == 4)
            break;
    }
    /* keep draining its error output so that it never blocks on it */
    std::thread([f] {
        FILE* log = fopen("/tmp/tunnel_bench.server.log", "w");
        char l[512];
        while (fgets(l, sizeof(l), f) != nullptr)
            if (log != nullptr)
                fputs(l, log);
        if (log != nullptr)
            fclose(log);
        fclose(f);
    }).detach();
    return pid;
}

void* no_p2p_test(void*, const char*, int)
{
    return nullptr;
}

tunlink_transport_t g_relay_tp;

/* bob serves every port the bench maps, to as many connections as it opens. */
int serve_all(void*, const char*, uint32_t)
{
    return 0;
}

struct HostKeys {
    uint8_t sk[32], pk[32];
    void make()
    {
        randombytes_buf(sk, sizeof(sk));
        crypto_scalarmult_base(pk, sk);
    }
};
HostKeys g_alice_keys, g_bob_keys;

tunlink_context_t* login(const Ports& p, const char* name, bool relay_only);

/* A login that seals everything for one pinned peer. */
tunlink_context_t* login_keyed(const Ports& p, const char* name, bool relay_only,
                               const HostKeys& own, const char* peer, const HostKeys& peer_keys)
{
    tunlink_context_t* ctx = login(p, name, relay_only);
    if (ctx != nullptr && (tunlink_client_set_identity(ctx, own.sk) != 0 ||
                           tunlink_client_add_peer_key(ctx, peer, peer_keys.pk) != 0))
        return nullptr;
    if (ctx != nullptr)
        tunlink_client_set_accept_cb(ctx, serve_all);
    return ctx;
}

tunlink_context_t* login(const Ports& p, const char* name, bool relay_only)
{
    std::string port = std::to_string(p.tcp), u0 = std::to_string(p.u0), u1 = std::to_string(p.u1);
    tunlink_login_param lp {};
    lp.host = "127.0.0.1";
    lp.port = port.c_str();
    lp.name = name;
    lp.psw = "bench";
    lp.udp_host = "127.0.0.1";
    lp.udp_port = u0.c_str();
    lp.udp_port2 = u1.c_str();
    lp.d2p_rn = 255;
    tunlink_tls_param* tls = tunlink_tls_param_create();
    tunlink_tls_param_set_server_fingerprint(tls, p.fp);
    tunlink_context_t* ctx = tunlink_client_login_tls_tp(
        &lp, tls, relay_only ? &g_relay_tp : &tunlink_ravuz_transport);
    tunlink_tls_param_free(tls);
    return ctx;
}

tunlink_context_t* serving_login(const Ports& p, const char* name, bool relay_only,
                                 uint32_t max_sessions)
{
    tunlink_context_t* ctx = login(p, name, relay_only);
    if (ctx != nullptr) {
        tunlink_client_set_accept_cb(ctx, serve_all);
        tunlink_client_set_max_sessions(ctx, max_sessions);
    }
    return ctx;
}

/* Sink service: counts what arrives on every connection. */
struct Sink {
    int lfd = -1;
    uint16_t port = 0;
    std::atomic<uint64_t> bytes {0};
    std::atomic<bool> stop {false};
    std::thread t;
    void start()
    {
        lfd = tcp_util::listen_any(&port);
        t = std::thread([this] {
            std::vector<std::thread> conns;
            tcp_util::accept_until_stopped(lfd, stop, [&](int fd) {
                conns.emplace_back([this, fd] {
                    std::vector<char> buf(1 << 16);
                    ssize_t r;
                    while ((r = recv(fd, buf.data(), buf.size(), 0)) > 0)
                        bytes += (uint64_t)r;
                    close(fd);
                });
            });
            for (auto& c : conns)
                c.join();
        });
    }
    ~Sink()
    {
        stop = true;
        if (t.joinable())
            t.join();
        close(lfd);
    }
};

struct Throughput {
    double mbs = -1;
    double machine_ns_b = -1; /* busy time of the whole machine per byte */
    double own_ns_b = -1;     /* the same of this process and all it started */
};

/* `mib` MiB sent to `port` until the sink has all of it. */
Throughput throughput(uint16_t port, Sink& sink, size_t mib)
{
    Throughput r;
    const long long busy0 = bench_machine_busy_ticks();
    const auto tree0 = bench_tree_ticks();
    int fd = tcp_util::connect_port(port);
    if (fd < 0)
        return r;
    uint64_t before = sink.bytes;
    const uint64_t total = (uint64_t)mib << 20;
    std::vector<char> buf(1 << 16, 'x');
    auto t0 = Clock::now();
    uint64_t sent = 0;
    while (sent < total) {
        ssize_t w = send(fd, buf.data(), std::min<uint64_t>(buf.size(), total - sent),
                         MSG_NOSIGNAL);
        if (w <= 0)
            break;
        sent += (uint64_t)w;
    }
    bool ok = wait_until([&] { return sink.bytes - before >= total; }, 600);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long busy1 = bench_machine_busy_ticks();
    const auto tree1 = bench_tree_ticks();
    close(fd);
    if (!ok)
        return r;
    r.mbs = (double)total / 1e6 / s;
    if (busy0 >= 0 && busy1 >= 0)
        r.machine_ns_b = bench_ns_per_byte(busy1 - busy0, total);
    r.own_ns_b = bench_ns_per_byte(bench_tree_ticks_between(tree0, tree1), total);
    return r;
}

/* Median and 99th percentile of one-byte round trips, in microseconds. */
void pingpong(uint16_t port, int rounds, double* median, double* p99)
{
    *median = *p99 = -1;
    int fd = tcp_util::connect_port(port);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<double> us;
    char c = 'p';
    for (int i = 0; i < rounds + 20; i++) {
        auto t0 = Clock::now();
        if (send(fd, &c, 1, 0) != 1 || recv(fd, &c, 1, 0) != 1)
            break;
        if (i >= 20) /* warm-up rounds settle the path first */
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    *median = us[us.size() / 2];
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

/* Rows picked by TUNNEL_BENCH_ROWS; all when it is unset. */
bool row_wanted(const char* what)
{
    const char* env = getenv("TUNNEL_BENCH_ROWS");
    if (env == nullptr || *env == 0 || strcmp(what, "socat forwarder") == 0)
        return true;
    std::string list = env;
    size_t at = 0;
    while (at <= list.size()) {
        size_t sep = list.find('|', at);
        std::string word = list.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
        if (!word.empty() && strstr(what, word.c_str()) != nullptr)
            return true;
        if (sep == std::string::npos)
            break;
        at = sep + 1;
    }
    return false;
}

void remove_state(const Ports& p)
{
    for (const char* f : {"/tls-key.pem", "/tls-cert.pem"})
        unlink((p.state_dir + f).c_str());
    rmdir(p.state_dir.c_str());
}

/* iperf3 client through `port` for 3 s: receiver Mbit/s, or -1. */
double iperf3_through(uint16_t port)
{
    /* A client that reached something other than its server would wait forever. */
    std::string cmd = "timeout 30 iperf3 -c 127.0.0.1 -p " + std::to_string(port) +
                      " -t 3 -f m 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char line[512];
    double mbit = -1;
    while (fgets(line, sizeof(line), p) != nullptr) {
        double v;
        if (strstr(line, "receiver") != nullptr &&
            sscanf(strstr(line, "Bytes") + 5, "%lf", &v) == 1)
            mbit = v;
    }
    pclose(p);
    return mbit;
}

struct Row {
    std::string what;
    Throughput tp;
    double med = -1, p99 = -1, iperf = -1;
};

const Row* find_row(const std::vector<Row>& rows, const char* what)
{
    for (const auto& r : rows)
        if (r.what == what)
            return &r;
    return nullptr;
}

/* A figure (divided by `of` when given), or "-" when either was not measured. */
std::string cell(double v, int decimals, double of = 1)
{
    if (v < 0 || of <= 0)
        return "-";
    char text[32];
    snprintf(text, sizeof(text), "%.*f", decimals, v / of);
    return text;
}

/* "0.52x", or why there is no ratio. */
std::string ratio_text(double a, double b)
{
    char text[32] = "not measured";
    if (a > 0 && b > 0)
        snprintf(text, sizeof(text), "%.2fx", a / b);
    return text;
}

long pid_max()
{
    FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
    long v = 32768;
    if (f != nullptr) {
        if (fscanf(f, "%ld", &v) != 1)
            v = 32768;
        fclose(f);
    }
    return v;
}

double env_number(const char* name, double dflt)
{
    const char* v = getenv(name);
    return v != nullptr && *v != 0 ? atof(v) : dflt;
}

/* Room for the descriptors of n idle and a burst of connections in every
 * process (root may raise the hard limit). */
void raise_nofile(long need)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    if ((long)rl.rlim_max < need) {
        rlimit more = {(rlim_t)need, (rlim_t)need};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0)
            return;
    }
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

/* A forwarder chain for each service: entry ports in `entry`, in the
 * order of `services`. */
std::vector<pid_t> socat_chains(const std::vector<uint16_t>& services, int hops,
                                std::vector<uint16_t>* entry)
{
    std::vector<pid_t> pids;
    for (uint16_t to : services) {
        for (int h = 0; h < hops; h++) {
            uint16_t listen = tcp_util::free_port();
            pids.push_back(bench_spawn(
                {"socat", "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork",
                 "TCP:127.0.0.1:" + std::to_string(to)}));
            to = listen;
        }
        entry->push_back(to);
    }
    return pids;
}

void print_rows(FILE* out, const std::vector<Row>& rows, size_t mib)
{
    const Row& socat = rows[1];
    fprintf(out, "tunnel benchmark, loopback, %zu MiB one way per throughput run\n\n", mib);
    fprintf(out, "%-31s %8s %7s %8s %8s %11s %7s %9s %8s %8s\n", "path", "MB/s", "x socat",
            "cpu ns/B", "own ns/B", "pingpong us", "x socat", "p99 us", "iperf3", "x socat");
    for (const auto& r : rows)
        fprintf(out, "%-31s %8s %7s %8s %8s %11s %7s %9s %8s %8s\n", r.what.c_str(),
                cell(r.tp.mbs, 1).c_str(), cell(r.tp.mbs, 2, socat.tp.mbs).c_str(),
                cell(r.tp.machine_ns_b, 2).c_str(), cell(r.tp.own_ns_b, 2).c_str(),
                cell(r.med, 1).c_str(), cell(r.med, 2, socat.med).c_str(), cell(r.p99, 1).c_str(),
                cell(r.iperf, 1).c_str(), cell(r.iperf, 2, socat.iperf).c_str());
    fprintf(out,
            "cpu ns/B: busy time of the whole machine (/proc/stat) over the throughput run per "
            "byte;\nown ns/B: CPU time of this benchmark and every process it started, the same "
            "on a shared machine.\n");
}

/* The ratios the tunnel's goals are stated in. */
void print_goals(FILE* out, const std::vector<Row>& rows)
{
    const Row none;
    auto row = [&](const char* what) {
        const Row* r = find_row(rows, what);
        return r != nullptr ? *r : none;
    };
    const Row relay = row("tunnel, relay"), direct = row("tunnel, direct path"),
              krelay = row("tunnel, relay, encrypted"),
              kdirect = row("tunnel, direct path, encrypted"), sshl = row("ssh -L forwarder"),
              sshjr = row("ssh -J forwarder (two hops)"), chain = row("socat chain (two hops)");
    fprintf(out, "\ngoals (figures of this run)                          ratio         goal\n");
    struct Goal {
        const char* what;
        std::string ratio;
        const char* goal;
    } goals[] = {
        {"MB/s, encrypted direct path / ssh -L", ratio_text(kdirect.tp.mbs, sshl.tp.mbs), ">= 1.0"},
        {"MB/s, encrypted relay / ssh -J", ratio_text(krelay.tp.mbs, sshjr.tp.mbs), ">= 1.0"},
        {"MB/s, plaintext relay / socat chain", ratio_text(relay.tp.mbs, chain.tp.mbs), ">= 1.0"},
        {"cpu ns/B, encrypted direct path / ssh -L",
         ratio_text(kdirect.tp.machine_ns_b, sshl.tp.machine_ns_b), "<= 1.0"},
        {"own ns/B, encrypted direct path / ssh -L",
         ratio_text(kdirect.tp.own_ns_b, sshl.tp.own_ns_b), "<= 1.0"},
        {"ping-pong p50, encrypted direct path / ssh -L", ratio_text(kdirect.med, sshl.med),
         "<= 1.0"},
        {"ping-pong p50, encrypted relay / ssh -J", ratio_text(krelay.med, sshjr.med), "<= 1.0"},
    };
    for (const auto& g : goals)
        fprintf(out, "  %-50s %-13s %s\n", g.what, g.ratio.c_str(), g.goal);
    fprintf(out, "cost of encryption (MB/s, encrypted vs plaintext): relay %s, direct path %s\n",
            ratio_text(krelay.tp.mbs, relay.tp.mbs).c_str(),
            ratio_text(kdirect.tp.mbs, direct.tp.mbs).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tunnel_bench RAVUZ_SERVER [MIB] [IDLE_CONNECTIONS]\n");
        return 2;
    }
    const size_t mib = argc > 2 ? (size_t)atoi(argv[2]) : 256;
    LoadOptions load_opt;
    load_opt.idle = argc > 3 ? atoi(argv[3]) : 10000;
    load_opt.burst = (int)env_number("TUNNEL_BENCH_BURST", 1000);
    load_opt.burst_bytes = (size_t)(env_number("TUNNEL_BENCH_BURST_MIB", 1) * (1 << 20));
    load_opt.burst_limit_s = env_number("TUNNEL_BENCH_BURST_LIMIT", 240);
    load_opt.limits.open_s = env_number("TUNNEL_BENCH_OPEN_LIMIT", load_opt.limits.open_s);
    load_opt.limits.exit_s = env_number("TUNNEL_BENCH_EXIT_LIMIT", load_opt.limits.exit_s);
    /* Hosts with a thread per connection would take the pids of everyone
     * on the machine: stop opening at 60% of them. */
    load_opt.limits.max_threads = (long)env_number("TUNNEL_BENCH_MAX_THREADS", pid_max() * 0.6);
    load_opt.idle_wanted = load_opt.idle > 0 && row_wanted("idle connections");
    load_opt.burst_wanted = load_opt.burst > 0 && row_wanted("burst");
    /* the host program and the echo service sit beside the server and this program */
    const std::string server_bin = argv[1];
    load_opt.tunlink_bin = server_bin.substr(0, server_bin.rfind('/') + 1) + "tunlink";
    char self[4096];
    ssize_t self_len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[self_len > 0 ? self_len : 0] = 0;
    load_opt.echo_bin = std::string(self).substr(0, std::string(self).rfind('/') + 1) +
                        "tunnel_echo";
    raise_nofile(4L * std::max(load_opt.idle, load_opt.burst) + 4096);
    signal(SIGPIPE, SIG_IGN);
    g_relay_tp = tunlink_ravuz_transport;
    g_relay_tp.p2p_test_start = no_p2p_test;
    ravuz_client_set_passwd_file("/nonexistent/tunnel-bench.passwd");
    /* Library log lines go to a file; the table goes to standard error then stdout. */
    int saved_out = dup(1);
    FILE* logf = freopen("/tmp/tunnel_bench.log", "w", stdout);
    (void)logf;

    Ports ports;
    pid_t srv = start_server(argv[1], &ports);
    if (srv < 0 || ports.tcp == 0) {
        fprintf(stderr, "ravuz-server did not start\n");
        return 1;
    }

    if (sodium_init() < 0)
        return 1;
    g_alice_keys.make();
    g_bob_keys.make();
    /* bob: its own process, logins for relay only and with the direct path,
     * plaintext and keyed. */
    pid_t bob = fork();
    if (bob == 0) {
        bench_die_with_parent();
        const uint32_t max_sessions = TUNLINK_MAX_SESSIONS_DEFAULT;
        tunlink_context_t* r = serving_login(ports, "bob-relay", true, max_sessions);
        tunlink_context_t* d = serving_login(ports, "bob-direct", false, max_sessions);
        tunlink_context_t* kr = login_keyed(ports, "bob-krelay", true, g_bob_keys, "alice-krelay",
                                            g_alice_keys);
        tunlink_context_t* kd = login_keyed(ports, "bob-kdirect", false, g_bob_keys,
                                            "alice-kdirect", g_alice_keys);
        if (r == nullptr || d == nullptr || kr == nullptr || kd == nullptr)
            _exit(1);
        pause();
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tunlink_context_t* ar = login(ports, "alice-relay", true);
    tunlink_context_t* ad = login(ports, "alice-direct", false);
    tunlink_context_t* akr = login_keyed(ports, "alice-krelay", true, g_alice_keys, "bob-krelay",
                                         g_bob_keys);
    tunlink_context_t* akd = login_keyed(ports, "alice-kdirect", false, g_alice_keys, "bob-kdirect",
                                         g_bob_keys);
    if (ar == nullptr || ad == nullptr || akr == nullptr || akd == nullptr) {
        fprintf(stderr, "login failed\n");
        bench_reap(bob);
        bench_reap(srv);
        remove_state(ports);
        return 1;
    }

    Sink sink;
    sink.start();
    tcp_util::EchoServer echo;
    echo.start();
    uint16_t iperf_port = tcp_util::free_port();
    pid_t iperf_srv = bench_spawn({"iperf3", "-s", "-p", std::to_string(iperf_port)});
    /* Until it listens, its port is free and could be handed out again below
     * as a mapped port: the "tunnel" would then be plain loopback. */
    for (int i = 0; i < 100; i++) {
        int fd = tcp_util::connect_port(iperf_port);
        if (fd >= 0) {
            close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<uint16_t> services = {sink.port, echo.port, iperf_port};

    /* One mapping per path, each to the sink, echo and iperf3 services. */
    static int dummy;
    struct Mapped {
        tunlink_context_t* ctx;
        const char* peer;
        uint16_t at[3];
    } mapped[] = {{ar, "bob-relay", {}},
                  {ad, "bob-direct", {}},
                  {akr, "bob-krelay", {}},
                  {akd, "bob-kdirect", {}}};
    for (auto& m : mapped) {
        tunlink_port_map pm[3];
        for (int i = 0; i < 3; i++) {
            m.at[i] = tcp_util::free_port();
            pm[i] = {services[i], m.at[i]};
        }
        if (tunlink_client_start(
                m.ctx, m.peer, pm, 3, [](void*) {}, &dummy) != 0)
            fprintf(stderr, "mapping of %s failed (see /tmp/tunnel_bench.log)\n", m.peer);
    }

    /* ssh -L as the encrypted one-hop forwarder users pick today, and
     * through a jump host as the encrypted relay. */
    std::vector<std::pair<uint16_t, uint16_t>> h_fwd, j_fwd;
    for (uint16_t s : services) {
        h_fwd.push_back({tcp_util::free_port(), s});
        j_fwd.push_back({tcp_util::free_port(), s});
    }
    SshForward ssh, sshj;
    bool have_ssh = row_wanted("ssh -L forwarder") && ssh.start(h_fwd, 1);
    bool have_sshj = row_wanted("ssh -J forwarder (two hops)") && sshj.start(j_fwd, 2);

    /* socat as the plaintext forwarder, one hop and a chain of two. */
    std::vector<uint16_t> s_at, c_at;
    std::vector<pid_t> socats = socat_chains(services, 1, &s_at);
    for (pid_t p : socat_chains(services, 2, &c_at))
        socats.push_back(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    /* Let the direct path settle on a first connection. */
    int warm = tcp_util::connect_port(mapped[1].at[1]);
    int kwarm = tcp_util::connect_port(mapped[3].at[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(warm);
    close(kwarm);

    struct Target {
        const char* what;
        uint16_t sink, echo, iperf;
        bool up;
    } targets[] = {
        {"plain loopback TCP", services[0], services[1], services[2], true},
        {"socat forwarder", s_at[0], s_at[1], s_at[2], true},
        {"socat chain (two hops)", c_at[0], c_at[1], c_at[2], true},
        {"tunnel, relay", mapped[0].at[0], mapped[0].at[1], mapped[0].at[2], true},
        {"tunnel, direct path", mapped[1].at[0], mapped[1].at[1], mapped[1].at[2], true},
        {"ssh -L forwarder", h_fwd[0].first, h_fwd[1].first, h_fwd[2].first, have_ssh},
        {"ssh -J forwarder (two hops)", j_fwd[0].first, j_fwd[1].first, j_fwd[2].first, have_sshj},
        {"tunnel, relay, encrypted", mapped[2].at[0], mapped[2].at[1], mapped[2].at[2], true},
        {"tunnel, direct path, encrypted", mapped[3].at[0], mapped[3].at[1], mapped[3].at[2], true},
    };
    const int pings = (int)env_number("TUNNEL_BENCH_PINGS", 1000);
    std::vector<Row> rows;
    for (const auto& t : targets) {
        Row r;
        r.what = t.what;
        if (t.up && row_wanted(t.what)) {
            r.tp = throughput(t.sink, sink, mib);
            pingpong(t.echo, pings > 0 ? pings : 1000, &r.med, &r.p99);
            r.iperf = iperf3_through(t.iperf);
        }
        rows.push_back(r);
    }
    for (pid_t p : socats)
        bench_reap(p);
    ssh.stop();
    sshj.stop();
    bench_reap(iperf_srv);

    /* The host programs, with the echo service in its own process. */
    RendezvousServer rs;
    rs.tcp = ports.tcp;
    rs.udp0 = ports.u0;
    rs.udp1 = ports.u1;
    rs.fingerprint = ports.fp;
    const LoadReport load = load_measure(load_opt, rs);

    /* The table goes to the real standard output; library lines stay in the log. */
    FILE* out = fdopen(saved_out, "w");
    print_rows(out, rows, mib);
    if (!have_ssh)
        fprintf(out, "ssh -L forwarder: not measured (%s)\n",
                row_wanted("ssh -L forwarder") ? ssh.why_not.c_str() : "row not picked");
    if (!have_sshj)
        fprintf(out, "ssh -J forwarder: not measured (%s)\n",
                row_wanted("ssh -J forwarder (two hops)") ? sshj.why_not.c_str()
                                                          : "row not picked");
    print_goals(out, rows);
    load_print(out, load_opt, load);
    fprintf(
        out,
        "\niperf3 column: receiver Mbit/s through each path. Library log: /tmp/tunnel_bench.log\n");
    fflush(out);

    tunlink_client_logout(ar);
    tunlink_client_logout(ad);
    tunlink_client_logout(akr);
    tunlink_client_logout(akd);
    bench_reap(bob);
    bench_reap(srv);
    remove_state(ports);
    _exit(0); /* the library's threads and the services end with the process */
}
