/*
 * Keeps a running picture of the host's peers, mappings and connections and hands it out as text
 * over a Unix socket. The setters change one shared snapshot under a mutex. A thread started by
 * host_status_listen takes clients in turn, copies the snapshot, adds transfer figures from the
 * registered function and sends the result. An eventfd tells that thread to end, and
 * host_status_query is the client that copies the answer to stdout.
 */
#include "host_status.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mu;
StatusSnapshot g_state; /* guarded by g_mu */
// Atomic because snapshot reads it without holding g_mu.
std::atomic<HostStatusInfoFn> g_info {nullptr};

// -1 means not listening. These globals are set before the thread that reads the descriptors is
// started, so g_mu does not cover them.
int g_listen_fd = -1;
int g_stop_fd = -1;
std::string g_path;
ino_t g_inode = 0; /* of our socket file: removed at the end only if still ours */
std::thread g_thread;

std::string fmt_bytes(uint64_t b)
{
    char buf[32];
    // A unit is kept up to ten of the next one: 10239 prints as "10239 B", 10240 as "10.0 KiB".
    if (b < 10 * 1024)
        snprintf(buf, sizeof(buf), "%llu B", (unsigned long long)b);
    else if (b < 10ull * 1024 * 1024)
        snprintf(buf, sizeof(buf), "%.1f KiB", b / 1024.0);
    else
        snprintf(buf, sizeof(buf), "%.1f MiB", b / (1024.0 * 1024.0));
    return buf;
}

/* The library is asked without the lock: a connection it lets go of may
 * report its end from here, and that report takes the lock. */
StatusSnapshot snapshot()
{
    StatusSnapshot s;
    {
        // Only the copy is made under the lock, so a slow client cannot hold up the setters.
        std::lock_guard<std::mutex> lk(g_mu);
        s = g_state;
    }
    s.now = time(nullptr);
    // Loaded once, so one answer uses the same function throughout. When it is null the stored
    // figures stand.
    HostStatusInfoFn info = g_info.load();
    for (auto& kv : s.conns)
        if (info != nullptr)
            info(kv.second.peer, kv.first, &kv.second.sent, &kv.second.received,
                 &kv.second.srtt_us);
    return s;
}

void answer(int fd)
{
    std::string text = host_status_text(snapshot());
    size_t off = 0;
    while (off < text.size()) {
        // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a client that
        // hung up into an error return; SIGPIPE would by default end the process.
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
}

void serve()
{
    for (;;) {
        struct pollfd p[2] = {{g_listen_fd, POLLIN, 0}, {g_stop_fd, POLLIN, 0}};
        // After EINTR both revents are still 0 from the initialiser, so the loop simply polls
        // again.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // The stop descriptor is looked at before the listener, so waiting clients do not delay
        // the end.
        if (p[1].revents != 0)
            return;
        if (p[0].revents == 0)
            continue;
        int fd = accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        close(fd);
    }
}

bool fill_addr(const std::string& path, struct sockaddr_un* sa, std::string* err)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the copy below includes; a path exactly as
    // long as sun_path is refused.
    if (path.size() >= sizeof(sa->sun_path)) {
        *err = "status socket path too long: " + path;
        return false;
    }
    memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string fmt_rtt(uint32_t us)
{
    // Zero is shown as no measurement; 23456 prints as "23.5 ms".
    if (us == 0)
        return "-";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f ms", us / 1000.0);
    return buf;
}

}  // namespace

void host_status_set_info_fn(HostStatusInfoFn fn)
{
    g_info = fn;
}

// Works from its argument alone and takes no lock, so the caller passes a finished copy. Peers
// come out in name order and connections in descriptor order, as the maps hold them.
std::string host_status_text(const StatusSnapshot& s)
{
    std::string o = "host " + s.name +
                    (s.server.empty() ? ", not logged in" : ", logged in to " + s.server) + "\n";
    for (const auto& kv : s.peers) {
        const StatusPeer& p = kv.second;
        o += "peer " + kv.first + ": " + (p.pinned ? "key pinned" : "key not pinned");
        if (!p.auth.empty())
            o += ", " + p.auth;
        o += "\n";
        for (const std::string& m : p.mappings)
            o += "  mapping " + kv.first + ":" + m +
                 (p.mapping_state.empty() ? "" : " (" + p.mapping_state + ")") + "\n";
    }
    for (const std::string& sv : s.serves)
        o += "serving " + sv + "\n";
    o += std::to_string(s.conns.size()) + " connection" + (s.conns.size() == 1 ? "" : "s") + "\n";
    for (const auto& kv : s.conns) {
        const StatusConn& c = kv.second;
        char line[512];
        // The strings behind the c_str calls are temporaries that live until this statement ends,
        // which is long enough for snprintf.
        snprintf(line, sizeof(line),
                 "  connection fd=%d with %s: %s%s, %lld s, sent %s, received %s, round trip %s\n",
                 kv.first, c.peer.c_str(), c.direct ? "direct path" : "relay",
                 c.moves > 0 ? (" (moved " + std::to_string(c.moves) + "x)").c_str() : "",
                 (long long)(s.now - c.since), fmt_bytes(c.sent).c_str(),
                 fmt_bytes(c.received).c_str(), fmt_rtt(c.srtt_us).c_str());
        o += line;
    }
    return o;
}

std::string host_status_default_path(const std::string& name)
{
    // An unset or relative directory is ignored. For user 1000 and name "a" the fallback is
    // /tmp/tunlink-1000/a.sock.
    const char* rt = getenv("XDG_RUNTIME_DIR");
    std::string dir = rt != nullptr && rt[0] == '/' ? std::string(rt) + "/tunlink"
                                                    : "/tmp/tunlink-" + std::to_string(getuid());
    return dir + "/" + name + ".sock";
}

void host_status_set_identity(const std::string& name)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.name = name;
}

void host_status_set_server(const std::string& server)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.server = server;
}

void host_status_peer(const std::string& peer, bool pinned)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // Indexing creates a missing peer, so the reports about a peer may arrive in any order.
    g_state.peers[peer].pinned = pinned;
}

void host_status_mapping(const std::string& peer, const std::string& mapping)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // Mappings are appended without a check for repeats: the same one reported twice is listed
    // twice.
    g_state.peers[peer].mappings.push_back(mapping);
}

void host_status_mapping_state(const std::string& peer, const std::string& state)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // One state is kept per peer, and the text shows it beside each of that peer's mappings.
    g_state.peers[peer].mapping_state = state;
}

void host_status_serve(const std::string& serve)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.serves.push_back(serve);
}

void host_status_auth(const std::string& peer, const std::string& what)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.peers[peer].auth = what;
}

void host_status_conn_open(int fd, const std::string& peer, bool direct)
{
    std::lock_guard<std::mutex> lk(g_mu);
    StatusConn& c = g_state.conns[fd];
    // The system reuses descriptor numbers, so an old entry is reset, or its move count and byte
    // figures would carry over.
    c = StatusConn();
    c.peer = peer;
    c.direct = direct;
    c.since = time(nullptr);
}

void host_status_conn_path(int fd, bool direct)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // Uses find so that a report for an unknown descriptor adds no entry. Repeating the current
    // path is not counted as a move.
    auto it = g_state.conns.find(fd);
    if (it != g_state.conns.end() && it->second.direct != direct) {
        it->second.direct = direct;
        it->second.moves++;
    }
}

void host_status_conn_close(int fd)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.conns.erase(fd);
}

bool host_status_listen(const std::string& path, std::string* err)
{
    struct sockaddr_un sa;
    if (!fill_addr(path, &sa, err))
        return false;
    /* The directory is ours alone: nobody else may list, replace or reach the socket. */
    std::string dir = path.substr(0, path.rfind('/'));
    // An existing directory is accepted here and judged by the checks below. Only the last
    // component is created, so its parent must exist.
    if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = dir + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid() ||
                         (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        *err = dir + ": not a directory of ours that only we can access";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = strerror(errno);
        return false;
    }
    /* A socket nobody answers on was left by a host that was killed; one
     * that answers belongs to a host still running under the same name. */
    if (connect(fd, (struct sockaddr*)&sa, sizeof(sa)) == 0) {
        *err = path + ": another host answers there";
        close(fd);
        return false;
    }
    close(fd);
    // The first socket served only as a probe; binding starts with a fresh one.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = strerror(errno);
        return false;
    }
    // bind fails if the name exists, so the leftover goes first, and only after the probe found
    // nobody answering.
    unlink(path.c_str());
    // The mask 0177 takes 0777 down to 0600. It applies to the whole process, so it is restored
    // right after bind.
    mode_t old = umask(0177);
    int r = bind(fd, (struct sockaddr*)&sa, sizeof(sa));
    umask(old);
    if (r != 0 || listen(fd, 8) != 0) {
        *err = path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    g_listen_fd = fd;
    g_inode = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    g_stop_fd = eventfd(0, EFD_CLOEXEC);
    g_path = path;
    // Started last because serve reads both descriptors as soon as it runs.
    g_thread = std::thread(serve);
    return true;
}

void host_status_stop()
{
    // Makes a second call, or one without a listener, do nothing; the last line sets the mark
    // again.
    if (g_listen_fd < 0)
        return;
    uint64_t one = 1;
    // The written count makes the eventfd readable, which ends serve's poll. After the join the
    // thread no longer uses the descriptors closed below.
    if (write(g_stop_fd, &one, sizeof(one)) == (ssize_t)sizeof(one))
        g_thread.join();
    else
        g_thread.detach();
    close(g_listen_fd);
    close(g_stop_fd);
    struct stat st;
    if (stat(g_path.c_str(), &st) == 0 && st.st_ino == g_inode)
        unlink(g_path.c_str());
    g_listen_fd = -1;
}

// Returns 0 once the answer has been read and 1 when no host could be reached, with the reason on
// stderr.
int host_status_query(const std::string& path)
{
    struct sockaddr_un sa;
    std::string err;
    if (!fill_addr(path, &sa, &err)) {
        fprintf(stderr, "tunlink: %s\n", err.c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
        fprintf(stderr, "tunlink: no host answers at %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    char buf[4096];
    ssize_t n;
    // The answer carries no length; the host closes the connection after the text, and read then
    // returns 0.
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        fwrite(buf, 1, (size_t)n, stdout);
    close(fd);
    return 0;
}
