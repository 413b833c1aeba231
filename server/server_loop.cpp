#include "server_loop.h"
#include "server_metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "server_log.h"
#include "common/common_net.h"
#include "common/common_protowire.h"
#include "common/common_str.h"
#include "common/common_time.h"
#include "common/smartio/ravuz_tls.h"
#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"
#include "server_admit.h"
#include "server_auth.h"
#include "server_fair.h"
#include "server_limit.h"
#include "server_msg.h"
#include "server_pairs.h"
#include "server_tls.h"

namespace srv {

namespace {

// Clients never send more than a relayed 4096-byte payload with two names
// that fit a 1024-byte login, so a larger frame is garbage or an attack.
constexpr uint16_t frame_limit = 16384;
constexpr size_t read_size = 16384;
constexpr int reads_per_wakeup = 4;
constexpr int udp_per_wakeup = 64;
// Output is copied into chunks of this size: the queue's memory is what it
// counts, whatever the size of the frames.
constexpr size_t chunk_size = 16384;
constexpr size_t tls_record = 16384;  // plaintext per TLS write, one full record
constexpr size_t trim_after = 1u << 20;
constexpr size_t auth_waiting_max = 64;
// Introductions per connection: a client asks for a few peers, and each
// CONNECT makes the server write to another client.
constexpr double connects_per_sec = 20;
constexpr double connects_burst = 100;

enum : uint64_t {
    tok_signal = 1,
    tok_listen = 2,
    tok_udp0 = 3,
    tok_udp1 = 4,
    tok_auth = 5,
    tok_first_conn = 16
};

// Address text for MAPADDR: dotted IPv4 (also for IPv4-mapped IPv6).
bool addr_text(const sockaddr_storage& ss, std::string& ip, uint32_t& port)
{
    char buf[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf))
            return false;
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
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

}  // namespace

// Bytes waiting to be written, appended into fixed chunks.
struct outq {
    std::deque<std::unique_ptr<uint8_t[]>> chunks;
    size_t head = 0;  // first unwritten byte of the front chunk
    size_t tail = 0;  // bytes used in the back chunk
    size_t bytes = 0;

    size_t memory() const { return chunks.size() * chunk_size; }
    size_t end_of(size_t i) const { return i + 1 == chunks.size() ? tail : chunk_size; }
};

namespace {

void outq_append(outq& q, const uint8_t* p, size_t len)
{
    while (len > 0) {
        if (q.chunks.empty() || q.tail == chunk_size) {
            q.chunks.emplace_back(new uint8_t[chunk_size]);
            q.tail = 0;
        }
        size_t n = std::min(len, chunk_size - q.tail);
        std::memcpy(q.chunks.back().get() + q.tail, p, n);
        q.tail += n;
        q.bytes += n;
        p += n;
        len -= n;
    }
}

// Drops `n` written bytes; the memory given back.
size_t outq_consume(outq& q, size_t n)
{
    size_t freed = 0;
    q.bytes -= n;
    while (n > 0 || (!q.chunks.empty() && q.head == q.end_of(0))) {
        size_t take = std::min(n, q.end_of(0) - q.head);
        q.head += take;
        n -= take;
        if (q.head == q.end_of(0)) {
            q.chunks.pop_front();
            q.head = 0;
            freed += chunk_size;
            if (q.chunks.empty())
                q.tail = 0;
        }
    }
    return freed;
}

int outq_iov(const outq& q, struct iovec* iov, int max)
{
    int cnt = 0;
    for (size_t i = 0; i < q.chunks.size() && cnt < max; i++, cnt++) {
        size_t from = i == 0 ? q.head : 0;
        iov[cnt].iov_base = q.chunks[i].get() + from;
        iov[cnt].iov_len = q.end_of(i) - from;
    }
    return cnt;
}

}  // namespace

// A read first grows the buffer by a whole read and then writes into it:
// zeroing those bytes first would cost a pass over every received byte.
template <typename T>
struct uninit_alloc : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninit_alloc<U>;
    };
    uninit_alloc() = default;
    template <typename U>
    uninit_alloc(const uninit_alloc<U>&) noexcept
    { }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

struct conn {
    uint64_t id = 0;
    int fd = -1;  // -1: no socket, output is dropped
    // Received bytes not handled yet: a partial frame, or whole frames left
    // while the connection was paused.
    std::vector<uint8_t, uninit_alloc<uint8_t>> in;
    size_t in_off = 0;
    bool in_handler = false;  // replies wait for the end of the batch
    std::string from;         // peer address and port, for the log
    std::string addr;         // peer address, for the per-source limits
    bool logged_in = false;
    bool login_pending = false;  // password being checked
    bool doomed = false;
    std::string name;
    uint32_t session = 0;
    uint32_t claim_session = 0;  // reserved while the cluster decides on the name
    int64_t since_ms = 0;
    int64_t active_ms = 0;      // last frame received or output accepted by the peer
    int64_t over_since_ms = 0;  // queue above its limit since then; 0 when not
    int64_t wrote_ms = 0;       // last time the peer took some of its output
    outq out;
    std::unordered_set<uint64_t> introduced;  // told OFFLINE when we go
    pair_book pairs;                          // names it asked for: it takes DATA from them
    share_book shares;                        // its queue by sender
    uint64_t paused_by = 0;                   // not read while it holds too much of that queue
    int64_t paused_since = 0;
    rate_bucket connects;
    uint32_t events = 0;         // what epoll watches now
    ravuz_tls_t* tls = nullptr;  // nullptr in clear
    bool handshaking = false;
    std::vector<uint8_t> tls_out;  // taken from outq, not yet accepted by TLS
    bool flush_pending = false;    // in relayed_to: written when the read ends
};

struct server {
    const config& cfg;
    int64_t now = 0;  // read once per loop turn
    int ep = -1;
    int sig_fd = -1;
    int listen_fd = -1;
    int udp_fd[2] = {-1, -1};
    bool stop = false;
    bool listen_paused = false;
    int64_t listen_resume_ms = 0;
    int64_t last_sweep_ms = 0;
    uint64_t next_id = tok_first_conn;
    std::unordered_map<uint64_t, std::unique_ptr<conn>> conns;
    std::unordered_map<std::string, uint64_t> by_name;
    std::unordered_set<uint32_t> sessions;
    std::unordered_map<std::string, int> per_addr;
    int n_unauth = 0;
    std::unordered_map<std::string, int> unauth_by_src;  // connections without login, by source
    admit_limits admit;
    std::mt19937 rng {std::random_device {}()};
    size_t queued_memory = 0;
    size_t freed_since_trim = 0;
    std::vector<uint64_t> doomed;
    rate_table login_rate;
    rate_table udp_rate;
    auth_pool* auth = nullptr;
    cluster* cl = nullptr;
    // TLS connections holding input that epoll cannot see any more.
    std::unordered_set<uint64_t> tls_ready;
    // While one connection's input is handled, what it relays to others is
    // written once at the end: one write for many frames.
    bool reading = false;
    std::vector<uint64_t> relayed_to;
    fair_limits fair;
    // Paused senders that may be read again, once the turn's handlers are done.
    std::vector<uint64_t> to_resume;
    unsigned long long n_logins = 0, n_refused = 0, n_forged = 0, n_unknown_dst = 0, n_capped = 0,
                       n_udp_limited = 0, n_connects_dropped = 0, n_unpaired = 0, n_paused = 0,
                       n_evicted = 0, n_early_dropped = 0;
    metrics_counts mc;
    metrics_server* metrics = nullptr;

    explicit server(const config& c) : cfg(c) { }
};

namespace {

conn* find_conn(server& s, uint64_t id)
{
    auto it = s.conns.find(id);
    return it == s.conns.end() ? nullptr : it->second.get();
}

bool watch(server& s, int fd, uint64_t token, uint32_t events, int op)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(s.ep, op, fd, &ev) == 0)
        return true;
    SRV_LOG("[error]:epoll_ctl(%d) fd %d: %s", op, fd, str_errno(errno));
    return false;
}

void conn_kill(server& s, conn& c, const char* why);
void conn_resume(server& s, conn& c);

bool conn_has_output(const conn& c)
{
    return c.out.bytes > 0 || !c.tls_out.empty();
}

// A connection is read whatever any queue holds: neither its own backlog
// nor another connection's may stop it from being heard.
bool conn_reading(const server&, const conn& c)
{
    return !c.doomed && !c.login_pending && c.paused_by == 0;
}

void conn_update_events(server& s, conn& c)
{
    if (c.doomed || c.fd < 0)
        return;
    uint32_t want = 0;
    if (c.handshaking) {
        want = ravuz_tls_wants_write(c.tls) ? EPOLLOUT : EPOLLIN;
    } else {
        if (conn_reading(s, c))
            want |= EPOLLIN;
        if (conn_has_output(c))
            want |= EPOLLOUT;
        if (c.tls != nullptr && conn_reading(s, c) && ravuz_tls_pending(c.tls))
            s.tls_ready.insert(c.id);
    }
    if (want != c.events) {
        c.events = want;
        if (!watch(s, c.fd, c.id, want, EPOLL_CTL_MOD))
            conn_kill(s, c, "cannot watch the connection");
    }
}

// Closed at the end of this loop turn, without a log line.
void conn_drop(server& s, conn& c)
{
    if (c.doomed)
        return;
    c.doomed = true;
    s.doomed.push_back(c.id);
}

void conn_kill(server& s, conn& c, const char* why)
{
    if (c.doomed)
        return;
    metrics_count_close(s.mc, why);
    SRV_LOG_GATED("[normal]:closing %s (%s): %s", c.from.c_str(),
                  c.logged_in ? log_escape(c.name).c_str() : "no login", why);
    conn_drop(s, c);
}

void conn_queue_changed(server& s, conn& c, size_t mem_before)
{
    size_t mem = c.out.memory();
    if (mem >= mem_before) {
        s.queued_memory += mem - mem_before;
    } else {
        s.queued_memory -= mem_before - mem;
        s.freed_since_trim += mem_before - mem;
    }
    // Behind from the mark where its senders start to wait.
    if (mem <= std::min(s.cfg.queue_limit, s.fair.behind_bytes))
        c.over_since_ms = 0;
    else if (c.over_since_ms == 0) {
        c.over_since_ms = s.now;
        s.mc.queue_pauses++;
    }
}

// The receiver took `n` bytes: senders it paused may be read again.
void conn_took(server& s, conn& c, size_t n)
{
    std::vector<uint64_t> touched;
    share_take(c.shares, n, touched);
    size_t senders = share_senders(c.shares);
    for (uint64_t id : touched) {
        conn* snd = find_conn(s, id);
        if (snd != nullptr && snd->paused_by == c.id &&
            fair_may_resume(s.fair, c.out.bytes, share_of(c.shares, id), senders))
            s.to_resume.push_back(id);
    }
}

void conn_unpause(server& s, conn& c)
{
    if (c.paused_by == 0)
        return;
    c.paused_by = 0;
    c.paused_since = 0;
    if (!c.doomed) {
        conn_update_events(s, c);
        conn_resume(s, c);
    }
}

void resume_senders(server& s)
{
    while (!s.to_resume.empty()) {
        std::vector<uint64_t> ids;
        ids.swap(s.to_resume);
        for (uint64_t id : ids)
            if (conn* c = find_conn(s, id))
                conn_unpause(s, *c);
    }
}

// Frames are gathered into records of up to 16 KiB. After a want-write the
// same bytes are offered again, so tls_out is refilled only when empty.
void conn_flush_tls(server& s, conn& c)
{
    size_t before = c.out.memory();
    while (!c.doomed) {
        if (c.tls_out.empty()) {
            size_t take = std::min(c.out.bytes, tls_record);
            if (take == 0)
                break;
            struct iovec iov[tls_record / chunk_size + 2];
            int cnt = outq_iov(c.out, iov, static_cast<int>(sizeof iov / sizeof iov[0]));
            for (int i = 0; i < cnt && c.tls_out.size() < take; i++) {
                size_t n = std::min(iov[i].iov_len, take - c.tls_out.size());
                const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
                c.tls_out.insert(c.tls_out.end(), p, p + n);
            }
            outq_consume(c.out, c.tls_out.size());
            conn_took(s, c, c.tls_out.size());
        }
        int n = ravuz_tls_send(c.tls, c.tls_out.data(), static_cast<int>(c.tls_out.size()));
        if (n < 0) {
            if (errno != EAGAIN)
                conn_kill(s, c, "TLS write failed");
            break;
        }
        c.active_ms = c.wrote_ms = s.now;
        c.tls_out.erase(c.tls_out.begin(), c.tls_out.begin() + n);
    }
    conn_queue_changed(s, c, before);
    conn_update_events(s, c);
}

void conn_flush(server& s, conn& c)
{
    if (c.tls != nullptr) {
        conn_flush_tls(s, c);
        return;
    }
    size_t before = c.out.memory();
    while (!c.doomed && c.fd >= 0 && c.out.bytes > 0) {
        struct iovec iov[64];
        struct msghdr mh;
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(outq_iov(c.out, iov, 64));
        ssize_t n = sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            conn_kill(s, c, str_errno(errno));
            break;
        }
        c.active_ms = c.wrote_ms = s.now;
        outq_consume(c.out, static_cast<size_t>(n));
        conn_took(s, c, static_cast<size_t>(n));
    }
    conn_queue_changed(s, c, before);
    conn_update_events(s, c);
}

// The sender of what was just queued for `c` is paused when it holds more
// than its share of a queue that is behind.
void fair_after_queue(server& s, conn& c, uint64_t sender)
{
    conn* snd = sender != 0 ? find_conn(s, sender) : nullptr;
    if (snd == nullptr || snd->paused_by != 0 || snd->doomed)
        return;
    if (!fair_should_pause(s.fair, c.out.bytes, share_of(c.shares, sender),
                           share_senders(c.shares)))
        return;
    snd->paused_by = c.id;
    snd->paused_since = s.now;
    if (++s.n_paused <= 10 || s.n_paused % 1000 == 0)
        SRV_LOG("[warning]:\"%s\" relays faster than \"%s\" reads: not read for a while (%llu "
                "pauses so far)",
                log_escape(snd->name).c_str(), log_escape(c.name).c_str(), s.n_paused);
    if (!snd->in_handler)
        conn_update_events(s, *snd);
}

// Queues `len` bytes behind an optional 2-byte frame length; `sender` is
// the connection whose DATA it is, 0 for the server's own messages.
void conn_send_raw(server& s, conn& c, const uint8_t* p, size_t len, bool with_length,
                   uint64_t sender = 0)
{
    if (c.doomed || len == 0 || len > 65535)
        return;
    bool was_empty = !conn_has_output(c);
    size_t before = c.out.memory();
    if (with_length) {
        uint8_t h[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff)};
        outq_append(c.out, h, 2);
    }
    outq_append(c.out, p, len);
    share_add(c.shares, sender, len + (with_length ? 2 : 0));
    conn_queue_changed(s, c, before);
    fair_after_queue(s, c, sender);
    size_t mem = c.out.memory();
    if (mem > s.cfg.queue_hard_limit) {
        conn_kill(s, c, "not reading: output queue over its limit");
        return;
    }
    if (s.queued_memory > s.cfg.total_queue_limit && mem > s.cfg.queue_limit) {
        conn_kill(s, c, "not reading while the server's queues are full");
        return;
    }
    if (c.in_handler || c.flush_pending)
        return;
    if (was_empty && s.reading) {
        c.flush_pending = true;
        s.relayed_to.push_back(c.id);
    } else if (was_empty) {
        conn_flush(s, c);
    } else {
        conn_update_events(s, c);
    }
}

void flush_relayed(server& s)
{
    std::vector<uint64_t> ids;
    ids.swap(s.relayed_to);
    for (uint64_t id : ids) {
        conn* c = find_conn(s, id);
        if (c == nullptr)
            continue;
        c->flush_pending = false;
        if (!c->doomed && conn_has_output(*c))
            conn_flush(s, *c);
    }
}

void conn_send(server& s, conn& c, const bytes& frame)
{
    conn_send_raw(s, c, frame.data(), frame.size(), false);
}

// Random, so that nobody can guess another client's session; never 0 and
// never one in use.
uint32_t session_new(server& s)
{
    for (;;) {
        uint32_t v = 0;
        ssize_t n = getrandom(&v, sizeof v, 0);
        if (n != static_cast<ssize_t>(sizeof v)) {
            if (n < 0 && errno == EINTR)
                continue;
            v = static_cast<uint32_t>(std::random_device {}());
        }
        if (v != 0 && s.sessions.insert(v).second)
            return v;
    }
}

conn* live_by_name(server& s, const std::string& name)
{
    auto it = s.by_name.find(name);
    if (it == s.by_name.end())
        return nullptr;
    conn* c = find_conn(s, it->second);
    return (c == nullptr || c->doomed) ? nullptr : c;
}

void unauth_count(server& s, const std::string& src, int delta)
{
    s.n_unauth += delta;
    auto it = s.unauth_by_src.find(src);
    if (it == s.unauth_by_src.end())
        it = s.unauth_by_src.emplace(src, 0).first;
    it->second += delta;
    if (it->second <= 0)
        s.unauth_by_src.erase(it);
}

void login_refuse(server& s, conn& c, const std::string& name, const char* why)
{
    s.n_refused++;
    if (why == nullptr)
        SRV_LOG_GATED("[warning]:login refused for \"%s\" from %s", log_escape(name).c_str(),
                      c.from.c_str());
    else
        SRV_LOG_GATED("[warning]:login refused for \"%s\" from %s: %s", log_escape(name).c_str(),
                      c.from.c_str(), why);
    conn_kill(s, c, "login refused");
}

// With a cluster the name is claimed in Redis first; the session is
// reserved meanwhile, as it goes into the claim.
bool login_claim(server& s, conn& c, const std::string& name)
{
    if (s.cl == nullptr || c.claim_session != 0)
        return false;
    c.claim_session = session_new(s);
    c.login_pending = true;
    if (cluster_claim(s.cl, c.id, name, c.claim_session, !s.cfg.use_users)) {
        conn_update_events(s, c);
        return true;
    }
    c.login_pending = false;
    return false;
}

void login_accept(server& s, conn& c, const std::string& name)
{
    if (login_claim(s, c, name))
        return;
    if (conn* prev = live_by_name(s, name))
        conn_kill(s, *prev, "replaced by a new login");
    c.logged_in = true;
    unauth_count(s, c.addr, -1);
    c.name = name;
    c.session = c.claim_session != 0 ? c.claim_session : session_new(s);
    c.claim_session = 0;
    if (s.cl != nullptr)
        cluster_login(s.cl, c.id, name, c.session);
    s.by_name[name] = c.id;
    s.n_logins++;
    SRV_LOG_GATED("[normal]:login \"%s\" from %s, session:%08X", log_escape(name).c_str(),
                  c.from.c_str(), c.session);
    conn_send(s, c, msg_session(c.session));
}

void login_verdict(server& s, const auth_verdict& v)
{
    conn* c = find_conn(s, v.conn);
    if (c == nullptr || c->doomed || !c->login_pending)
        return;
    c->login_pending = false;
    if (v.ok)
        login_accept(s, *c, v.name);
    else
        login_refuse(s, *c, v.name, nullptr);
    conn_update_events(s, *c);
    conn_resume(s, *c);
}

// The password is checked on a worker; the connection is not read until the
// verdict is in.
void login_check(server& s, conn& c, auth_job& job)
{
    if (s.auth == nullptr) {
        auth_verdict v;
        v.conn = c.id;
        v.ok = users_check(s.cfg.accounts, job.name, job.psw);
        v.name = job.name;
        c.login_pending = true;
        login_verdict(s, v);
        return;
    }
    std::string name = job.name;
    if (!auth_pool_submit(s.auth, job)) {
        login_refuse(s, c, name, "too many logins waiting");
        return;
    }
    c.login_pending = true;
    conn_update_events(s, c);
}

void on_login(server& s, conn& c, const uint8_t* buf, size_t len)
{
    Ravuz__Login* m = ravuz__login__unpack(nullptr, len, buf);
    if (m == nullptr) {
        conn_kill(s, c, "undecodable LOGIN");
        return;
    }
    auth_job job;
    job.conn = c.id;
    job.name = m->name ? m->name : "";
    job.psw = m->psw ? m->psw : "";
    // The password goes no further than the check.
    if (m->psw)
        std::memset(m->psw, 0, std::strlen(m->psw));
    ravuz__login__free_unpacked(m, nullptr);

    if (!rate_take(s.login_rate, c.addr, s.now)) {
        if (rate_first_refusal(s.login_rate, c.addr))
            SRV_LOG("[warning]:too many logins from %s, refusing them for a while", c.addr.c_str());
        s.n_refused++;
        s.mc.login_rate_refused++;
        conn_drop(s, c);
    } else if (job.name.empty()) {
        login_refuse(s, c, job.name, nullptr);
    } else if (s.cfg.use_users) {
        login_check(s, c, job);
    } else if (live_by_name(s, job.name) != nullptr) {
        // Without passwords nobody can prove the name is his.
        login_refuse(s, c, job.name, "name in use");
    } else {
        login_accept(s, c, job.name);
    }
    if (!job.psw.empty())
        std::memset(&job.psw[0], 0, job.psw.size());
}

// DATA between logins that did not both ask for each other: counted,
// logged sparingly.
void unpaired(server& s, const std::string& src, const std::string& dst, relay_verdict v)
{
    if (++s.n_unpaired <= 10 || s.n_unpaired % 1000 == 0)
        SRV_LOG("[warning]:DATA from \"%s\" to \"%s\" dropped: %s (%llu dropped so far)",
                log_escape(src).c_str(), log_escape(dst).c_str(), relay_verdict_text(v),
                s.n_unpaired);
}

// A relayed DATA's routing fields, read where they lie: the payload is
// neither copied nor looked at, and the frame goes on as it came.
struct data_route {
    std::string src, dst;
    uint32_t src_session = 0, dst_session = 0;
};

// A name as the unpacked string would read: up to its first NUL.
std::string wire_text(const protowire_field_t& f)
{
    const char* p = reinterpret_cast<const char*>(f.bytes);
    return f.bytes != nullptr ? std::string(p, strnlen(p, f.len)) : std::string();
}

// False where an unpack of the DATA would fail.
bool read_route(const uint8_t* buf, size_t len, data_route& r)
{
    enum { session_src, name_src, session_dst, name_dst, payload, count };
    protowire_field_t f[count] = {
        {2, 0, 0, 0, nullptr, 0}, {3, 2, 0, 0, nullptr, 0}, {4, 0, 0, 0, nullptr, 0},
        {5, 2, 0, 0, nullptr, 0}, {6, 2, 0, 0, nullptr, 0},
    };
    if (protowire_fields(buf, len, f, count) != 0)
        return false;
    r.src = wire_text(f[name_src]);
    r.dst = wire_text(f[name_dst]);
    r.src_session = static_cast<uint32_t>(f[session_src].value);
    r.dst_session = static_cast<uint32_t>(f[session_dst].value);
    return true;
}

void on_data(server& s, conn& c, const uint8_t* buf, size_t len)
{
    data_route r;
    if (!read_route(buf, len, r)) {
        conn_kill(s, c, "undecodable DATA");
        return;
    }
    if (r.src != c.name || r.src_session != c.session) {
        s.n_forged++;
        // Counted always, logged sparingly: a forger must not flood the log.
        if (s.n_forged <= 10 || s.n_forged % 1000 == 0)
            SRV_LOG("[warning]:DATA from \"%s\" claims \"%s\"/%08X, dropped (%llu forged so far)",
                    log_escape(c.name).c_str(), log_escape(r.src).c_str(), r.src_session,
                    s.n_forged);
    } else if (conn* dst = live_by_name(s, r.dst)) {
        relay_verdict v = relay_check(&c.pairs, c.name, &dst->pairs, dst->name, r.dst_session,
                                      dst->session);
        if (v == relay_verdict::ok) {
            s.mc.relayed_msgs++;
            s.mc.relayed_bytes += len;
            conn_send_raw(s, *dst, buf, len, true, c.id);
        } else {
            unpaired(s, c.name, dst->name, v);
        }
    } else if (s.cl != nullptr && !r.dst.empty()) {
        // The other member checks that its login asked for this one.
        relay_verdict v = relay_check(&c.pairs, c.name, nullptr, r.dst, r.dst_session, 0);
        if (v == relay_verdict::ok)
            cluster_data(s.cl, c.id, r.dst, buf, len);
        else
            unpaired(s, c.name, r.dst, v);
    } else {
        s.n_unknown_dst++;
    }
}

void introduce(server& s, conn& c, conn& dst, const std::string& ip, uint32_t port, bool ctm)
{
    c.introduced.insert(dst.id);
    dst.introduced.insert(c.id);
    conn_send(s, dst, msg_peerinfo(ip, port, c.session, c.name, ctm));
}

void on_connect(server& s, conn& c, const uint8_t* buf, size_t len)
{
    Ravuz__Connect* m = ravuz__connect__unpack(nullptr, len, buf);
    if (m == nullptr) {
        conn_kill(s, c, "undecodable CONNECT");
        return;
    }
    std::string dst_name = m->name_dst ? m->name_dst : "";
    if (!rate_bucket_take(c.connects, connects_per_sec, connects_burst, s.now) ||
        !pair_note(c.pairs, dst_name)) {
        if (++s.n_connects_dropped <= 10 || s.n_connects_dropped % 10000 == 0)
            SRV_LOG("[warning]:CONNECT from \"%s\" dropped: too many (%llu dropped so far)",
                    log_escape(c.name).c_str(), s.n_connects_dropped);
    } else if (conn* dst = live_by_name(s, m->name_dst ? m->name_dst : "")) {
        introduce(s, c, *dst, m->ip ? m->ip : "", m->port, m->ctm);
    } else if (s.cl != nullptr && m->name_dst != nullptr && m->name_dst[0] != '\0') {
        cluster_connect(s.cl, c.id, m->name_dst, m->ip ? m->ip : "", m->port, m->ctm);
    } else {
        SRV_LOG_GATED("[debug]:CONNECT from \"%s\" to \"%s\": not logged in",
                      log_escape(c.name).c_str(),
                      log_escape(m->name_dst ? m->name_dst : "").c_str());
    }
    ravuz__connect__free_unpacked(m, nullptr);
}

// The header's type as a plain number: a value outside the enum must not be
// read through the enum type.
bool tcp_type_of(const uint8_t* buf, size_t len, int& type)
{
    uint32_t t;
    if (protowire_header(buf, len, &t, 1) != 0)
        return false;
    type = static_cast<int>(t);
    return true;
}

void on_frame(server& s, conn& c, const uint8_t* buf, size_t len)
{
    int type = 0;
    if (!tcp_type_of(buf, len, type)) {
        conn_kill(s, c, "undecodable frame");
        return;
    }
    if (type < RAVUZ__TCP__TYPE_E__DATA || type > RAVUZ__TCP__TYPE_E__AUTH) {
        char why[48];
        std::snprintf(why, sizeof why, "unknown message type %d", type);
        conn_kill(s, c, why);
        return;
    }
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
        // With a backlog the answer adds nothing: the backlog going out
        // shows the client we are alive.
        if (c.out.memory() <= s.cfg.queue_limit)
            conn_send(s, c, msg_heartbeat());
        break;
    default: {
        char why[48];
        std::snprintf(why, sizeof why, "unexpected message type %d", type);
        conn_kill(s, c, why);
    }
    }
}

bool has_whole_frame(const conn& c)
{
    size_t have = c.in.size() - c.in_off;
    if (have < 2)
        return false;
    const uint8_t* p = c.in.data() + c.in_off;
    size_t dlen = static_cast<size_t>(p[0]) << 8 | p[1];
    return dlen > frame_limit || have >= 2 + dlen;
}

// Handles the whole frames received so far, while the connection may be
// read; the replies they make go out together.
void conn_handle_input(server& s, conn& c)
{
    do {
        c.in_handler = true;
        while (conn_reading(s, c) && has_whole_frame(c)) {
            const uint8_t* p = c.in.data() + c.in_off;
            size_t dlen = static_cast<size_t>(p[0]) << 8 | p[1];
            if (dlen > frame_limit) {
                conn_kill(s, c, "connection closed or bad frame");
                break;
            }
            c.in_off += 2 + dlen;
            // A zero-length frame carries nothing and is skipped.
            if (dlen > 0)
                on_frame(s, c, p + 2, dlen);
        }
        c.in_handler = false;
        if (!c.doomed && conn_has_output(c))
            conn_flush(s, c);
        else
            conn_update_events(s, c);
        // The flush may have made room for frames still waiting here.
    } while (conn_reading(s, c) && has_whole_frame(c));
    // Keep only what is not handled yet; the buffer itself stays while the
    // connection is busy (an idle one gives it back after its last read).
    if (c.in_off == c.in.size()) {
        c.in.clear();
        c.in_off = 0;
    } else if (c.in_off > 0) {
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(c.in_off));
        c.in_off = 0;
    }
}

void conn_read_batch(server& s, conn& c);

void conn_read(server& s, conn& c)
{
    s.reading = true;
    conn_read_batch(s, c);
    s.reading = false;
    flush_relayed(s);
}

void conn_read_batch(server& s, conn& c)
{
    for (int i = 0; i < reads_per_wakeup && conn_reading(s, c); i++) {
        size_t have = c.in.size();
        c.in.resize(have + read_size);
        ssize_t n = c.tls != nullptr
                        ? ravuz_tls_recv(c.tls, c.in.data() + have, static_cast<int>(read_size))
                        : recv(c.fd, c.in.data() + have, read_size, MSG_DONTWAIT);
        c.in.resize(have + static_cast<size_t>(n > 0 ? n : 0));
        if (n == 0) {
            conn_kill(s, c, "connection closed or bad frame");
            return;
        }
        if (n < 0) {
            // The socket is non-blocking: "nothing more yet" is not an error.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // An idle connection keeps no read buffer: thousands of
                // idle logins would hold 16 KiB each.
                if (c.in.empty())
                    c.in.shrink_to_fit();
                return;
            }
            conn_kill(s, c, "connection closed or bad frame");
            return;
        }
        c.active_ms = s.now;
        conn_handle_input(s, c);
    }
    // Stopped by the frame cap with more already decrypted: epoll will not
    // say so, the loop must come back.
    if (c.tls != nullptr && conn_reading(s, c) && ravuz_tls_pending(c.tls))
        s.tls_ready.insert(c.id);
}

void conn_handshake(server& s, conn& c)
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

// Reading went on hold with whole frames buffered: nothing on the socket
// will wake us for them.
void conn_resume(server& s, conn& c)
{
    if (!c.in_handler && conn_reading(s, c) && has_whole_frame(c))
        conn_handle_input(s, c);
}

conn* conn_open(server& s, int fd, const std::string& from, const std::string& addr)
{
    auto c = std::make_unique<conn>();
    c->id = s.next_id++;
    c->fd = fd;
    c->from = from;
    c->addr = addr;
    c->since_ms = c->active_ms = c->wrote_ms = s.now;
    if (fd >= 0) {
        c->events = EPOLLIN;
        if (!watch(s, fd, c->id, EPOLLIN, EPOLL_CTL_ADD)) {
            close(fd);
            return nullptr;
        }
    }
    s.per_addr[addr]++;
    unauth_count(s, addr, +1);
    conn* raw = c.get();
    s.conns.emplace(c->id, std::move(c));
    return raw;
}

void conn_close(server& s, uint64_t id)
{
    auto it = s.conns.find(id);
    if (it == s.conns.end())
        return;
    std::unique_ptr<conn> owned = std::move(it->second);
    s.conns.erase(it);
    conn& c = *owned;
    if (c.fd >= 0) {
        epoll_ctl(s.ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ravuz_tls_free(c.tls);
        close(c.fd);
    }
    size_t before = c.out.memory();
    outq_consume(c.out, c.out.bytes);
    conn_queue_changed(s, c, before);
    // Whoever it paused goes on.
    for (const auto& kv : c.shares.by_sender) {
        conn* snd = find_conn(s, kv.first);
        if (snd != nullptr && snd->paused_by == id)
            s.to_resume.push_back(kv.first);
    }
    auto pa = s.per_addr.find(c.addr);
    if (pa != s.per_addr.end() && --pa->second <= 0)
        s.per_addr.erase(pa);
    if (c.claim_session != 0)
        s.sessions.erase(c.claim_session);
    if (s.cl != nullptr && c.logged_in)
        cluster_logout(s.cl, id);
    if (!c.logged_in) {
        unauth_count(s, c.addr, -1);
        return;
    }
    s.sessions.erase(c.session);
    auto n = s.by_name.find(c.name);
    if (n != s.by_name.end() && n->second == id)
        s.by_name.erase(n);
    for (uint64_t pid : c.introduced) {
        conn* p = find_conn(s, pid);
        if (p == nullptr || p->doomed)
            continue;
        p->introduced.erase(id);
        // Whoever takes the name next has to be asked for again.
        pair_forget(p->pairs, c.name);
        conn_send(s, *p, msg_offline(c.name));
    }
}

void close_doomed(server& s)
{
    // Closing one can doom another (a failed OFFLINE write).
    while (!s.doomed.empty()) {
        std::vector<uint64_t> batch;
        batch.swap(s.doomed);
        for (uint64_t id : batch)
            conn_close(s, id);
    }
}

// Makes room for a newcomer: the oldest connection without login of the
// source that has most of them waiting goes, without a log line each.
bool evict_for_newcomer(server& s)
{
    std::string biggest;
    int most = 0;
    for (const auto& kv : s.unauth_by_src)
        if (kv.second > most) {
            most = kv.second;
            biggest = kv.first;
        }
    conn* oldest = nullptr;
    for (auto& kv : s.conns) {
        conn& c = *kv.second;
        if (!c.logged_in && !c.doomed && !c.login_pending && c.addr == biggest &&
            (oldest == nullptr || c.since_ms < oldest->since_ms))
            oldest = &c;
    }
    if (oldest == nullptr)
        return false;
    if (++s.n_evicted <= 10 || s.n_evicted % 1000 == 0)
        SRV_LOG("[warning]:no room for connections without login: the oldest from %s makes room "
                "(%llu so far)",
                biggest.c_str(), s.n_evicted);
    conn_drop(s, *oldest);
    // Counted as gone at once, so that the newcomer's turn sees the room.
    close_doomed(s);
    return true;
}

// Why a new connection from `addr` is turned away, or null.
const char* admission_refused(server& s, const std::string& addr)
{
    const config& cfg = s.cfg;
    if (cfg.max_conns > 0 && s.conns.size() >= static_cast<size_t>(cfg.max_conns))
        return "too many connections";
    auto pa = s.per_addr.find(addr);
    if (cfg.max_per_addr > 0 && pa != s.per_addr.end() && pa->second >= cfg.max_per_addr)
        return "too many connections from that address";
    auto mine = s.unauth_by_src.find(addr);
    int biggest = 0;
    for (const auto& kv : s.unauth_by_src)
        biggest = std::max(biggest, kv.second);
    double draw = std::uniform_real_distribution<double>(0.0, 1.0)(s.rng);
    switch (admit_decide(s.admit, s.n_unauth, mine == s.unauth_by_src.end() ? 0 : mine->second,
                         biggest, draw)) {
    case admit_verdict::accept:
        return nullptr;
    case admit_verdict::drop_early:
        s.n_early_dropped++;
        return "many connections without login, and that address has one already";
    case admit_verdict::evict_and_accept:
        return evict_for_newcomer(s) ? nullptr : "too many connections without login";
    case admit_verdict::refuse:
        break;
    }
    return "too many connections without login";
}

void on_accept(server& s)
{
    for (int i = 0; i < 64; i++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            // Out of descriptors or memory: give the listener a rest instead of
            // spinning on a connection we cannot take.
            SRV_LOG("[error]:accept: %s", str_errno(errno));
            s.listen_paused = true;
            s.mc.listen_pauses++;
            s.listen_resume_ms = s.now + 1000;
            watch(s, s.listen_fd, tok_listen, 0, EPOLL_CTL_MOD);
            return;
        }
        std::string addr;
        uint32_t port = 0;
        char text[INET6_ADDRSTRLEN + 16];
        std::string from = sock_ntop(reinterpret_cast<sockaddr*>(&ss), text, sizeof text) ? text
                                                                                          : "?";
        if (!addr_text(ss, addr, port))
            addr = "?";
        // Limits count an IPv6 /64 as one source: one host may hold all of it.
        addr = admit_source(ss);
        if (addr.empty())
            addr = "?";
        if (const char* why = admission_refused(s, addr)) {
            close(fd);
            s.n_capped++;
            metrics_count_admission(s.mc, why);
            // Counted always, logged sparingly, as forged DATA.
            if (s.n_capped <= 10 || s.n_capped % 1000 == 0)
                SRV_LOG("[warning]:connection from %s refused: %s (%llu refused so far)",
                        from.c_str(), why, s.n_capped);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s.mc.conns_accepted++;
        conn* c = conn_open(s, fd, from, addr);
        if (c != nullptr && s.cfg.tls != nullptr) {
            c->tls = tls_accept_stream(*s.cfg.tls, fd);
            c->handshaking = true;
            if (c->tls == nullptr)
                conn_kill(s, *c, "no memory for a new connection");
            else
                conn_update_events(s, *c);
        }
    }
}

void on_udp(server& s, int fd)
{
    for (int i = 0; i < udp_per_wakeup; i++) {
        uint8_t buf[2048];
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0 || static_cast<size_t>(n) > sizeof buf)
            continue;
        uint32_t type = 0;
        if (protowire_header(buf, static_cast<size_t>(n), &type, 1) != 0)
            continue;
        std::string ip;
        uint32_t port = 0;
        if (type != RAVUZ__UDP__TYPE_E__GETMAPADDR || !addr_text(from, ip, port))
            continue;
        // The sender's address may be forged: answer nobody faster than a
        // client behind it could need.
        if (!rate_take(s.udp_rate, ip, s.now)) {
            s.n_udp_limited++;
            if (rate_first_refusal(s.udp_rate, ip))
                SRV_LOG("[warning]:too many address requests from %s, ignoring them for a while",
                        ip.c_str());
            continue;
        }
        bytes reply = msg_mapaddr(ip, port);
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
               fl);
    }
}

void on_auth(server& s)
{
    std::vector<auth_verdict> verdicts;
    auth_pool_collect(s.auth, verdicts);
    for (const auth_verdict& v : verdicts)
        login_verdict(s, v);
}

void sweep(server& s)
{
    int64_t now = s.now;
    if (s.listen_paused && now >= s.listen_resume_ms) {
        s.listen_paused = false;
        watch(s, s.listen_fd, tok_listen, EPOLLIN, EPOLL_CTL_MOD);
    }
    int64_t login_ms = static_cast<int64_t>(s.cfg.login_wait_sec) * 1000;
    int64_t idle_ms = static_cast<int64_t>(s.cfg.idle_sec) * 1000;
    int64_t grace_ms = static_cast<int64_t>(s.cfg.queue_grace_sec) * 1000;
    for (auto& kv : s.conns) {
        conn& c = *kv.second;
        if (c.doomed)
            continue;
        if (!c.logged_in) {
            // A login being checked (password, or Redis for up to 5 s) is
            // the server's wait, not the client's.
            if (now - c.since_ms >= login_ms && !c.login_pending)
                conn_kill(s, c,
                          c.handshaking ? "TLS handshake not finished in time"
                                        : "no LOGIN in time");
        } else if (c.over_since_ms != 0 &&
                   now - std::max(c.over_since_ms, c.wrote_ms) >= grace_ms) {
            conn_kill(s, c, "not reading: output queue over its limit");
        } else if (fair_should_cut(s.fair, c.paused_since, now)) {
            conn_kill(s, c, "relays faster than its peer reads");
        } else if (c.over_since_ms == 0 && now - c.active_ms >= idle_ms) {
            conn_kill(s, c, "silent for too long");
        }
    }
    close_doomed(s);
    resume_senders(s);
    close_doomed(s);
    rate_prune(s.login_rate, now);
    rate_prune(s.udp_rate, now);
    if (s.cl != nullptr)
        cluster_tick(s.cl, now);
    // Queues of closed connections were scattered over the heap; give the
    // pages back instead of keeping the high-water mark for ever.
    if (s.freed_since_trim >= trim_after) {
        s.freed_since_trim = 0;
        malloc_trim(0);
    }
}

void on_conn_event(server& s, uint64_t id, uint32_t events)
{
    conn* c = find_conn(s, id);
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
    if (events & EPOLLOUT) {
        conn_flush(s, *c);
        conn_resume(s, *c);
    }
    if ((events & EPOLLIN) && conn_reading(s, *c))
        conn_read(s, *c);
    if (events & (EPOLLERR | EPOLLHUP))
        conn_kill(s, *c, "connection reset");
}

void read_tls_ready(server& s)
{
    std::unordered_set<uint64_t> ready;
    ready.swap(s.tls_ready);
    for (uint64_t id : ready) {
        conn* c = find_conn(s, id);
        if (c != nullptr && !c->doomed && conn_reading(s, *c))
            conn_read(s, *c);
        close_doomed(s);
        resume_senders(s);
        close_doomed(s);
    }
}

int bound_port(int fd)
{
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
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

bool open_sockets(server& s)
{
    const config& cfg = s.cfg;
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

bool open_signals(server& s)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    s.sig_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return s.sig_fd >= 0;
}

void on_signal(server& s)
{
    struct signalfd_siginfo si;
    while (read(s.sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        std::fprintf(stderr, "ravuz-server: %s, stopping\n",
                     sigdescr_np(static_cast<int>(si.ssi_signo)));
        s.stop = true;
    }
}

void shut_down(server& s)
{
    auth_pool_stop(s.auth);
    s.auth = nullptr;
    // Answers that come in while it withdraws must not reach it any more.
    cluster* cl = s.cl;
    s.cl = nullptr;
    cluster_destroy(cl);
    for (auto& kv : s.conns) {
        if (kv.second->fd >= 0)
            close(kv.second->fd);
    }
    s.conns.clear();
    for (int fd : {s.listen_fd, s.udp_fd[0], s.udp_fd[1], s.sig_fd, s.ep})
        if (fd >= 0)
            close(fd);
}

void dispatch(server& s, uint64_t tok, uint32_t events)
{
    if (tok == tok_signal)
        on_signal(s);
    else if (tok == tok_listen)
        on_accept(s);
    else if (tok == tok_udp0)
        on_udp(s, s.udp_fd[0]);
    else if (tok == tok_udp1)
        on_udp(s, s.udp_fd[1]);
    else if (tok == tok_auth)
        on_auth(s);
    else if ((tok & cluster_token_bit) != 0 && s.cl != nullptr)
        cluster_on_event(s.cl, tok, events, s.now);
    else
        on_conn_event(s, tok, events);
    close_doomed(s);
    resume_senders(s);
    close_doomed(s);
}

// --- what the cluster asks of the loop ---

uint64_t cluster_to_name(void* arg, const std::string& name, const uint8_t* msg, size_t len)
{
    server& s = *static_cast<server*>(arg);
    conn* c = live_by_name(s, name);
    if (c == nullptr || !c->logged_in)
        return 0;
    conn_send_raw(s, *c, msg, len, true);
    return c->id;
}

bool cluster_relay_to_name(void* arg, const std::string& name, const uint8_t* msg, size_t len,
                           uint64_t sender)
{
    server& s = *static_cast<server*>(arg);
    conn* c = live_by_name(s, name);
    if (c == nullptr || !c->logged_in)
        return false;
    data_route r;
    if (!read_route(msg, len, r))
        return false;
    conn* snd = sender != 0 ? find_conn(s, sender) : nullptr;
    relay_verdict v = relay_check(snd != nullptr ? &snd->pairs : nullptr, r.src, &c->pairs, c->name,
                                  r.dst_session, c->session);
    if (v != relay_verdict::ok) {
        unpaired(s, r.src, c->name, v);
        return false;
    }
    conn_send_raw(s, *c, msg, len, true, snd != nullptr ? sender : 0);
    return true;
}

void cluster_peer_gone(void* arg, uint64_t id, const std::string& name)
{
    server& s = *static_cast<server*>(arg);
    conn* c = find_conn(s, id);
    if (c == nullptr || c->doomed || !c->logged_in)
        return;
    pair_forget(c->pairs, name);
    conn_send(s, *c, msg_offline(name));
}

bool cluster_connect_here(void* arg, uint64_t id, const std::string& dst, const std::string& ip,
                          uint32_t port, bool ctm)
{
    server& s = *static_cast<server*>(arg);
    conn* c = find_conn(s, id);
    conn* d = live_by_name(s, dst);
    if (c == nullptr || c->doomed || !c->logged_in || d == nullptr)
        return false;
    introduce(s, *c, *d, ip, port, ctm);
    return true;
}

void cluster_kick(void* arg, const std::string& name, uint32_t session)
{
    server& s = *static_cast<server*>(arg);
    conn* c = live_by_name(s, name);
    if (c != nullptr && c->session == session)
        conn_kill(s, *c, "replaced by a new login");
}

bool cluster_claimed(void* arg, uint64_t id, const std::string& name, bool ok)
{
    server& s = *static_cast<server*>(arg);
    conn* c = find_conn(s, id);
    if (c == nullptr || c->doomed || !c->login_pending || c->claim_session == 0)
        return false;
    c->login_pending = false;
    if (ok)
        login_accept(s, *c, name);
    else
        login_refuse(s, *c, name, "name in use");
    conn_update_events(s, *c);
    conn_resume(s, *c);
    return ok;
}

cluster_ops cluster_hooks(server& s)
{
    cluster_ops ops;
    ops.arg = &s;
    ops.to_name = cluster_to_name;
    ops.relay_to_name = cluster_relay_to_name;
    ops.peer_gone = cluster_peer_gone;
    ops.connect_here = cluster_connect_here;
    ops.kick = cluster_kick;
    ops.claimed = cluster_claimed;
    return ops;
}

bool start(server& s)
{
    s.ep = epoll_create1(EPOLL_CLOEXEC);
    // Signals are blocked before any worker starts, so that only the
    // signalfd sees them.
    if (s.ep < 0 || !open_signals(s)) {
        std::fprintf(stderr, "ravuz-server: %s\n", str_errno(errno));
        return false;
    }
    if (!open_sockets(s))
        return false;
    if (s.cfg.use_users) {
        s.auth = auth_pool_start(s.cfg.accounts, s.cfg.auth_threads, auth_waiting_max);
        if (s.auth == nullptr) {
            std::fprintf(stderr, "ravuz-server: cannot start the login checkers\n");
            return false;
        }
    }
    bool ok = watch(s, s.sig_fd, tok_signal, EPOLLIN, EPOLL_CTL_ADD) &&
              watch(s, s.listen_fd, tok_listen, EPOLLIN, EPOLL_CTL_ADD) &&
              watch(s, s.udp_fd[0], tok_udp0, EPOLLIN, EPOLL_CTL_ADD) &&
              watch(s, s.udp_fd[1], tok_udp1, EPOLLIN, EPOLL_CTL_ADD) &&
              (s.auth == nullptr ||
               watch(s, auth_pool_fd(s.auth), tok_auth, EPOLLIN, EPOLL_CTL_ADD));
    if (!ok) {
        std::fprintf(stderr, "ravuz-server: cannot watch its sockets\n");
        return false;
    }
    if (s.cfg.cluster != nullptr) {
        s.cl = cluster_create(*s.cfg.cluster, cluster_hooks(s), s.ep, s.now);
        return s.cl != nullptr;
    }
    return true;
}

void publish_metrics(server& s)
{
    metrics_snapshot m;
    m.counts = s.mc;
    m.logins = s.n_logins;
    m.logins_refused = s.n_refused;
    m.forged = s.n_forged;
    m.unknown_dst = s.n_unknown_dst;
    m.udp_limited = s.n_udp_limited;
    m.connects_dropped = s.n_connects_dropped;
    m.unpaired = s.n_unpaired;
    m.senders_paused = s.n_paused;
    m.early_dropped = s.n_early_dropped;
    m.evicted = s.n_evicted;
    m.connections = s.conns.size();
    m.logged_in = s.by_name.size();
    m.queued_bytes = s.queued_memory;
    if (s.cl != nullptr) {
        m.clustered = true;
        m.cluster = cluster_stats(s.cl);
        m.health = cluster_health_now(s.cl);
    }
    metrics_publish(s.metrics, m);
}

bool start_metrics(server& s)
{
    if (s.cfg.metrics_port.empty())
        return true;
    std::string err;
    s.metrics = metrics_start(s.cfg.metrics_host, s.cfg.metrics_port, err);
    if (s.metrics == nullptr) {
        std::fprintf(stderr, "ravuz-server: %s\n", err.c_str());
        return false;
    }
    std::fprintf(stderr, "ravuz-server: metrics at http://%s:%d/metrics\n",
                 s.cfg.metrics_host.c_str(), metrics_port(s.metrics));
    return true;
}

void init_limits(server& s)
{
    s.admit.full = s.cfg.max_unauth;
    // A small table has no room for a gradual drop: it only makes room.
    s.admit.start = s.cfg.max_unauth >= 64 ? s.cfg.max_unauth / 2 : 0;
    s.fair.behind_bytes = s.cfg.fair_behind_bytes;
    s.fair.cut_after_ms = static_cast<int64_t>(s.cfg.sender_cut_sec) * 1000;
    rate_init(s.login_rate, s.cfg.login_rate, 4.0 * s.cfg.login_rate);
    rate_init(s.udp_rate, s.cfg.udp_rate, 2.0 * s.cfg.udp_rate);
}

}  // namespace

int server_run(const config& cfg)
{
    server s(cfg);
    s.now = grtc_now_ms();
    init_limits(s);
    if (!start(s) || !start_metrics(s)) {
        shut_down(s);
        metrics_stop(s.metrics);
        return 1;
    }
    std::string tls_text = cfg.tls != nullptr ? "tls sha256 " + cfg.tls->fingerprint : "plaintext";
    if (s.cl != nullptr)
        std::fprintf(stderr, "ravuz-server: %s\n", cluster_describe(s.cl).c_str());
    std::fprintf(stderr, "ravuz-server: ready, tcp %s:%d, udp %s:%d,%d, %s\n", cfg.tcp_host.c_str(),
                 bound_port(s.listen_fd), cfg.udp_host.c_str(), bound_port(s.udp_fd[0]),
                 bound_port(s.udp_fd[1]), tls_text.c_str());
    std::fflush(stderr);

    s.last_sweep_ms = s.now;
    std::vector<struct epoll_event> evs(256);
    int rc = 0;
    while (!s.stop) {
        int64_t wait = s.tls_ready.empty() ? 1000 - (grtc_now_ms() - s.last_sweep_ms) : 0;
        int n = epoll_wait(s.ep, evs.data(), static_cast<int>(evs.size()),
                           static_cast<int>(wait < 0 ? 0 : wait));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "ravuz-server: epoll_wait: %s\n", str_errno(errno));
            rc = 1;
            break;
        }
        s.now = grtc_now_ms();
        for (int i = 0; i < n; i++)
            dispatch(s, evs[i].data.u64, evs[i].events);
        read_tls_ready(s);
        if (s.cl != nullptr)
            cluster_flush(s.cl, s.now);
        if (s.now - s.last_sweep_ms >= 1000) {
            s.last_sweep_ms = s.now;
            sweep(s);
            if (s.metrics != nullptr)
                publish_metrics(s);
        }
    }
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "ravuz-server: stopped after %llu logins (%llu refused), %llu forged DATA and %llu "
        "DATA to unknown names dropped\n",
        s.n_logins, s.n_refused, s.n_forged, s.n_unknown_dst);
    metrics_stop(s.metrics);
    shut_down(s);
    return rc;
}

server* server_create(const config& cfg, int64_t now_ms)
{
    auto* s = new server(cfg);
    s->now = now_ms;
    init_limits(*s);
    return s;
}

void server_destroy(server* s)
{
    s->conns.clear();
    delete s;
}

uint64_t server_conn_open(server* s, const char* addr, int64_t now_ms)
{
    s->now = now_ms;
    if (admission_refused(*s, addr) != nullptr)
        return 0;
    conn* c = conn_open(*s, -1, std::string(addr) + ":1", addr);
    return c == nullptr ? 0 : c->id;
}

bool server_conn_input(server* s, uint64_t id, const uint8_t* buf, size_t len, int64_t now_ms)
{
    s->now = now_ms;
    conn* c = find_conn(*s, id);
    if (c == nullptr)
        return false;
    c->in.insert(c->in.end(), buf, buf + len);
    c->active_ms = now_ms;
    conn_handle_input(*s, *c);
    close_doomed(*s);
    resume_senders(*s);
    close_doomed(*s);
    return find_conn(*s, id) != nullptr;
}

void server_conn_drain(server* s, uint64_t id)
{
    conn* c = find_conn(*s, id);
    if (c == nullptr || c->doomed)
        return;
    size_t before = c->out.memory();
    size_t took = c->out.bytes;
    outq_consume(c->out, took);
    conn_took(*s, *c, took);
    conn_queue_changed(*s, *c, before);
    conn_resume(*s, *c);
    close_doomed(*s);
    resume_senders(*s);
    close_doomed(*s);
}

size_t server_conn_queued(const server* s, uint64_t id)
{
    auto it = s->conns.find(id);
    return it == s->conns.end() ? 0 : it->second->out.bytes;
}

uint32_t server_conn_session(const server* s, uint64_t id)
{
    auto it = s->conns.find(id);
    return it == s->conns.end() || !it->second->logged_in ? 0 : it->second->session;
}

bool server_check(const server* s)
{
    size_t memory = 0;
    int unauth = 0;
    std::unordered_map<std::string, int> per_addr;
    std::unordered_set<uint32_t> sessions;
    for (const auto& kv : s->conns) {
        const conn& c = *kv.second;
        memory += c.out.memory();
        per_addr[c.addr]++;
        if (!c.logged_in) {
            unauth++;
        } else if (c.session == 0 || !sessions.insert(c.session).second) {
            return false;
        }
        if (c.out.memory() > s->cfg.queue_hard_limit || (c.logged_in && c.login_pending))
            return false;
        // The shares add up to the queue, and a paused sender waits on a live receiver.
        size_t booked = 0;
        for (const auto& sh : c.shares.by_sender)
            booked += sh.second;
        if (booked != c.out.bytes ||
            (c.paused_by != 0 && s->conns.find(c.paused_by) == s->conns.end()))
            return false;
    }
    for (const auto& kv : s->by_name) {
        auto it = s->conns.find(kv.second);
        if (it == s->conns.end() || it->second->name != kv.first || !it->second->logged_in)
            return false;
    }
    return memory == s->queued_memory && unauth == s->n_unauth && per_addr == s->per_addr &&
           sessions == s->sessions && s->doomed.empty();
}

void server_conn_close(server* s, uint64_t id)
{
    conn* c = find_conn(*s, id);
    if (c != nullptr)
        conn_kill(*s, *c, "connection closed or bad frame");
    close_doomed(*s);
    resume_senders(*s);
    close_doomed(*s);
}

void server_tick(server* s, int64_t now_ms)
{
    s->now = now_ms;
    sweep(*s);
}

}  // namespace srv
