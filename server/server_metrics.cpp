/*
 * Counts refused and closed connections, renders a snapshot of the server's figures as text, and
 * serves that text over HTTP from a thread of its own. metrics_publish replaces the finished text
 * and the thread copies it for each answer, so a request reads the latest snapshot and not the
 * live counters. The text is what the two sides share, under a mutex. metrics_start has to succeed
 * before the other calls that take the server object, and metrics_stop comes last because it frees
 * it.
 */
#include "server_metrics.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/common_str.h"

namespace srv {

// Chooses the counter by the exact wording of the reason, so these strings must stay identical to
// those the callers pass. Any other text counts as the total limit, which means a reworded reason
// would move its refusals there without an error.
void metrics_count_admission(metrics_counts& m, const char* why)
{
    const std::string w = why;
    if (w == "too many connections from that address")
        m.admission_refused[adm_per_addr]++;
    else if (w == "too many connections without login")
        m.admission_refused[adm_unauth]++;
    else
        m.admission_refused[adm_total]++;
}

// Also goes by exact wording, but without a catch-all: a reason that is none of these three, such
// as one that has nothing to do with unread output, changes no counter.
void metrics_count_close(metrics_counts& m, const char* why)
{
    const std::string w = why;
    if (w == "not reading: output queue over its limit")
        m.queue_drops[qd_hard_limit]++;
    else if (w == "not reading while the server's queues are full")
        m.queue_drops[qd_server_full]++;
    else if (w == "not reading: output queue over its limit for too long")
        m.queue_drops[qd_behind]++;
}

namespace {

// One metric family: HELP, TYPE, then its samples.
struct family {
    // Refers to the caller's string, so a temporary family can append its header and samples and
    // be gone at the end of the statement.
    std::string& out;
    family(std::string& o, const char* name, const char* type, const char* help) : out(o)
    {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The name is written as given, labels included, so sample("ravuz_logins_total", 7) adds the
    // line "ravuz_logins_total 7". Returning the family lets further samples be chained under the
    // same header.
    family& sample(const std::string& name, unsigned long long v)
    {
        out += name + " " + std::to_string(v) + "\n";
        return *this;
    }
};

}  // namespace

// Builds the whole document from one snapshot. The bad_login figure is a difference: 12 refused
// logins of which 5 hit the rate limit give 7. It needs logins_refused to include the rate-limited
// ones, since a sample is unsigned and cannot show a negative result.
std::string metrics_text(const metrics_snapshot& s)
{
    const metrics_counts& c = s.counts;
    std::string o;
    family(o, "ravuz_logins_total", "counter", "Logins accepted.")
        .sample("ravuz_logins_total", s.logins);
    family(o, "ravuz_connections_accepted_total", "counter", "Control connections accepted.")
        .sample("ravuz_connections_accepted_total", c.conns_accepted);
    family(o, "ravuz_connections", "gauge", "Control connections open now.")
        .sample("ravuz_connections", s.connections);
    family(o, "ravuz_logged_in", "gauge", "Connections logged in now.")
        .sample("ravuz_logged_in", s.logged_in);
    family(o, "ravuz_relayed_messages_total", "counter",
           "DATA messages relayed between two logins of this server.")
        .sample("ravuz_relayed_messages_total", c.relayed_msgs);
    family(o, "ravuz_relayed_bytes_total", "counter",
           "Bytes of the DATA messages relayed between two logins of this server.")
        .sample("ravuz_relayed_bytes_total", c.relayed_bytes);
    // Bad logins are all refusals of a login but those of the rate limit.
    family(o, "ravuz_refusals_total", "counter", "Logins, connections and messages turned away.")
        .sample("ravuz_refusals_total{reason=\"bad_login\"}",
                s.logins_refused - c.login_rate_refused)
        .sample("ravuz_refusals_total{reason=\"login_rate\"}", c.login_rate_refused)
        .sample("ravuz_refusals_total{reason=\"max_conns\"}", c.admission_refused[adm_total])
        .sample("ravuz_refusals_total{reason=\"max_per_addr\"}", c.admission_refused[adm_per_addr])
        .sample("ravuz_refusals_total{reason=\"max_unauth\"}", c.admission_refused[adm_unauth])
        .sample("ravuz_refusals_total{reason=\"udp_rate\"}", s.udp_limited)
        .sample("ravuz_refusals_total{reason=\"connect_flood\"}", s.connects_dropped)
        .sample("ravuz_refusals_total{reason=\"forged_data\"}", s.forged)
        .sample("ravuz_refusals_total{reason=\"unknown_destination\"}", s.unknown_dst)
        .sample("ravuz_refusals_total{reason=\"unpaired_data\"}", s.unpaired)
        .sample("ravuz_refusals_total{reason=\"early_drop\"}", s.early_dropped)
        .sample("ravuz_refusals_total{reason=\"evicted_without_login\"}", s.evicted);
    family(o, "ravuz_queued_bytes", "gauge", "Memory holding output not yet written.")
        .sample("ravuz_queued_bytes", s.queued_bytes);
    family(o, "ravuz_queue_drops_total", "counter",
           "Connections closed because they did not read their output.")
        .sample("ravuz_queue_drops_total{reason=\"over_limit\"}", c.queue_drops[qd_hard_limit])
        .sample("ravuz_queue_drops_total{reason=\"server_full\"}", c.queue_drops[qd_server_full])
        .sample("ravuz_queue_drops_total{reason=\"too_long\"}", c.queue_drops[qd_behind]);
    family(o, "ravuz_queue_pauses_total", "counter",
           "Times a connection's output went over its limit (its heartbeats wait).")
        .sample("ravuz_queue_pauses_total", c.queue_pauses);
    family(o, "ravuz_sender_pauses_total", "counter",
           "Times a sender was no longer read because a receiver fell behind on its DATA.")
        .sample("ravuz_sender_pauses_total", s.senders_paused);
    family(o, "ravuz_listen_pauses_total", "counter",
           "Times accepting failed and listening paused for a moment.")
        .sample("ravuz_listen_pauses_total", c.listen_pauses);
    family(o, "ravuz_cluster_member", "gauge", "1 when this server is part of a cluster.")
        .sample("ravuz_cluster_member", s.clustered ? 1 : 0);
    // links counts all links and links_up those that work, so 5 links with 3 up are shown as 3
    // "up" and 2 "starting".
    family(o, "ravuz_cluster_links", "gauge", "Links to and from the other servers.")
        .sample("ravuz_cluster_links{state=\"up\"}", s.health.links_up)
        .sample("ravuz_cluster_links{state=\"starting\"}", s.health.links - s.health.links_up);
    family(o, "ravuz_cluster_messages_total", "counter", "Messages carried between the servers.")
        .sample("ravuz_cluster_messages_total{direction=\"forwarded\"}", s.cluster.forwarded)
        .sample("ravuz_cluster_messages_total{direction=\"received\"}", s.cluster.received)
        .sample("ravuz_cluster_messages_total{direction=\"unknown\"}", s.cluster.unknown)
        .sample("ravuz_cluster_messages_total{direction=\"dropped\"}", s.cluster.dropped);
    family(o, "ravuz_redis_up", "gauge", "1 while the connection to Redis works.")
        .sample("ravuz_redis_up", s.health.redis_up ? 1 : 0);
    return o;
}

// Made by metrics_start and deleted by metrics_stop. The descriptors are set before the thread
// starts and closed after it has ended, so they need no lock.
struct metrics_server {
    int listen_fd = -1;
    // An eventfd that carries no data of interest; writing to it wakes the poll in serve and tells
    // the thread to end.
    int stop_fd = -1;
    std::thread thread;
    std::mutex mu;
    std::string text;  // guarded by mu
};

namespace {

// Returns a listening socket, or -1 with the reason in err. Only the first address the host
// resolves to is tried.
int listen_on(const std::string& host, const std::string& port, std::string& err)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (r != 0) {
        err = std::string("metrics address ") + host + ":" + port + ": " + gai_strerror(r);
        return -1;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        // The message is built before close, which may overwrite errno. The chain above stops at
        // its first failure, so errno belongs to that call.
        err = std::string("metrics address ") + host + ":" + port + ": " + str_errno(errno);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Reads a request head for at most two seconds; the path asked for.
std::string read_request(int fd)
{
    std::string req;
    char buf[1024];
    // Stops at the blank line that ends the head, or once 8192 bytes have come in, so a client
    // cannot make the buffer grow without end.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return "";
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return "";
        req.append(buf, static_cast<size_t>(n));
    }
    if (req.rfind("GET ", 0) != 0)
        return "";
    // In "GET /metrics HTTP/1.1" the path starts at 4 and the next blank is at 12, which gives the
    // 8 characters "/metrics". The empty string returned for anything unusable makes answer reply
    // with 404.
    size_t end = req.find(' ', 4);
    return end == std::string::npos ? "" : req.substr(4, end - 4);
}

void write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a client that
        // has hung up into an error here; otherwise SIGPIPE would by default end the whole
        // process.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

void answer(metrics_server* m, int fd)
{
    std::string path = read_request(fd);
    std::string body, status = "200 OK";
    // Accepts a query string, as in "/metrics?x=1", but not a longer name such as "/metricsfoo".
    if (path == "/metrics" || path.rfind("/metrics?", 0) == 0) {
        // The lock covers only the copy and is released before anything is sent, so a slow client
        // does not hold up metrics_publish.
        std::lock_guard<std::mutex> lk(m->mu);
        body = m->text;
    } else {
        status = "404 Not Found";
        body = "metrics are at /metrics\n";
    }
    write_all(fd,
              "HTTP/1.1 " + status +
                  "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Handles one client at a time; others wait in the listen backlog. The stop descriptor is looked
// at between clients, so an answer under way is finished first.
void serve(metrics_server* m)
{
    for (;;) {
        // Filled in anew on each turn, so revents is zero when a signal interrupts poll and the
        // loop just goes round again.
        pollfd p[2] = {{m->listen_fd, POLLIN, 0}, {m->stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        if (p[0].revents == 0)
            continue;
        int fd = accept4(m->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(m, fd);
        close(fd);
    }
}

}  // namespace

metrics_server* metrics_start(const std::string& host, const std::string& port, std::string& err)
{
    int fd = listen_on(host, port, err);
    if (fd < 0)
        return nullptr;
    auto* m = new metrics_server;
    m->listen_fd = fd;
    m->stop_fd = eventfd(0, EFD_CLOEXEC);
    // Gives a request that arrives before the first metrics_publish a complete document with every
    // family in it.
    m->text = metrics_text(metrics_snapshot {});
    // Started last, because the thread uses the descriptors and the text set above.
    m->thread = std::thread(serve, m);
    return m;
}

// The port actually bound, which is how a caller learns the number after asking for port "0".
// Returns -1 if the socket's address cannot be read.
int metrics_port(const metrics_server* m)
{
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getsockname(m->listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
        return -1;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void metrics_publish(metrics_server* m, const metrics_snapshot& s)
{
    // The text is formatted before the lock is taken and only swapped under it. The lock is
    // destroyed before the old text, so freeing that also happens outside it.
    std::string text = metrics_text(s);
    std::lock_guard<std::mutex> lk(m->mu);
    m->text.swap(text);
}

// Accepts the nullptr that a failed metrics_start returns. Otherwise the object is gone afterwards
// and must not be used again.
void metrics_stop(metrics_server* m)
{
    if (m == nullptr)
        return;
    uint64_t one = 1;
    // An eventfd takes exactly eight bytes. If the wake-up cannot be delivered, the join below
    // could wait forever, so the process aborts instead.
    if (write(m->stop_fd, &one, sizeof one) != sizeof one)
        std::abort();
    // Must come before the closes and the delete, as until then the thread may still be polling
    // the descriptors or reading m.
    m->thread.join();
    close(m->listen_fd);
    close(m->stop_fd);
    delete m;
}

}  // namespace srv
