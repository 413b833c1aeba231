/* Idle connections and a burst through two host programs. */
#include "host_load.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "tcp_util.h"

using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int connect_nonblocking(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Milliseconds for a new connection to carry one byte there and back; -1
 * past the limit. A host whose backlog is full would leave a blocking
 * connect in SYN retries for minutes. */
double one_more(uint16_t port, double limit_s)
{
    auto t0 = Clock::now();
    auto left_ms = [&] { return std::max(0, (int)((limit_s - since(t0)) * 1000)); };
    int fd = connect_nonblocking(port);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char c = 'm';
    double ms = -1;
    pollfd w {fd, POLLOUT, 0}, r {fd, POLLIN, 0};
    if (poll(&w, 1, left_ms()) == 1 && send(fd, &c, 1, MSG_NOSIGNAL) == 1 &&
        poll(&r, 1, left_ms()) == 1 && recv(fd, &c, 1, 0) == 1 && c == 'm')
        ms = since(t0) * 1000;
    close(fd);
    return ms;
}

/* Opens n connections to `port`, never more on their way to the echo
 * service than a forwarder's listen backlog holds (ssh's is 128): past it
 * the kernel answers with SYN cookies, and a connection whose cookie fails
 * is lost without a word, which would be charged to the forwarder. Ends
 * when all have reached the service, after limit_s, or when `stop` says so. */
std::vector<int> open_windowed(uint16_t port, int n, EchoProcess* echo, double limit_s,
                               const std::function<bool()>& stop)
{
    const long window = 100;
    const long base = echo->accepted;
    std::vector<int> fds;
    fds.reserve((size_t)n);
    auto t0 = Clock::now();
    while (since(t0) < limit_s && echo->accepted - base < n && !stop()) {
        while ((long)fds.size() < n && (long)fds.size() - (echo->accepted - base) < window) {
            int fd = connect_nonblocking(port);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fds;
}

std::vector<pid_t> processes(IdleEnd e)
{
    std::vector<pid_t> all = {e.pid};
    if (e.tree)
        for (pid_t p : bench_descendants(e.pid))
            all.push_back(p);
    return all;
}

/* Sums over the end's processes; -1 when its main one is gone. */
void sample(IdleEnd e, long* rss, long* threads)
{
    *rss = *threads = -1;
    if (bench_status_field(e.pid, "VmRSS") < 0)
        return;
    *rss = *threads = 0;
    for (pid_t p : processes(e)) {
        *rss += std::max(0L, bench_status_field(p, "VmRSS"));
        *threads += std::max(0L, bench_status_field(p, "Threads"));
    }
}

/* SIGTERM to every process of the end, and the time until the last is gone. */
void end_all(IdleEnd e, double limit_s, EndFigures* f)
{
    std::vector<pid_t> all = processes(e);
    for (pid_t p : all)
        kill(p, SIGTERM);
    auto t0 = Clock::now();
    f->exit_s = 0;
    for (pid_t p : all) {
        bool killed = false;
        bench_wait_exit(p, std::max(0.0, limit_s - since(t0)), &killed);
        f->killed = f->killed || killed;
        f->exit_s = since(t0);
    }
}

}  // namespace

IdleResult idle_run(IdleEnd near, IdleEnd far, uint16_t port, EchoProcess* echo, int n,
                    const IdleLimits& limits)
{
    IdleResult r;
    r.want = n;
    r.limits = limits;
    sample(near, &r.near.rss0, &r.near.threads0);
    sample(far, &r.far.rss0, &r.far.threads0);
    const long base = echo->accepted;
    auto t0 = Clock::now();
    auto counted = t0 - std::chrono::seconds(1);
    std::vector<int> fds = open_windowed(port, n, echo, limits.open_s, [&] {
        if (limits.max_threads <= 0 || Clock::now() - counted < std::chrono::milliseconds(50))
            return false;
        counted = Clock::now();
        long near_threads, far_threads, rss;
        sample(near, &rss, &near_threads);
        sample(far, &rss, &far_threads);
        if (near_threads + far_threads < limits.max_threads)
            return false;
        r.stopped_at_threads = near_threads + far_threads;
        return true;
    });
    r.opened = std::min<long>(echo->accepted - base, n);
    r.reached = r.opened >= n;
    r.open_s = since(t0);
    sample(near, &r.near.rss1, &r.near.threads1);
    sample(far, &r.far.rss1, &r.far.threads1);
    r.one_more_ms = one_more(port, limits.one_more_s);

    /* Both ends at once, each with its connections still open. */
    std::thread far_end([&] { end_all(far, limits.exit_s, &r.far); });
    end_all(near, limits.exit_s, &r.near);
    far_end.join();
    for (int fd : fds)
        close(fd);
    return r;
}

namespace {

/* Connection i sends the pattern from its own offset on, so that no two
 * carry the same bytes at the same place. */
struct BurstConn {
    int fd = -1;
    size_t offset = 0, sent = 0, received = 0;
    bool bad = false;
    double done_s = -1;
};

const size_t kPattern = 1 << 20;

}  // namespace

BurstResult burst_run(uint16_t port, EchoProcess* echo, int conns, size_t bytes_each,
                      double limit_s)
{
    BurstResult r;
    r.conns = conns;
    std::vector<uint8_t> pattern(kPattern);
    tcp_util::Stream(20261214).fill(pattern.data(), pattern.size());
    /* all open end to end first: then every one moves its bytes at once */
    const long base = echo->accepted;
    std::vector<int> fds = open_windowed(port, conns, echo, limit_s, [] { return false; });
    r.opened = std::min<long>(echo->accepted - base, conns);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<BurstConn> c(fds.size());
    auto t0 = Clock::now();
    int open = 0;
    for (size_t i = 0; i < fds.size(); i++) {
        c[i].offset = i * 7919 % kPattern;
        c[i].fd = fds[i];
        epoll_event e {};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &e);
        open++;
    }
    std::vector<uint8_t> buf(1 << 16);
    std::vector<epoll_event> ev(256);
    auto finish = [&](BurstConn& k) {
        epoll_ctl(ep, EPOLL_CTL_DEL, k.fd, nullptr);
        close(k.fd);
        k.fd = -1;
        open--;
    };
    while (open > 0 && since(t0) < limit_s) {
        int n = epoll_wait(ep, ev.data(), (int)ev.size(), 100);
        for (int j = 0; j < n; j++) {
            BurstConn& k = c[ev[j].data.u32];
            if (k.fd < 0)
                continue;
            if ((ev[j].events & EPOLLOUT) && k.sent < bytes_each) {
                size_t at = (k.offset + k.sent) % kPattern;
                size_t len = std::min({(size_t)1 << 16, kPattern - at, bytes_each - k.sent});
                ssize_t w = send(k.fd, pattern.data() + at, len, MSG_NOSIGNAL);
                if (w > 0)
                    k.sent += (size_t)w;
                if (k.sent == bytes_each) {
                    epoll_event e {};
                    e.events = EPOLLIN;
                    e.data.u32 = ev[j].data.u32;
                    epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &e);
                }
            }
            if (!(ev[j].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            ssize_t got = recv(k.fd, buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0 || k.received + (size_t)got > bytes_each) {
                k.bad = got > 0; /* more than was sent came back */
                if (got <= 0 && r.cut++ == 0)
                    r.first_cut = got == 0 ? "end of stream" : strerror(errno);
                finish(k);
                continue;
            }
            for (size_t done = 0; done < (size_t)got;) {
                size_t at = (k.offset + k.received + done) % kPattern;
                size_t len = std::min((size_t)got - done, kPattern - at);
                k.bad = k.bad || memcmp(buf.data() + done, pattern.data() + at, len) != 0;
                done += len;
            }
            k.received += (size_t)got;
            if (k.received == bytes_each) {
                k.done_s = since(t0);
                finish(k);
            }
        }
    }
    r.total_s = since(t0);
    std::vector<double> times;
    for (auto& k : c) {
        if (k.fd >= 0)
            close(k.fd);
        if (k.done_s < 0)
            continue;
        r.done++;
        r.intact += k.bad ? 0 : 1;
        times.push_back(k.done_s);
    }
    close(ep);
    r.median_s = bench_quantile(&times, 0.5);
    r.p99_s = bench_quantile(&times, 0.99);
    r.slowest_s = bench_quantile(&times, 1);
    return r;
}
