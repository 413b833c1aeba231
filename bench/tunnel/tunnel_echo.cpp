/*
 * Echo service of the tunnel benchmark, in its own process: one epoll loop
 * for any number of connections, so that the service costs neither a thread
 * nor much memory per connection while the tunnel's are measured.
 *
 *   tunnel_echo
 *
 * Listens on 127.0.0.1 at a port the kernel picks and writes "port N\n" to
 * standard output, then one byte there for each connection it accepted. It
 * ends on SIGTERM or when standard output is closed.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

int listen_loopback(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, (sockaddr*)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

struct Echo {
    int ep = -1;
    /* bytes read but not yet written back, by descriptor */
    std::unordered_map<int, std::string> pending;
    std::vector<char> buf = std::vector<char>(1 << 18);

    void watch(int fd, uint32_t events, int op)
    {
        epoll_event e {};
        e.events = events;
        e.data.fd = fd;
        epoll_ctl(ep, op, fd, &e);
    }

    void drop(int fd)
    {
        pending.erase(fd);
        close(fd);
    }

    /* Writes what waits; false when the peer is gone. */
    bool flush(int fd, std::string* out)
    {
        while (!out->empty()) {
            ssize_t w = send(fd, out->data(), out->size(), MSG_NOSIGNAL);
            if (w < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            out->erase(0, (size_t)w);
        }
        return true;
    }

    void on_readable(int fd)
    {
        std::string& out = pending[fd];
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop(fd);
            return;
        }
        if (r > 0)
            out.append(buf.data(), (size_t)r);
        if (!flush(fd, &out)) {
            drop(fd);
            return;
        }
        /* a slow reader stops our reading until it has taken what waits */
        if (!out.empty())
            watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
    }

    void on_writable(int fd)
    {
        std::string& out = pending[fd];
        if (!flush(fd, &out))
            drop(fd);
        else if (out.empty())
            watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    }

    /* Accepts all that wait; false when the report pipe is gone. */
    bool on_accept(int lfd)
    {
        std::string report;
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0)
                break;
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            report += 'a';
        }
        return report.empty() || write(1, report.data(), report.size()) == (ssize_t)report.size();
    }
};

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0) {
        fprintf(stderr, "tunnel_echo: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    Echo echo;
    echo.ep = epoll_create1(0);
    echo.watch(lfd, EPOLLIN, EPOLL_CTL_ADD);
    printf("port %u\n", port);
    fflush(stdout);
    std::vector<epoll_event> ev(256);
    for (;;) {
        int n = epoll_wait(echo.ep, ev.data(), (int)ev.size(), -1);
        if (n < 0 && errno != EINTR)
            return 1;
        for (int i = 0; i < n; i++) {
            int fd = ev[i].data.fd;
            if (fd == lfd) {
                if (!echo.on_accept(lfd))
                    return 0;
            } else if (ev[i].events & EPOLLOUT) {
                echo.on_writable(fd);
            } else {
                echo.on_readable(fd);
            }
        }
    }
}
