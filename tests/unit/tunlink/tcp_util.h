/*
 * Gives tests TCP endpoints on the loopback address and a reproducible byte stream to push through
 * them. The two servers take a port from listen_any, run accept_until_stopped on their own thread
 * and work until their destructor sets `stop` and joins. echo_on_fd writes a seeded stream from a
 * second thread while the caller's thread reads the bytes back and checks them against another
 * generator with the same seed, so the sent data need not be kept. start() has to succeed before
 * `port` means anything, and a started server must stay at its address because its threads use
 * `this`.
 */
#ifndef TESTS_UNIT_TUNLINK_TCP_UTIL_H
#define TESTS_UNIT_TUNLINK_TCP_UTIL_H

/* Loopback TCP helpers of the tunnel tests: an echo service and clients. */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sha256.h"
#include "test_support.h"

namespace tcp_util {

using test_support::free_port;
using test_support::wait_until;

// The bind leaves the port at 0, so the kernel picks a free one. Returns a listening socket that
// the caller closes, or -1 with `port` left unwritten.
inline int listen_any(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    // `a` still holds port 0 here; only the socket itself knows which port the bind gave it.
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Blocks until the connect succeeds or fails. The caller owns the returned descriptor; -1 means
// nothing is left to close.
inline int connect_port(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Deterministic byte stream: the same seed gives the same bytes on both ends. */
struct Stream {
    // The +1 matters for seed 0: the product is 0 and the state starts at 1, since xorshift never
    // leaves an all-zero state.
    uint64_t x;
    explicit Stream(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) { }
    // Goes on from where the last call stopped, so the cut into calls does not matter: 1000 and
    // then 500 bytes equal one call for 1500. Sender and reader can therefore use different block
    // sizes.
    void fill(uint8_t* p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            p[i] = (uint8_t)(x >> 24);
        }
    }
};

/* Reads until EOF or `ms` pass: true on EOF (or reset), false on time-out. */
inline bool wait_eof(int fd, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
        // Recomputed on each turn, so incoming data cannot stretch the total wait beyond `ms`.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            return false;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        // Data is thrown away; only 0 (end of stream) or an error ends the wait with true.
        if (r <= 0)
            return true;
    }
}

/* Accepts on `lfd` until `stop`, handing each connection to `on_conn`; wakes
 * every 100 ms to notice `stop`. */
template <class OnConn>
void accept_until_stopped(int lfd, const std::atomic<bool>& stop, OnConn on_conn)
{
    while (!stop) {
        pollfd p {lfd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(lfd, nullptr, nullptr);
        // `on_conn` runs on this thread: until it returns, no further connection is accepted and
        // `stop` is not looked at here. It also takes over the descriptor.
        if (fd >= 0)
            on_conn(fd);
    }
}

/* Echo service on 127.0.0.1 at a kernel-chosen port. */
struct EchoServer {
    int lfd = -1;
    uint16_t port = 0;
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> conns;
    // Raised before the connection's thread starts, so a test can see the connection counted
    // before any byte is echoed.
    std::atomic<int> accepted {0};
    std::atomic<int> closed {0};
    std::atomic<bool> stop {false};

    bool start()
    {
        lfd = listen_any(&port);
        if (lfd < 0)
            return false;
        acceptor = std::thread([this] {
            accept_until_stopped(lfd, stop, [this](int fd) {
                accepted++;
                // Covers `conns` against other users of the vector; the destructor reads it
                // without the lock because the acceptor has been joined by then.
                std::lock_guard<std::mutex> lk(mu);
                conns.emplace_back([this, fd] { serve(fd); });
            });
        });
        return true;
    }

    void serve(int fd)
    {
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            size_t off = 0;
            while (off < (size_t)r) {
                // Blocks while the client does not read, and meanwhile nothing more is received
                // from it. MSG_NOSIGNAL turns a vanished client into an error return instead of a
                // SIGPIPE that would end the process.
                ssize_t w = send(fd, buf.data() + off, (size_t)r - off, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += (size_t)w;
            }
            if (off < (size_t)r)
                break;
        }
        // Closed first and counted second, so whoever sees the count knows that the socket is
        // gone.
        close(fd);
        closed++;
    }

    ~EchoServer()
    {
        stop = true;
        if (acceptor.joinable())
            acceptor.join();
        // Only after the acceptor has ended can no new thread join the list that is walked here.
        for (auto& t : conns)
            t.join();
        if (lfd >= 0)
            close(lfd);
    }
};

/* Sink service: takes one connection at a time and hashes what arrives. */
struct SinkServer {
    int lfd = -1;
    uint16_t port = 0;
    std::thread t;
    std::atomic<bool> stop {false};
    std::atomic<uint64_t> bytes {0};
    std::atomic<int> ended {0}; /* connections read to their end of stream */
    std::mutex mu;
    Sha256 sha;

    bool start()
    {
        lfd = listen_any(&port);
        if (lfd < 0)
            return false;
        t = std::thread([this] {
            // The handler reads the connection to its end on the accepting thread, which is what
            // makes this service take one at a time.
            accept_until_stopped(lfd, stop, [this](int fd) {
                std::vector<uint8_t> buf(65536);
                while (!stop) {
                    pollfd q {fd, POLLIN, 0};
                    if (poll(&q, 1, 100) <= 0)
                        continue;
                    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                    // Counts an orderly end only; a reset makes recv return -1 and leaves `ended`
                    // as it is.
                    if (r == 0)
                        ended++;
                    if (r <= 0)
                        break;
                    std::lock_guard<std::mutex> lk(mu);
                    // Hash before count, under one lock: a test that sees `bytes` reach its total
                    // and then calls digest() gets a hash that includes those bytes.
                    sha.update(buf.data(), (size_t)r);
                    bytes += (uint64_t)r;
                }
                close(fd);
            });
        });
        return true;
    }

    std::string digest()
    {
        std::lock_guard<std::mutex> lk(mu);
        return sha.hex();
    }

    ~SinkServer()
    {
        stop = true;
        if (t.joinable())
            t.join();
        if (lfd >= 0)
            close(lfd);
    }
};

/*
 * Sends `size` bytes of stream `seed` to 127.0.0.1:port and reads them back
 * (through an echo service), comparing every byte. Empty string = intact.
 */
struct Digests {
    // Covers each block generated, even one whose send failed; `received` likewise includes a
    // block found to be corrupted.
    std::string sent;
    std::string received;
};

// Reading and writing run at the same time because an echo of more than the socket buffers hold
// would otherwise block both ends. The descriptor stays open for the caller, though it is shut
// down after an error.
inline std::string echo_on_fd(int fd, size_t size, uint64_t seed, int timeout_ms = 60000,
                              Digests* digests = nullptr)
{
    Sha256 tx_sha, rx_sha;
    std::atomic<bool> write_failed {false};
    std::thread writer([&] {
        Stream s(seed);
        std::vector<uint8_t> buf(65536);
        size_t left = size;
        while (left > 0) {
            size_t n = std::min(left, buf.size());
            s.fill(buf.data(), n);
            tx_sha.update(buf.data(), n);
            size_t off = 0;
            while (off < n) {
                ssize_t w = send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    write_failed = true;
                    return;
                }
                off += (size_t)w;
            }
            left -= n;
        }
    });
    Stream s(seed);
    std::vector<uint8_t> buf(65536), want(65536);
    size_t got = 0;
    std::string err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < size) {
        if (std::chrono::steady_clock::now() > deadline) {
            err = "timed out after " + std::to_string(got) + " of " + std::to_string(size) +
                  " bytes";
            break;
        }
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Capped at what is still owed, so bytes beyond `size` stay unread in the socket.
        ssize_t r = recv(fd, buf.data(), std::min(buf.size(), size - got), 0);
        if (r <= 0) {
            err = "connection ended after " + std::to_string(got) + " of " + std::to_string(size);
            break;
        }
        // Generates just as many bytes as arrived, which keeps this generator in step with the
        // writer's.
        s.fill(want.data(), (size_t)r);
        rx_sha.update(buf.data(), (size_t)r);
        if (memcmp(buf.data(), want.data(), (size_t)r) != 0) {
            // The offset is the start of the block just read, not the exact byte that differs.
            err = "corrupted bytes near offset " + std::to_string(got);
            break;
        }
        got += (size_t)r;
    }
    // Frees a writer stuck in send; without it the join below could wait for ever.
    if (!err.empty())
        shutdown(fd, SHUT_RDWR);
    writer.join();
    // A read error is the more precise report and wins over the writer's.
    if (err.empty() && write_failed)
        err = "write failed";
    // Taken after the join, when the writer no longer touches tx_sha.
    if (digests != nullptr) {
        digests->sent = tx_sha.hex();
        digests->received = rx_sha.hex();
    }
    return err;
}

inline std::string echo_roundtrip(uint16_t port, size_t size, uint64_t seed, int timeout_ms = 60000)
{
    int fd = connect_port(port);
    if (fd < 0)
        return "connect failed";
    std::string err = echo_on_fd(fd, size, seed, timeout_ms);
    close(fd);
    return err;
}

}  // namespace tcp_util

#endif
