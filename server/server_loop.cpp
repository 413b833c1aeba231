#include "server_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/common_log.h"
#include "common/common_net.h"
#include "common/smartio/ravuz_tcpio.h"
#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"
#include "server_msg.h"

namespace srv {

namespace {

// Clients never send more than a relayed 4096-byte payload with two names
// that fit a 1024-byte login, so a larger frame is garbage or an attack.
constexpr uint16_t frame_limit = 16384;
constexpr int frames_per_wakeup = 32;
constexpr int udp_per_wakeup = 64;

enum : uint64_t { tok_signal = 1, tok_listen = 2, tok_udp0 = 3, tok_udp1 = 4, tok_first_conn = 16 };

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Names come from the network; keep log lines one line of plain text.
std::string printable(const std::string &s)
{
    std::string out;
    for (char ch : s.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(ch);
        out += (u >= 0x20 && u < 0x7f) ? ch : '?';
    }
    return out;
}

// Address text for MAPADDR: dotted IPv4 (also for IPv4-mapped IPv6).
bool addr_text(const sockaddr_storage &ss, std::string &ip, uint32_t &port)
{
    char buf[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf))
            return false;
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            if (!inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf))
                return false;
        } else if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) {
            return false;
        }
        port = ntohs(a->sin6_port);
    } else {
        return false;
    }
    ip = buf;
    return true;
}

struct conn {
    uint64_t id = 0;
    int fd = -1;
    ravuz_tcpio_t *tio = nullptr;
    std::string from;  // peer address, for the log
    bool logged_in = false;
    bool doomed = false;
    std::string name;
    uint32_t session = 0;
    int64_t since_ms = 0;
    int64_t active_ms = 0;  // last frame received or output accepted by the peer
    std::deque<bytes> outq;
    size_t out_off = 0;  // bytes of outq.front() already written
    size_t out_bytes = 0;
    uint64_t blocked_on = 0;                  // destination whose queue is full
    std::unordered_set<uint64_t> waiters;     // feeders stopped because of our queue
    std::unordered_set<uint64_t> introduced;  // told OFFLINE when we go
    uint32_t events = 0;                      // what epoll watches now
    ravuz_tls_t *tls = nullptr;               // owned by tio; nullptr in clear
    bool handshaking = false;
    std::vector<uint8_t> tls_out;  // taken from outq, not yet accepted by TLS
};

struct server {
    const config &cfg;
    int ep = -1;
    int sig_fd = -1;
    int listen_fd = -1;
    int udp_fd[2] = {-1, -1};
    bool stop = false;
    bool listen_paused = false;
    int64_t listen_resume_ms = 0;
    int64_t last_sweep_ms = 0;
    uint64_t next_id = tok_first_conn;
    uint32_t next_session = 0;
    std::unordered_map<uint64_t, std::unique_ptr<conn>> conns;
    std::unordered_map<std::string, uint64_t> by_name;
    std::unordered_set<uint32_t> sessions;
    std::vector<uint64_t> doomed;
    // TLS connections holding input that epoll cannot see any more.
    std::unordered_set<uint64_t> tls_ready;
    unsigned long long n_logins = 0, n_refused = 0, n_forged = 0, n_unknown_dst = 0;

    explicit server(const config &c) : cfg(c) {}
};

conn *find_conn(server &s, uint64_t id)
{
    auto it = s.conns.find(id);
    return it == s.conns.end() ? nullptr : it->second.get();
}

void watch(server &s, int fd, uint64_t token, uint32_t events, int op)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(s.ep, op, fd, &ev) != 0)
        TL_LOG("[error]:epoll_ctl(%d) fd %d: %s", op, fd, std::strerror(errno));
}

// The connection is read only while it feeds no full queue and while it
// takes its own replies off our hands.
bool conn_reading(const server &s, const conn &c)
{
    return !c.doomed && c.blocked_on == 0 && c.out_bytes <= s.cfg.high_water;
}

void conn_update_events(server &s, conn &c)
{
    if (c.doomed)
        return;
    uint32_t want = 0;
    if (c.handshaking) {
        want = ravuz_tls_wants_write(c.tls) ? EPOLLOUT : EPOLLIN;
    } else {
        if (conn_reading(s, c))
            want |= EPOLLIN;
        if (c.out_bytes > 0)
            want |= EPOLLOUT;
        if (c.tls != nullptr && conn_reading(s, c) && ravuz_tls_pending(c.tls))
            s.tls_ready.insert(c.id);
    }
    if (want != c.events) {
        c.events = want;
        watch(s, c.fd, c.id, want, EPOLL_CTL_MOD);
    }
}

void conn_kill(server &s, conn &c, const char *why)
{
    if (c.doomed)
        return;
    c.doomed = true;
    TL_LOG("[normal]:closing %s (%s): %s", c.from.c_str(),
           c.logged_in ? printable(c.name).c_str() : "no login", why);
    s.doomed.push_back(c.id);
}

void conn_wake_waiters(server &s, conn &c)
{
    if (c.waiters.empty())
        return;
    std::unordered_set<uint64_t> waiters;
    waiters.swap(c.waiters);
    int64_t now = now_ms();
    for (uint64_t id : waiters) {
        conn *w = find_conn(s, id);
        if (w == nullptr || w->blocked_on != c.id)
            continue;
        w->blocked_on = 0;
        w->active_ms = now;  // it was held, not silent
        conn_update_events(s, *w);
    }
}

// Frames are gathered into records of up to 16 KiB. After a want-write the
// same bytes are offered again, so tls_out is refilled only when empty.
void conn_flush_tls(server &s, conn &c)
{
    while (!c.doomed) {
        if (c.tls_out.empty()) {
            while (!c.outq.empty() && c.tls_out.size() < 16384) {
                const bytes &f = c.outq.front();
                c.tls_out.insert(c.tls_out.end(), f.begin() + static_cast<long>(c.out_off), f.end());
                c.outq.pop_front();
                c.out_off = 0;
            }
            if (c.tls_out.empty())
                break;
        }
        int n = ravuz_tls_send(c.tls, c.tls_out.data(), static_cast<int>(c.tls_out.size()));
        if (n < 0) {
            if (errno != EAGAIN)
                conn_kill(s, c, "TLS write failed");
            break;
        }
        c.active_ms = now_ms();
        c.out_bytes -= static_cast<size_t>(n);
        c.tls_out.erase(c.tls_out.begin(), c.tls_out.begin() + n);
    }
    if (c.out_bytes <= s.cfg.high_water / 2)
        conn_wake_waiters(s, c);
    conn_update_events(s, c);
}

void conn_flush(server &s, conn &c)
{
    if (c.tls != nullptr) {
        conn_flush_tls(s, c);
        return;
    }
    while (!c.doomed && !c.outq.empty()) {
        struct iovec iov[64];
        int cnt = 0;
        for (auto it = c.outq.begin(); it != c.outq.end() && cnt < 64; ++it, ++cnt) {
            size_t off = (cnt == 0) ? c.out_off : 0;
            iov[cnt].iov_base = it->data() + off;
            iov[cnt].iov_len = it->size() - off;
        }
        struct msghdr mh;
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(cnt);
        ssize_t n = sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            conn_kill(s, c, std::strerror(errno));
            return;
        }
        c.active_ms = now_ms();
        size_t left = static_cast<size_t>(n);
        c.out_bytes -= left;
        while (left > 0) {
            size_t rest = c.outq.front().size() - c.out_off;
            if (left < rest) {
                c.out_off += left;
                left = 0;
            } else {
                left -= rest;
                c.outq.pop_front();
                c.out_off = 0;
            }
        }
    }
    if (c.out_bytes <= s.cfg.high_water / 2)
        conn_wake_waiters(s, c);
    conn_update_events(s, c);
}

void conn_send(server &s, conn &c, bytes frame)
{
    if (c.doomed || frame.empty())
        return;
    bool was_empty = c.outq.empty();
    c.out_bytes += frame.size();
    c.outq.push_back(std::move(frame));
    if (was_empty)
        conn_flush(s, c);
    else
        conn_update_events(s, c);
}

// `src` fed `dst`: when dst's queue is past the mark, stop reading src until
// dst drains. TCP then slows the sending client down.
void conn_pressure(server &s, conn &src, conn &dst)
{
    if (&src == &dst || dst.out_bytes <= s.cfg.high_water || src.blocked_on != 0)
        return;
    src.blocked_on = dst.id;
    dst.waiters.insert(src.id);
    conn_update_events(s, src);
}

uint32_t session_new(server &s)
{
    do {
        s.next_session++;
    } while (s.next_session == 0 || s.sessions.count(s.next_session) != 0);
    s.sessions.insert(s.next_session);
    return s.next_session;
}

void on_login(server &s, conn &c, const uint8_t *buf, size_t len)
{
    Ravuz__Login *m = ravuz__login__unpack(nullptr, len, buf);
    if (m == nullptr) {
        conn_kill(s, c, "undecodable LOGIN");
        return;
    }
    std::string name = m->name ? m->name : "";
    bool ok = !name.empty() &&
              (!s.cfg.use_users || users_check(s.cfg.accounts, name, m->psw ? m->psw : ""));
    // The password goes no further than this check.
    if (m->psw)
        std::memset(m->psw, 0, std::strlen(m->psw));
    ravuz__login__free_unpacked(m, nullptr);
    if (!ok) {
        s.n_refused++;
        TL_LOG("[warning]:login refused for \"%s\" from %s", printable(name).c_str(), c.from.c_str());
        conn_kill(s, c, "login refused");
        return;
    }
    auto old = s.by_name.find(name);
    if (old != s.by_name.end()) {
        conn *prev = find_conn(s, old->second);
        if (prev != nullptr)
            conn_kill(s, *prev, "replaced by a new login");
    }
    c.logged_in = true;
    c.name = name;
    c.session = session_new(s);
    s.by_name[name] = c.id;
    s.n_logins++;
    TL_LOG("[normal]:login \"%s\" from %s, session:%08X", printable(name).c_str(), c.from.c_str(),
           c.session);
    conn_send(s, c, msg_session(c.session));
}

conn *live_by_name(server &s, const char *name)
{
    if (name == nullptr)
        return nullptr;
    auto it = s.by_name.find(name);
    if (it == s.by_name.end())
        return nullptr;
    conn *c = find_conn(s, it->second);
    return (c == nullptr || c->doomed) ? nullptr : c;
}

void on_data(server &s, conn &c, const uint8_t *buf, size_t len)
{
    Ravuz__Data *d = ravuz__data__unpack(nullptr, len, buf);
    if (d == nullptr) {
        conn_kill(s, c, "undecodable DATA");
        return;
    }
    std::string src = d->name_src ? d->name_src : "";
    if (src != c.name || d->session_src != c.session) {
        s.n_forged++;
        // Counted always, logged sparingly: a forger must not flood the log.
        if (s.n_forged <= 10 || s.n_forged % 1000 == 0)
            TL_LOG("[warning]:DATA from \"%s\" claims \"%s\"/%08X, dropped (%llu forged so far)",
                   printable(c.name).c_str(), printable(src).c_str(), d->session_src, s.n_forged);
    } else if (conn *dst = live_by_name(s, d->name_dst)) {
        conn_send(s, *dst, msg_raw_frame(buf, len));
        conn_pressure(s, c, *dst);
    } else {
        s.n_unknown_dst++;
    }
    ravuz__data__free_unpacked(d, nullptr);
}

void on_connect(server &s, conn &c, const uint8_t *buf, size_t len)
{
    Ravuz__Connect *m = ravuz__connect__unpack(nullptr, len, buf);
    if (m == nullptr) {
        conn_kill(s, c, "undecodable CONNECT");
        return;
    }
    if (conn *dst = live_by_name(s, m->name_dst)) {
        conn_send(s, *dst, msg_peerinfo(m->ip ? m->ip : "", m->port, c.session, c.name, m->ctm));
        c.introduced.insert(dst->id);
        dst->introduced.insert(c.id);
        conn_pressure(s, c, *dst);
    } else {
        TL_LOG("[debug]:CONNECT from \"%s\" to \"%s\": not logged in", printable(c.name).c_str(),
               printable(m->name_dst ? m->name_dst : "").c_str());
    }
    ravuz__connect__free_unpacked(m, nullptr);
}

void on_frame(server &s, conn &c, const uint8_t *buf, size_t len)
{
    Ravuz__Tcp *h = ravuz__tcp__unpack(nullptr, len, buf);
    if (h == nullptr) {
        conn_kill(s, c, "undecodable frame");
        return;
    }
    int type = h->type;
    ravuz__tcp__free_unpacked(h, nullptr);
    if (!c.logged_in) {
        if (type == RAVUZ__TCP__TYPE_E__LOGIN)
            on_login(s, c, buf, len);
        else
            conn_kill(s, c, "first frame is not LOGIN");
        return;
    }
    switch (type) {
    case RAVUZ__TCP__TYPE_E__DATA:
        on_data(s, c, buf, len);
        break;
    case RAVUZ__TCP__TYPE_E__CONNECT:
        on_connect(s, c, buf, len);
        break;
    case RAVUZ__TCP__TYPE_E__HEARTBEAT:
        conn_send(s, c, msg_heartbeat());
        break;
    default: {
        char why[48];
        std::snprintf(why, sizeof why, "unexpected message type %d", type);
        conn_kill(s, c, why);
    }
    }
}

void conn_read(server &s, conn &c)
{
    for (int i = 0; i < frames_per_wakeup && conn_reading(s, c); i++) {
        uint8_t *buf = nullptr;
        int n = ravuz_tcpio_nocpy_recv(c.tio, &buf);
        if (n > 0) {
            c.active_ms = now_ms();
            on_frame(s, c, buf, static_cast<size_t>(n));
            ravuz_tcpio_nocpy_free(buf);
        } else if (n < 0) {
            // The socket is non-blocking: "nothing more yet" is not an error.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            conn_kill(s, c, "connection closed or bad frame");
            return;
        }
    }
    // Stopped by the frame cap with more already decrypted: epoll will not
    // say so, the loop must come back.
    if (c.tls != nullptr && conn_reading(s, c) && ravuz_tls_pending(c.tls))
        s.tls_ready.insert(c.id);
}

void conn_handshake(server &s, conn &c)
{
    char why[200] = "";
    int r = ravuz_tls_accept_step(c.tls, why, sizeof why);
    if (r < 0) {
        conn_kill(s, c, (std::string("TLS handshake failed: ") + why).c_str());
        return;
    }
    c.handshaking = r == 0;
    conn_update_events(s, c);
}

void conn_close(server &s, uint64_t id)
{
    auto it = s.conns.find(id);
    if (it == s.conns.end())
        return;
    std::unique_ptr<conn> owned = std::move(it->second);
    s.conns.erase(it);
    conn &c = *owned;
    epoll_ctl(s.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ravuz_tcpio_free(c.tio);
    close(c.fd);
    if (c.logged_in) {
        s.sessions.erase(c.session);
        auto n = s.by_name.find(c.name);
        if (n != s.by_name.end() && n->second == id)
            s.by_name.erase(n);
        for (uint64_t pid : c.introduced) {
            conn *p = find_conn(s, pid);
            if (p == nullptr || p->doomed)
                continue;
            p->introduced.erase(id);
            conn_send(s, *p, msg_offline(c.name));
        }
    }
    if (conn *dst = find_conn(s, c.blocked_on))
        dst->waiters.erase(id);
    conn_wake_waiters(s, c);
}

void close_doomed(server &s)
{
    // Closing one can doom another (a failed OFFLINE write).
    while (!s.doomed.empty()) {
        std::vector<uint64_t> batch;
        batch.swap(s.doomed);
        for (uint64_t id : batch)
            conn_close(s, id);
    }
}

void on_accept(server &s)
{
    for (int i = 0; i < 64; i++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(s.listen_fd, reinterpret_cast<sockaddr *>(&ss), &sl,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            // Out of descriptors or memory: give the listener a rest instead of
            // spinning on a connection we cannot take.
            TL_LOG("[error]:accept: %s", std::strerror(errno));
            s.listen_paused = true;
            s.listen_resume_ms = now_ms() + 1000;
            watch(s, s.listen_fd, tok_listen, 0, EPOLL_CTL_MOD);
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<conn>();
        c->id = s.next_id++;
        c->fd = fd;
        c->tio = ravuz_tcpio_init(fd, frame_limit);
        if (s.cfg.tls != nullptr && c->tio != nullptr) {
            c->tls = tls_accept_stream(*s.cfg.tls, fd);
            ravuz_tcpio_set_tls(c->tio, c->tls);
            c->handshaking = true;
        }
        if (c->tio == nullptr || (s.cfg.tls != nullptr && c->tls == nullptr)) {
            TL_LOG("[error]:no memory for a new connection");
            ravuz_tcpio_free(c->tio);
            close(fd);
            continue;
        }
        char text[INET6_ADDRSTRLEN + 16];
        c->from = sock_ntop(reinterpret_cast<sockaddr *>(&ss), text, sizeof text) ? text : "?";
        c->since_ms = c->active_ms = now_ms();
        c->events = EPOLLIN;
        watch(s, fd, c->id, EPOLLIN, EPOLL_CTL_ADD);
        s.conns.emplace(c->id, std::move(c));
    }
}

void on_udp(int fd)
{
    for (int i = 0; i < udp_per_wakeup; i++) {
        uint8_t buf[2048];
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0 || static_cast<size_t>(n) > sizeof buf)
            continue;
        Ravuz__Udp *h = ravuz__udp__unpack(nullptr, static_cast<size_t>(n), buf);
        if (h == nullptr)
            continue;
        bool ask = h->type == RAVUZ__UDP__TYPE_E__GETMAPADDR;
        ravuz__udp__free_unpacked(h, nullptr);
        std::string ip;
        uint32_t port = 0;
        if (!ask || !addr_text(from, ip, port))
            continue;
        bytes reply = msg_mapaddr(ip, port);
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), fl);
    }
}

void sweep(server &s, int64_t now)
{
    if (s.listen_paused && now >= s.listen_resume_ms) {
        s.listen_paused = false;
        watch(s, s.listen_fd, tok_listen, EPOLLIN, EPOLL_CTL_MOD);
    }
    int64_t login_ms = static_cast<int64_t>(s.cfg.login_wait_sec) * 1000;
    int64_t idle_ms = static_cast<int64_t>(s.cfg.idle_sec) * 1000;
    for (auto &kv : s.conns) {
        conn &c = *kv.second;
        if (c.doomed)
            continue;
        if (!c.logged_in) {
            if (now - c.since_ms >= login_ms)
                conn_kill(s, c, c.handshaking ? "TLS handshake not finished in time" : "no LOGIN in time");
        } else if (c.blocked_on == 0 && now - c.active_ms >= idle_ms) {
            // A sender held back by a full queue is not silent.
            conn_kill(s, c, "silent for too long");
        }
    }
    close_doomed(s);
}

void on_conn_event(server &s, uint64_t id, uint32_t events)
{
    conn *c = find_conn(s, id);
    if (c == nullptr || c->doomed)
        return;
    if (c->handshaking) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            conn_kill(s, *c, "connection reset during the TLS handshake");
            return;
        }
        conn_handshake(s, *c);
        if (c->doomed || c->handshaking)
            return;
        // The client's first frames may have come with its last handshake bytes.
        events |= EPOLLIN;
    }
    if (events & EPOLLOUT)
        conn_flush(s, *c);
    if ((events & EPOLLIN) && conn_reading(s, *c))
        conn_read(s, *c);
    if (events & (EPOLLERR | EPOLLHUP))
        conn_kill(s, *c, "connection reset");
}

void read_tls_ready(server &s)
{
    std::unordered_set<uint64_t> ready;
    ready.swap(s.tls_ready);
    for (uint64_t id : ready) {
        conn *c = find_conn(s, id);
        if (c != nullptr && !c->doomed && conn_reading(s, *c))
            conn_read(s, *c);
        close_doomed(s);
    }
}

int bound_port(int fd)
{
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
        return -1;
    std::string ip;
    uint32_t port = 0;
    return addr_text(ss, ip, port) ? static_cast<int>(port) : -1;
}

int set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool open_sockets(server &s)
{
    const config &cfg = s.cfg;
    s.listen_fd = tcp_listen(cfg.tcp_host.c_str(), cfg.tcp_port.c_str(), nullptr);
    if (s.listen_fd < 0) {
        std::fprintf(stderr, "ravuz-server: cannot listen on %s:%s\n", cfg.tcp_host.c_str(),
                     cfg.tcp_port.c_str());
        return false;
    }
    for (int i = 0; i < 2; i++) {
        s.udp_fd[i] = udp_server(cfg.udp_host.c_str(), cfg.udp_port[i].c_str(), nullptr);
        if (s.udp_fd[i] < 0) {
            std::fprintf(stderr, "ravuz-server: cannot bind UDP %s:%s\n", cfg.udp_host.c_str(),
                         cfg.udp_port[i].c_str());
            return false;
        }
    }
    set_nonblock(s.listen_fd);
    set_nonblock(s.udp_fd[0]);
    set_nonblock(s.udp_fd[1]);
    return true;
}

bool open_signals(server &s)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    s.sig_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return s.sig_fd >= 0;
}

void on_signal(server &s)
{
    struct signalfd_siginfo si;
    while (read(s.sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        std::fprintf(stderr, "ravuz-server: %s, stopping\n", strsignal(static_cast<int>(si.ssi_signo)));
        s.stop = true;
    }
}

void shut_down(server &s)
{
    for (auto &kv : s.conns) {
        ravuz_tcpio_free(kv.second->tio);
        close(kv.second->fd);
    }
    s.conns.clear();
    for (int fd : {s.listen_fd, s.udp_fd[0], s.udp_fd[1], s.sig_fd, s.ep})
        if (fd >= 0)
            close(fd);
}

}  // namespace

int server_run(const config &cfg)
{
    server s(cfg);
    // Sessions start at a random point so that a restarted server does not
    // hand the same numbers to the same clients again.
    s.next_session = std::random_device{}();
    s.ep = epoll_create1(EPOLL_CLOEXEC);
    if (s.ep < 0 || !open_signals(s) || !open_sockets(s)) {
        if (s.ep < 0 || s.sig_fd < 0)
            std::fprintf(stderr, "ravuz-server: %s\n", std::strerror(errno));
        shut_down(s);
        return 1;
    }
    watch(s, s.sig_fd, tok_signal, EPOLLIN, EPOLL_CTL_ADD);
    watch(s, s.listen_fd, tok_listen, EPOLLIN, EPOLL_CTL_ADD);
    watch(s, s.udp_fd[0], tok_udp0, EPOLLIN, EPOLL_CTL_ADD);
    watch(s, s.udp_fd[1], tok_udp1, EPOLLIN, EPOLL_CTL_ADD);

    std::string tls_text = cfg.tls != nullptr ? "tls sha256 " + cfg.tls->fingerprint : "plaintext";
    std::fprintf(stderr, "ravuz-server: ready, tcp %s:%d, udp %s:%d,%d, %s\n", cfg.tcp_host.c_str(),
                 bound_port(s.listen_fd), cfg.udp_host.c_str(), bound_port(s.udp_fd[0]),
                 bound_port(s.udp_fd[1]), tls_text.c_str());
    std::fflush(stderr);

    s.last_sweep_ms = now_ms();
    std::vector<struct epoll_event> evs(256);
    int rc = 0;
    while (!s.stop) {
        int64_t wait = s.tls_ready.empty() ? 1000 - (now_ms() - s.last_sweep_ms) : 0;
        int n = epoll_wait(s.ep, evs.data(), static_cast<int>(evs.size()),
                           static_cast<int>(wait < 0 ? 0 : wait));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "ravuz-server: epoll_wait: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        for (int i = 0; i < n; i++) {
            uint64_t tok = evs[i].data.u64;
            if (tok == tok_signal)
                on_signal(s);
            else if (tok == tok_listen)
                on_accept(s);
            else if (tok == tok_udp0)
                on_udp(s.udp_fd[0]);
            else if (tok == tok_udp1)
                on_udp(s.udp_fd[1]);
            else
                on_conn_event(s, tok, evs[i].events);
            close_doomed(s);
        }
        read_tls_ready(s);
        int64_t now = now_ms();
        if (now - s.last_sweep_ms >= 1000) {
            s.last_sweep_ms = now;
            sweep(s, now);
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "ravuz-server: stopped after %llu logins (%llu refused), %llu forged DATA and %llu "
                 "DATA to unknown names dropped\n",
                 s.n_logins, s.n_refused, s.n_forged, s.n_unknown_dst);
    shut_down(s);
    return rc;
}

}  // namespace srv
