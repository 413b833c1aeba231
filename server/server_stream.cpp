/*
 * Carries bytes between an event loop and one non-blocking socket, in clear or through OpenSSL,
 * with a small state machine kept in the stream struct. A stream begins with stream_connect or
 * stream_adopt, may get TLS from stream_start_tls, and reaches the open state through
 * stream_progress. Output is appended by stream_queue and leaves in stream_flush, which keeps what
 * the socket refuses. After each step stream_events turns the state, the queue and the two wants
 * flags into the epoll mask to register.
 */
#include "server_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/common_str.h"
#include "common/smartio/ravuz_tls.h"

namespace srv {

namespace {

// The most plaintext one TLS record can hold, so that each SSL_write_ex call makes at most one
// record.
constexpr size_t tls_record = 16384;
constexpr size_t compact_after = 1u << 16;

std::string ssl_why(const char* what)
{
    // Takes the oldest entry of OpenSSL's error queue, usually the root cause. An empty queue
    // means the failure came from the socket, so errno is used instead.
    unsigned long e = ERR_get_error();
    char buf[200];
    if (e == 0)
        std::snprintf(buf, sizeof buf, "%s: %s", what,
                      errno != 0 ? str_errno(errno) : "connection closed");
    else
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// -1 failed; otherwise 0 with the direction to wait for recorded.
int ssl_retry(stream& st, int r, bool& wants_write, const char* what)
{
    // SSL_get_error looks at the thread's error queue as well as r, so callers clear the queue
    // before each SSL call; an old entry would turn a plain retry into a failure.
    int e = SSL_get_error(st.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wants_write = e == SSL_ERROR_WANT_WRITE;
        ERR_clear_error();
        return 0;
    }
    st.why = ssl_why(what);
    return -1;
}

}  // namespace

int stream_resolve(const std::string& host, const std::string& port, sockaddr_storage& ss,
                   socklen_t& len)
{
    struct addrinfo hints;
    // The zeroed family admits both IPv4 and IPv6. getaddrinfo may block on a name lookup, unlike
    // the socket calls below.
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
        return -1;
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

int stream_connect(stream& st, const sockaddr_storage& ss, socklen_t len)
{
    st.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (st.fd < 0) {
        st.why = str_errno(errno);
        return -1;
    }
    int one = 1;
    setsockopt(st.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual result. A connect that succeeds at once also goes to
    // stream_connecting, and stream_progress then finds no error and moves it on.
    if (connect(st.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
        st.why = str_errno(errno);
        close(st.fd);
        st.fd = -1;
        return -1;
    }
    st.state = stream_connecting;
    return 0;
}

void stream_adopt(stream& st, int fd)
{
    st.fd = fd;
    st.state = stream_open;
}

int stream_start_tls(stream& st, SSL* ssl)
{
    // Takes ownership of ssl in both outcomes: it is freed here on failure and by stream_close
    // later, so the caller must not free it.
    if (ravuz_tls_bind_socket(ssl, st.fd) != 0) {
        SSL_free(ssl);
        st.why = "no memory for TLS";
        return -1;
    }
    st.ssl = ssl;
    // A stream still connecting keeps its state; stream_progress sees st.ssl once the connect is
    // done and goes to the handshake then.
    if (st.state == stream_open)
        st.state = stream_handshaking;
    return 0;
}

int stream_progress(stream& st)
{
    if (st.state == stream_connecting) {
        // Meant to run after the EPOLLOUT that stream_events asks for while connecting: SO_ERROR
        // then holds the outcome of the connect, 0 for success.
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(st.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0)
            err = errno;
        if (err == EINPROGRESS || err == EALREADY)
            return 0;
        if (err != 0) {
            st.why = str_errno(err);
            return -1;
        }
        st.state = st.ssl != nullptr ? stream_handshaking : stream_open;
    }
    // Reached in the same call that finishes the connect, so the handshake starts without waiting
    // for another event.
    if (st.state == stream_handshaking) {
        ERR_clear_error();
        int r = SSL_do_handshake(st.ssl);
        if (r != 1)
            return ssl_retry(st, r, st.hs_wants_write, "TLS handshake");
        st.state = stream_open;
    }
    return st.state == stream_open ? 1 : -1;
}

long stream_read(stream& st, uint8_t* buf, size_t len)
{
    if (st.ssl != nullptr) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(st.ssl, buf, len, &n) == 1)
            return static_cast<long>(n);
        bool ww = false;
        // An incomplete record gives 0, while a TLS close from the peer is no retry and gives -1,
        // as a clear close does.
        return ssl_retry(st, 0, ww, "TLS read") == 0 ? 0 : -1;
    }
    for (;;) {
        // recv returns 0 for an orderly close, which is turned into -1 because 0 means "nothing
        // now" to the caller. len must be above 0, or an empty read would look like a close.
        ssize_t n = recv(st.fd, buf, len, MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        st.why = n == 0 ? "closed by the other end" : str_errno(errno);
        return -1;
    }
}

int stream_flush(stream& st)
{
    st.wr_wants_read = false;
    // Before the stream is open nothing is sent and 0 is returned, so bytes may be queued during
    // the connect or handshake.
    while (st.state == stream_open && st.out_off < st.out.size()) {
        size_t left = st.out.size() - st.out_off;
        const uint8_t* p = st.out.data() + st.out_off;
        long n;
        if (st.ssl != nullptr) {
            size_t done = 0;
            ERR_clear_error();
            if (SSL_write_ex(st.ssl, p, std::min(left, tls_record), &done) == 1) {
                n = static_cast<long>(done);
            } else {
                bool ww = true;
                if (ssl_retry(st, 0, ww, "TLS write") != 0)
                    return -1;
                // While TLS waits for input, stream_events leaves out EPOLLOUT, since a writable
                // socket would wake the loop for nothing. The caller must flush again once the
                // socket is readable.
                st.wr_wants_read = !ww;
                break;
            }
        } else {
            n = send(st.fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                st.why = str_errno(errno);
                return -1;
            }
        }
        st.out_off += static_cast<size_t>(n);
    }
    if (st.out_off == st.out.size()) {
        st.out.clear();
        st.out_off = 0;
        if (st.out.capacity() > (1u << 20))
            st.out.shrink_to_fit();
    } else if (st.out_off >= compact_after && st.out_off * 2 >= st.out.size()) {
        // Drops the sent prefix only when it is at least 64 KiB and half the buffer, so no more
        // bytes are moved than dropped. With 65536 of 100000 sent, 34464 move; with 70000 of
        // 200000 sent, the prefix stays.
        st.out.erase(st.out.begin(), st.out.begin() + static_cast<long>(st.out_off));
        st.out_off = 0;
    }
    return 0;
}

void stream_queue(stream& st, const uint8_t* p, size_t len)
{
    st.out.insert(st.out.end(), p, p + len);
}

size_t stream_queued(const stream& st)
{
    return st.out.size() - st.out_off;
}

bool stream_pending(const stream& st)
{
    // A 16384-byte record read into a 4096-byte buffer leaves 12288 bytes here with the socket
    // possibly empty, so the caller has to read on without waiting for an event.
    return st.ssl != nullptr && st.state == stream_open && SSL_pending(st.ssl) > 0;
}

uint32_t stream_events(const stream& st)
{
    switch (st.state) {
    case stream_connecting:
        return EPOLLOUT;
    case stream_handshaking:
        return st.hs_wants_write ? EPOLLOUT : EPOLLIN;
    case stream_open:
        return EPOLLIN |
               (stream_queued(st) > 0 && !st.wr_wants_read ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    default:
        return 0;
    }
}

void stream_close(stream& st)
{
    // Unsent output is dropped, but why is kept for the log. The reset fields make a second call
    // harmless.
    if (st.ssl != nullptr)
        SSL_free(st.ssl);
    st.ssl = nullptr;
    if (st.fd >= 0)
        close(st.fd);
    st.fd = -1;
    st.state = stream_closed;
    st.out.clear();
    st.out_off = 0;
}

}  // namespace srv
