/*
 * Tunnel benchmark on loopback: one mapped connection over the relay and
 * over the direct path, plaintext and encrypted (keyed hosts), against a
 * one-hop socat forwarder, an ssh -L forwarder (its own sshd on a loopback
 * port, with throw-away keys) and plain TCP (throughput, one-byte
 * ping-pong), iperf3 through a mapped port, and the resident memory of each
 * end with many idle mapped connections.
 *
 *   tunnel_bench RAVUZ_SERVER [MIB] [IDLE_CONNECTIONS]
 *
 * TUNNEL_BENCH_ROWS="relay|direct" measures only the rows whose label holds
 * one of the words (and socat's, which the ratios need): for profiling.
 * TUNNEL_BENCH_PINGS=N makes each ping-pong N round trips (default 1000).
 *
 * alice (this process) maps ports of bob (a forked child, its own process).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

#include "ravuz_client.h"
#include "tcp_util.h"
#include "tunlink.h"
#include "tunlink/tunlink_client.h"

using Clock = std::chrono::steady_clock;
using tcp_util::wait_until;

namespace {

struct Ports {
    int tcp = 0, u0 = 0, u1 = 0;
    char state_dir[64] = "/tmp/tunnel_bench.XXXXXX";  // the server's key, made for this run
    char fp[128] = "";  // the server certificate's SHA-256, pinned by every login
};

pid_t start_server(const char* bin, Ports* p)
{
    int pfd[2];
    if (mkdtemp(p->state_dir) == nullptr || pipe(pfd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pfd[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(pfd[0]);
        close(pfd[1]);
        /* TLS as deployed */
        execl(bin, bin, "--tcp", "127.0.0.1:0", "--udp", "0,0", "--open", "--state-dir",
              p->state_dir, (char*)NULL);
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
        char l[512];
        while (fgets(l, sizeof(l), f) != nullptr) { }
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

long rss_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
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

/* MB/s of `mib` MiB sent to `port` until the sink has all of it. */
double throughput(uint16_t port, Sink& sink, size_t mib)
{
    int fd = tcp_util::connect_port(port);
    if (fd < 0)
        return -1;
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
    close(fd);
    return ok ? (double)total / 1e6 / s : -1;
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

pid_t spawn(const std::vector<std::string>& argv)
{
    /* made before fork: a threaded parent's child must not allocate */
    std::vector<std::string> copy = argv;
    std::vector<char*> a;
    for (auto& s : copy)
        a.push_back(&s[0]);
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

void reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!wait_until([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void remove_state(const Ports& p)
{
    for (const char* f : {"/tls-key.pem", "/tls-cert.pem"})
        unlink((std::string(p.state_dir) + f).c_str());
    rmdir(p.state_dir);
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
    double mbs, med, p99, iperf;
};

/* An sshd of our own on a loopback port and one ssh -L client forwarding
 * the given ports; everything lives in a temporary directory. */
struct SshForward {
    std::string dir;
    pid_t sshd = -1, ssh = -1;
    std::string why_not;

    static bool run(const std::string& cmd)
    {
        return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }

    bool start(const std::vector<std::pair<uint16_t, uint16_t>>& fwd)
    {
        const char* sshd_bin = "/usr/sbin/sshd";
        if (access(sshd_bin, X_OK) != 0 || !run("command -v ssh") ||
            !run("command -v ssh-keygen")) {
            why_not = "OpenSSH is missing (scripts/bootstrap installs it)";
            return false;
        }
        char d[] = "/tmp/tunnel-bench-ssh.XXXXXX";
        if (mkdtemp(d) == nullptr)
            return false;
        dir = d;
        if (!run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key") ||
            !run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_key") ||
            !run("cp " + dir + "/client_key.pub " + dir + "/authorized_keys")) {
            why_not = "ssh-keygen failed";
            return false;
        }
        if (geteuid() == 0)
            mkdir("/run/sshd", 0755); /* sshd's privilege separation wants it */
        uint16_t port = tcp_util::free_port();
        FILE* cfg = fopen((dir + "/sshd_config").c_str(), "w");
        if (cfg == nullptr)
            return false;
        fprintf(cfg,
                "Port %u\nListenAddress 127.0.0.1\nHostKey %s/host_key\nPidFile %s/sshd.pid\n"
                "AuthorizedKeysFile %s/authorized_keys\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n",
                port, dir.c_str(), dir.c_str(), dir.c_str());
        fclose(cfg);
        sshd = spawn({sshd_bin, "-D", "-e", "-f", dir + "/sshd_config"});
        bool up = wait_until(
            [&] {
                int fd = tcp_util::connect_port(port);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            },
            10);
        if (!up) {
            why_not = "sshd did not start";
            return false;
        }
        std::vector<std::string> argv = {"ssh", "-N",
                                         "-p",  std::to_string(port),
                                         "-i",  dir + "/client_key",
                                         "-o",  "StrictHostKeyChecking=no",
                                         "-o",  "UserKnownHostsFile=/dev/null",
                                         "-o",  "BatchMode=yes",
                                         "-o",  "ExitOnForwardFailure=yes"};
        for (auto& f : fwd) {
            argv.push_back("-L");
            argv.push_back("127.0.0.1:" + std::to_string(f.first) +
                           ":127.0.0.1:" + std::to_string(f.second));
        }
        const char* user = getenv("USER");
        argv.push_back(std::string(user != nullptr  ? user
                                   : geteuid() == 0 ? "root"
                                                    : "nobody") +
                       "@127.0.0.1");
        ssh = spawn(argv);
        up = wait_until(
            [&] {
                int fd = tcp_util::connect_port(fwd.back().first);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            },
            20);
        if (!up)
            why_not = "ssh -L did not come up";
        return up;
    }

    /* Also called by hand: the benchmark ends with _exit, past every destructor. */
    void stop()
    {
        reap(ssh);
        reap(sshd);
        ssh = sshd = -1;
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
        dir.clear();
    }

    ~SshForward() { stop(); }
};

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tunnel_bench RAVUZ_SERVER [MIB] [IDLE_CONNECTIONS]\n");
        return 2;
    }
    const size_t mib = argc > 2 ? (size_t)atoi(argv[2]) : 256;
    const int idle = argc > 3 ? atoi(argv[3]) : 1000;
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
        /* The idle connections and the measured ones all go to bob. */
        const uint32_t max_sessions = (uint32_t)idle + TUNLINK_MAX_SESSIONS_DEFAULT;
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
        reap(bob);
        reap(srv);
        remove_state(ports);
        return 1;
    }

    Sink sink;
    sink.start();
    tcp_util::EchoServer echo;
    echo.start();
    uint16_t iperf_port = tcp_util::free_port();
    pid_t iperf_srv = spawn({"iperf3", "-s", "-p", std::to_string(iperf_port)});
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

    /* One mapping per path, each to the sink, echo and iperf3 services. */
    uint16_t r_sink = tcp_util::free_port(), r_echo = tcp_util::free_port(),
             r_iperf = tcp_util::free_port();
    uint16_t d_sink = tcp_util::free_port(), d_echo = tcp_util::free_port(),
             d_iperf = tcp_util::free_port();
    tunlink_port_map mr[3] = {{sink.port, r_sink}, {echo.port, r_echo}, {iperf_port, r_iperf}};
    tunlink_port_map md[3] = {{sink.port, d_sink}, {echo.port, d_echo}, {iperf_port, d_iperf}};
    static int dummy;
    tunlink_client_start(
        ar, "bob-relay", mr, 3, [](void*) {}, &dummy);
    tunlink_client_start(
        ad, "bob-direct", md, 3, [](void*) {}, &dummy);
    uint16_t kr_sink = tcp_util::free_port(), kr_echo = tcp_util::free_port(),
             kr_iperf = tcp_util::free_port();
    uint16_t kd_sink = tcp_util::free_port(), kd_echo = tcp_util::free_port(),
             kd_iperf = tcp_util::free_port();
    tunlink_port_map mkr[3] = {{sink.port, kr_sink}, {echo.port, kr_echo}, {iperf_port, kr_iperf}};
    tunlink_port_map mkd[3] = {{sink.port, kd_sink}, {echo.port, kd_echo}, {iperf_port, kd_iperf}};
    if (tunlink_client_start(
            akr, "bob-krelay", mkr, 3, [](void*) {}, &dummy) != 0 ||
        tunlink_client_start(
            akd, "bob-kdirect", mkd, 3, [](void*) {}, &dummy) != 0)
        fprintf(stderr, "keyed mapping failed (see /tmp/tunnel_bench.log)\n");

    /* ssh -L as the encrypted one-hop forwarder users pick today. */
    uint16_t h_sink = tcp_util::free_port(), h_echo = tcp_util::free_port(),
             h_iperf = tcp_util::free_port();
    SshForward ssh;
    bool have_ssh = row_wanted("ssh -L forwarder") &&
                    ssh.start({{h_sink, sink.port}, {h_echo, echo.port}, {h_iperf, iperf_port}});

    /* socat as a one-hop forwarder to each service. */
    uint16_t s_sink = tcp_util::free_port(), s_echo = tcp_util::free_port(),
             s_iperf = tcp_util::free_port();
    std::vector<pid_t> socats;
    for (auto pr2 : {std::make_pair(s_sink, sink.port), std::make_pair(s_echo, echo.port),
                     std::make_pair(s_iperf, iperf_port)})
        socats.push_back(spawn(
            {"socat", "TCP-LISTEN:" + std::to_string(pr2.first) + ",bind=127.0.0.1,reuseaddr,fork",
             "TCP:127.0.0.1:" + std::to_string(pr2.second)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    /* Let the direct path settle on a first connection. */
    int warm = tcp_util::connect_port(d_echo);
    int kwarm = tcp_util::connect_port(kd_echo);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(warm);
    close(kwarm);

    std::vector<Row> rows;
    struct Target {
        const char* what;
        uint16_t sink, echo, iperf;
    } targets[] = {
        {"plain loopback TCP", sink.port, echo.port, iperf_port},
        {"socat forwarder", s_sink, s_echo, s_iperf},
        {"tunnel, relay", r_sink, r_echo, r_iperf},
        {"tunnel, direct path", d_sink, d_echo, d_iperf},
        {"ssh -L forwarder", h_sink, h_echo, h_iperf},
        {"tunnel, relay, encrypted", kr_sink, kr_echo, kr_iperf},
        {"tunnel, direct path, encrypted", kd_sink, kd_echo, kd_iperf},
    };
    const char* pings_env = getenv("TUNNEL_BENCH_PINGS");
    const int pings = pings_env != nullptr && atoi(pings_env) > 0 ? atoi(pings_env) : 1000;
    for (const auto& t : targets) {
        Row r {t.what, -1, -1, -1, -1};
        if ((t.sink == h_sink && !have_ssh) || !row_wanted(t.what)) {
            rows.push_back(r);
            continue;
        }
        r.mbs = throughput(t.sink, sink, mib);
        pingpong(t.echo, pings, &r.med, &r.p99);
        r.iperf = iperf3_through(t.iperf);
        rows.push_back(r);
    }

    /* Memory with many idle mapped connections (direct mapping to the echo service). */
    long a0 = rss_kib(getpid()), b0 = rss_kib(bob);
    std::vector<int> fds;
    for (int i = 0; i < idle; i++) {
        int fd = tcp_util::connect_port(d_echo);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    wait_until([&] { return echo.accepted >= (int)fds.size() + 1000000; }, 15);
    long a1 = rss_kib(getpid()), b1 = rss_kib(bob);
    for (int fd : fds)
        close(fd);

    /* The table goes to the real standard output; library lines stay in the log. */
    FILE* out = fdopen(saved_out, "w");
    const Row& socat = rows[1];
    fprintf(out, "tunnel benchmark, loopback, %zu MiB one way per throughput run\n\n", mib);
    fprintf(out, "%-31s %10s %8s %12s %8s %10s %10s %12s\n", "path", "MB/s", "x socat",
            "pingpong us", "x socat", "p99 us", "iperf3", "x socat");
    for (const auto& r : rows)
        fprintf(out, "%-31s %10.1f %8.2f %12.1f %8.2f %10.1f %10.1f %12.2f\n", r.what.c_str(),
                r.mbs, r.mbs / socat.mbs, r.med, r.med / socat.med, r.p99, r.iperf,
                r.iperf > 0 && socat.iperf > 0 ? r.iperf / socat.iperf : 0.0);
    const Row &relay = rows[2], &direct = rows[3], &sshl = rows[4], &krelay = rows[5],
              &kdirect = rows[6];
    /* A ratio of rows left out by TUNNEL_BENCH_ROWS says nothing. */
    auto ratio = [](const Row& a, const Row& b) {
        char text[32] = "not measured";
        if (a.mbs > 0 && b.mbs > 0)
            snprintf(text, sizeof(text), "%.2fx", a.mbs / b.mbs);
        return std::string(text);
    };
    if (have_ssh && sshl.mbs > 0)
        fprintf(out, "\nencrypted tunnel vs ssh -L (MB/s): relay %s, direct path %s\n",
                ratio(krelay, sshl).c_str(), ratio(kdirect, sshl).c_str());
    else
        fprintf(out, "\nssh -L forwarder: not measured (%s)\n",
                row_wanted("ssh -L forwarder") ? ssh.why_not.c_str() : "row not picked");
    fprintf(out, "cost of encryption (MB/s, encrypted vs plaintext): relay %s, direct path %s\n",
            ratio(krelay, relay).c_str(), ratio(kdirect, direct).c_str());
    fprintf(
        out,
        "\nresident memory with %zu idle mapped connections: alice %ld -> %ld KiB, bob %ld -> %ld "
        "KiB (%d accepted by the service)\n",
        fds.size(), a0, a1, b0, b1, echo.accepted.load());
    fprintf(
        out,
        "iperf3 column: receiver Mbit/s through each path. Library log: /tmp/tunnel_bench.log\n");
    fflush(out);

    for (pid_t p : socats)
        reap(p);
    ssh.stop();
    reap(iperf_srv);
    tunlink_client_logout(ar);
    tunlink_client_logout(ad);
    tunlink_client_logout(akr);
    tunlink_client_logout(akd);
    reap(bob);
    reap(srv);
    remove_state(ports);
    _exit(0); /* the library's threads and the services end with the process */
}
