/*
 * Shared tools for tests that run the client against peers on loopback. Recorder collects what the
 * client's callbacks report and lets the test thread wait for it. The stream helpers speak the
 * framing by hand, two length bytes and then the payload, and the socket helpers open, accept and
 * read with a time limit, so a missing answer ends in a false or -1 result instead of a hang.
 */
#ifndef RAVUZ_TEST_UTIL_H
#define RAVUZ_TEST_UTIL_H

/* Test helpers for the rendezvous client: a recorder of its callbacks, a
   scripted framed-stream peer, a scripted address-check responder. */

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravuz_client.h"

namespace ravuz_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline Bytes bytes_of(const uint8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

/* Owns a malloc'ed message as builders return it. */
inline Bytes take(uint8_t* p, size_t n)
{
    // The bytes are copied before p is freed, so the caller must not use p afterwards.
    Bytes b(p, p + n);
    free(p);
    return b;
}

// The count includes the entries "." and "..", so only the difference between two calls means
// something. Returns -1 when the directory cannot be opened.
inline int count_dir(const char* path)
{
    int n = 0;
    DIR* d = opendir(path);
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}
// The descriptor that opendir itself holds is counted too: with three files open the result is 6.
inline int open_fds()
{
    return count_dir("/proc/self/fd");
}
inline int live_threads()
{
    return count_dir("/proc/self/task");
}

/* Default limit of the waits below. They return as soon as what they wait
   for happens; the limit only has to outlast a loaded sanitizer run. */
constexpr int kWaitMs = 20000;

/* Polls cond until it holds or the deadline passes. */
inline bool eventually(const std::function<bool()>& cond, int ms = kWaitMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. With ms = 0 this is the only check.
    return cond();
}

struct Msg {
    std::string from;
    Bytes data;
};

/* Everything the client reported through its callbacks. */
struct Recorder {
    // Guards the lists, events and exits below, which the client's callbacks may change from
    // another thread; cv is notified after each change.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Msg> reliable, unreliable;
    std::vector<std::string> events; /* "online:x", "offline:x" in order */
    int exits = 0;

    static Recorder* of(void* u) { return static_cast<Recorder*>(u); }
    static int on_reliable(void* u, const char* name, const uint8_t* data, uint16_t len)
    {
        return of(u)->add(&Recorder::reliable, name, data, len);
    }
    static int on_unreliable(void* u, const char* name, const uint8_t* data, uint16_t len)
    {
        return of(u)->add(&Recorder::unreliable, name, data, len);
    }
    static int on_online(void* u, const char* name) { return of(u)->event("online:", name); }
    static int on_offline(void* u, const char* name) { return of(u)->event("offline:", name); }
    static int on_exit(void* u)
    {
        Recorder* r = of(u);
        std::lock_guard<std::mutex> g(r->mu);
        r->exits++;
        r->cv.notify_all();
        return 0;
    }
    // The member pointer selects reliable or unreliable, so both callbacks share one locked path.
    // The data is copied, since the buffer is only known to be valid during the callback.
    int add(std::vector<Msg> Recorder::*list, const char* name, const uint8_t* data, uint16_t len)
    {
        std::lock_guard<std::mutex> g(mu);
        (this->*list).push_back(Msg {name, Bytes(data, data + len)});
        cv.notify_all();
        return 0;
    }
    int event(const char* what, const char* name)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(std::string(what) + name);
        cv.notify_all();
        return 0;
    }
    /* Waits until pred (called under the lock) holds; false on time-out. */
    bool wait(const std::function<bool()>& pred, int ms = kWaitMs)
    {
        // wait_for holds mu whenever it calls pred, so pred may read the fields directly but must
        // not lock mu itself.
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    void attach(ravuz_client_t* c)
    {
        // The callbacks cast this pointer back to a Recorder, so it is set before them, and the
        // Recorder must outlive the client's last callback.
        ravuz_client_set_usrdata(c, this);
        ravuz_client_set_reliablemsg_cb(c, on_reliable);
        ravuz_client_set_unreliablemsg_cb(c, on_unreliable);
        ravuz_client_set_peeronline_cb(c, on_online);
        ravuz_client_set_peeroffline_cb(c, on_offline);
        ravuz_client_set_exit_cb(c, on_exit);
    }
};

/* ---- framed stream by hand ---- */

inline bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

inline bool send_frame(int fd, const Bytes& payload)
{
    // The length goes high byte first: 300 bytes give 0x01 0x2C. A payload may have at most 65535
    // bytes, as higher bits of the size do not fit.
    uint8_t head[2] = {(uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    return write_all(fd, head, 2) && write_all(fd, payload.data(), payload.size());
}

/* Reads exactly n bytes within the deadline. */
inline bool read_exact(int fd, uint8_t* p, size_t n, Clock::time_point end)
{
    while (n > 0) {
        // The time left is worked out anew each round, so a peer that trickles single bytes cannot
        // stretch the deadline.
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* One frame's payload; false on time-out or close. */
inline bool recv_frame(int fd, Bytes* out, int ms = kWaitMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t head[2];
    if (!read_exact(fd, head, 2, end))
        return false;
    // Head and payload share one deadline. A length of 0 is a valid frame and succeeds with an
    // empty payload.
    out->assign((size_t)head[0] << 8 | head[1], 0);
    return out->empty() || read_exact(fd, out->data(), out->size(), end);
}

/* True when the peer closed the connection within the time. */
inline bool peer_closed(int fd, int ms = kWaitMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t b[256];
    for (;;) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        // Data that still arrives is thrown away. End of stream and a receive error, such as a
        // reset, both count as closed.
        ssize_t r = recv(fd, b, sizeof(b), 0);
        if (r <= 0)
            return true;
    }
}

inline int listen_loopback(int type, uint16_t* port)
{
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // The port is left at 0, so the kernel picks a free one and getsockname reports it. Parallel
    // runs therefore do not collide.
    if (fd < 0 || bind(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (struct sockaddr*)&sa, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// Returns -1 both on time-out and when accept fails; otherwise the caller owns the new descriptor.
inline int accept_within(int lfd, int ms = kWaitMs)
{
    struct pollfd pfd = {lfd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
        return -1;
    return accept(lfd, nullptr, nullptr);
}

inline uint16_t local_port(int fd)
{
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr*)&sa, &len);
    return ntohs(sa.sin_port);
}

inline struct sockaddr_in loopback_addr(uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

/* One datagram within the time; false when none came. */
inline bool recv_datagram(int fd, Bytes* out, int ms, struct sockaddr_in* from = nullptr)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
        return false;
    // Larger than any UDP payload, so no datagram is cut. An empty datagram is a success with
    // empty out.
    uint8_t buf[65536];
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&sa, &len);
    if (n < 0)
        return false;
    out->assign(buf, buf + n);
    if (from != nullptr)
        *from = sa;
    return true;
}

}  // namespace ravuz_test

#endif
