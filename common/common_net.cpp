/*
 * Opens, binds and connects sockets, converts and compares socket addresses, waits for readiness
 * and sends buffers. The udp_ and tcp_ functions that take a host and a service only pick flags
 * and log texts for net_open, which resolves the name, runs net_try on the addresses in turn and
 * returns the first descriptor that works. Address comparison and printing go through addr_bytes,
 * so IPv4 and IPv6 share one path. No mutable state is kept between calls; a descriptor returned
 * here belongs to the caller, who has to close it.
 */
#include "common/common_net.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/common_assert.h"
#include "common/common_log.h"

/* Log text for a host or service that may be NULL. */
static const char* txt(const char* s)
{
    return s != NULL ? s : "(null)";
}

// Has an effect only when called before bind. The result is ignored, so a refused option shows up,
// if at all, as a failing bind.
static void set_reuse(int fd)
{
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Gives getaddrinfo's own error code, which needs gai_strerror and not strerror. After a 0 the
// caller owns the list in *res and frees it with freeaddrinfo.
static int resolve(const char* host, const char* serv, int family, int socktype, int flags,
                   struct addrinfo** res)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    return getaddrinfo(host, serv, &hints, res);
}

/* The bound socket gets its port from the system at once, so that its
 * address can be reported before anything is sent. */
static int udp_socket_bound(int family, const char* bind_failed_text)
{
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    set_reuse(fd);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    // On a socket not yet bound this yields its family with a zero address and port 0, just what
    // bind needs to take any local address and let the system choose the port. If the query fails,
    // the zeroed buffer gets its family and length by hand to the same effect.
    if (getsockname(fd, (struct sockaddr*)&ss, &len) != 0) {
        ss.ss_family = (sa_family_t)family;
        len = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    }
    // A failed bind is logged but not returned as an error: the caller still gets the open
    // descriptor.
    if (bind(fd, (struct sockaddr*)&ss, len) != 0)
        TL_LOG("%s", bind_failed_text);
    return fd;
}

int udp_socket(void)
{
    return udp_socket_bound(AF_INET, "bind failed");
}

int udp_socket_v2(int family)
{
    return udp_socket_bound(family, "[warning]:bind failed");
}

/* What net_open does with each resolved address, in this order, until one
 * succeeds. */
enum {
    NET_NONBLOCK = 0x01, /* non-blocking; a connect still under way counts as made */
    NET_REUSE = 0x02,    /* SO_REUSEADDR */
    NET_BIND = 0x04,     /* resolved as passive and bound */
    // For a datagram socket connect sends nothing; it only fixes the peer address.
    NET_CONNECT = 0x08,
    NET_LISTEN = 0x10, /* after the loop, on the socket that was bound */
    NET_GIVEN = 0x20,  /* the caller's socket instead of new ones; never closed here */
};

/* Log lines of one public function: a resolver failure (host, service and
 * the resolver's text) and, when not NULL, no address that worked. */
typedef struct net_texts {
    // Expanded with exactly three strings: host, service, resolver text.
    const char* resolve_fmt;
    // Expanded with exactly two strings: host and service. NULL keeps the failure silent, and the
    // caller sees only the result.
    const char* failed_fmt;
} net_texts_t;

/* Results of a non-blocking connect that mean "started, not finished". */
static bool connect_started(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN || err == EINTR || err == EINPROGRESS ||
           err == EINVAL;
}

// Applies the chosen steps to one descriptor. The order matters: non-blocking mode has to be set
// before connect or connect would wait, and address reuse has to be set before bind. False means
// this address is no use; closing the descriptor is left to net_open.
static bool net_try(int fd, const struct addrinfo* ai, int flags)
{
    if (flags & NET_NONBLOCK)
        sock_setblock(fd, 0);
    if (flags & NET_REUSE)
        set_reuse(fd);
    if ((flags & NET_BIND) && bind(fd, ai->ai_addr, ai->ai_addrlen) != 0)
        return false;
    // errno is read only after connect has failed, with no call in between that could overwrite
    // it.
    if (flags & NET_CONNECT)
        return connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ||
               ((flags & NET_NONBLOCK) && connect_started(errno));
    return true;
}

/*
 * The one resolve loop: resolves host and service for any family and tries
 * each address in turn with a new socket, or with `given` under NET_GIVEN.
 * The first address that works gives the result; its address and length are
 * copied out where asked for.
 */
static int net_open(const char* host, const char* serv, int socktype, int flags, int given,
                    const net_texts_t* texts, struct sockaddr_storage* sa, socklen_t* lenp)
{
    struct addrinfo* res = NULL;
    // With AI_PASSIVE a NULL host resolves to the wildcard address, so a server without a host
    // listens on all interfaces. Without the flag a NULL host means loopback.
    int n = resolve(host, serv, AF_UNSPEC, socktype, (flags & NET_BIND) ? AI_PASSIVE : 0, &res);
    char msg[1024];
    if (n != 0) {
        // TL_LOG joins its format to other string literals at compile time, so a format held in a
        // variable has to be expanded into msg first. Text beyond the buffer is cut.
        snprintf(msg, sizeof msg, texts->resolve_fmt, txt(host), txt(serv), gai_strerror(n));
        TL_LOG("%s", msg);
        return -1;
    }
    int fd = -1;
    socklen_t len = 0;
    for (struct addrinfo* ai = res; ai != NULL; ai = ai->ai_next) {
        // Under NET_GIVEN the same descriptor is tried against one address after another. A
        // negative `given` skips them all and ends in the failure path.
        fd = (flags & NET_GIVEN) ? given : socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (net_try(fd, ai, flags)) {
            // The copy has to happen before freeaddrinfo, which releases the list the address
            // lives in. A sockaddr_storage has room for an address of any family.
            if (sa != NULL)
                memcpy(sa, ai->ai_addr, ai->ai_addrlen);
            len = ai->ai_addrlen;
            break;
        }
        if (!(flags & NET_GIVEN))
            close(fd);
        // Without this reset, a failure on the last address would leave the number of a closed
        // descriptor to be returned as a result.
        fd = -1;
    }
    freeaddrinfo(res);
    // Closing here cannot hit a caller's socket, since the wrappers that set NET_LISTEN do not set
    // NET_GIVEN. A failed listen does not go back to try the remaining addresses.
    if (fd >= 0 && (flags & NET_LISTEN) && listen(fd, 1024) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (texts->failed_fmt != NULL) {
            snprintf(msg, sizeof msg, texts->failed_fmt, txt(host), txt(serv));
            TL_LOG("%s", msg);
        }
        return -1;
    }
    // Written only on success; after a -1 the caller's length is unchanged.
    if (lenp != NULL)
        *lenp = len;
    return fd;
}

static const net_texts_t udp_client_texts = {"[error]:udp_client error for %s, %s:%s",
                                             "[error]:udp_client error for %s,%s"};
static const net_texts_t udp_server_texts = {"[error]:udp_server error %s, %s:%s",
                                             "[error]:udp_server for %s,%s"};
static const net_texts_t udp_connect_texts = {"[error]: udp_connect error for %s, %s: %s",
                                              "[error]: udp_connect error for %s, %s"};
static const net_texts_t udp_socket_connect_texts = {"[error]: udp_connect error for %s, %s: %s",
                                                     NULL};
static const net_texts_t tcp_connect_texts = {"[error]: tcp_connect for %s, %s:%s",
                                              "[error]:tcp_connect err for %s, %s"};
static const net_texts_t tcp_socket_connect_texts = {"[error]: tcp_connect error for %s, %s: %s",
                                                     NULL};
static const net_texts_t tcp_listen_texts = {"[error]:tcp_listen error for %s, %s: %s",
                                             "[error]:tcp_listen error for %s, %s"};

// With no flags set, the socket is neither bound nor connected: the first address for which a
// socket can be created wins. The caller gets that address in sa to pass to its own sends.
int udp_client(const char* host, const char* serv, struct sockaddr_storage* sa, socklen_t* lenp)
{
    return net_open(host, serv, SOCK_DGRAM, 0, -1, &udp_client_texts, sa, lenp);
}

int udp_server(const char* host, const char* serv, socklen_t* lenp)
{
    return net_open(host, serv, SOCK_DGRAM, NET_REUSE | NET_BIND, -1, &udp_server_texts, NULL,
                    lenp);
}

int udp_server_noreuse(const char* host, const char* serv, socklen_t* lenp)
{
    return net_open(host, serv, SOCK_DGRAM, NET_BIND, -1, &udp_server_texts, NULL, lenp);
}

int udp_connect(const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_DGRAM, NET_CONNECT, -1, &udp_connect_texts, NULL, NULL);
}

// Turns net_open's descriptor into 0, since the caller already holds it. On failure the socket
// stays open and remains the caller's to close.
int udp_socket_connect(int fd, const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_DGRAM, NET_GIVEN | NET_CONNECT, fd, &udp_socket_connect_texts,
                    NULL, NULL) >= 0
               ? 0
               : -1;
}

int tcp_connect(const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_STREAM, NET_REUSE | NET_CONNECT, -1, &tcp_connect_texts, NULL,
                    NULL);
}

// A result of 0 or more does not mean connected. The first address whose connect gets under way is
// taken, so a refusal that arrives later does not lead to the next address. The caller waits for
// the socket to become writable and then reads its pending error.
int tcp_connect_nb(const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_STREAM, NET_NONBLOCK | NET_CONNECT, -1, &tcp_connect_texts,
                    NULL, NULL);
}

// Like tcp_connect_nb, but for one address already in binary form, so no resolver can block the
// call. The connect may still be under way on return.
int tcp_connect_nb_addr(const struct sockaddr* sa)
{
    int fd = socket(sa->sa_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sock_setblock(fd, 0);
    // The length is derived from the family alone: whatever is not AF_INET is passed with the IPv6
    // length, so sa must point to a full sockaddr_in6 in that case.
    socklen_t len = sa->sa_family == AF_INET ? sizeof(struct sockaddr_in)
                                             : sizeof(struct sockaddr_in6);
    if (connect(fd, sa, len) != 0 && !connect_started(errno)) {
        TL_LOG("connect failed");
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_listen(const char* host, const char* serv, socklen_t* lenp)
{
    return net_open(host, serv, SOCK_STREAM, NET_REUSE | NET_BIND | NET_LISTEN, -1,
                    &tcp_listen_texts, NULL, lenp);
}

int tcp_listen_noreuse(const char* host, const char* serv, socklen_t* lenp)
{
    return net_open(host, serv, SOCK_STREAM, NET_BIND | NET_LISTEN, -1, &tcp_listen_texts, NULL,
                    lenp);
}

// Binds but does not listen; the caller has to call listen before it can accept connections.
int tcp_socket(const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_STREAM, NET_REUSE | NET_BIND, -1, &tcp_listen_texts, NULL,
                    NULL);
}

int tcp_socket_connect(int fd, const char* host, const char* serv)
{
    return net_open(host, serv, SOCK_STREAM, NET_GIVEN | NET_CONNECT, fd, &tcp_socket_connect_texts,
                    NULL, NULL) >= 0
               ? 0
               : -1;
}

/* Readiness waits use poll: select cannot watch a descriptor at or above
 * FD_SETSIZE without writing past its set. Negative seconds are refused as
 * select refuses them; 0 seconds polls. */
static int wait_ready(int fd, short events, int sec, short* revents)
{
    if (sec < 0) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd pfd = {fd, events, 0};
    // poll takes an int of milliseconds. 2000000 s gives 2000000000 ms, which still fits below
    // 2147483647; 3000000 s would overflow, so longer waits are cut to the cap.
    int ms = sec > 2000000 ? 2000000000 : sec * 1000;
    int ret = poll(&pfd, 1, ms);
    if (revents != NULL)
        *revents = pfd.revents;
    return ret;
}

// Switches the socket to non-blocking, starts the connect and waits in poll for its outcome. Each
// path collects its cause in `error`, so that blocking mode is restored in one place before the
// result is given.
int connect_nonb(int fd, const struct sockaddr* sa, socklen_t salen, int nsec)
{
    int error = 0;
    sock_setblock(fd, 0);
    if (connect(fd, sa, salen) != 0) {
        // Any other error is final at once. EINPROGRESS alone means that the handshake has started
        // and is worth waiting for.
        if (errno != EINPROGRESS) {
            error = errno;
        } else {
            struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
            int ret;
            do {
                // A negative time-out makes poll wait without limit, which is how nsec of 0 or
                // less is carried out. The cap is the one in wait_ready.
                ret = poll(&pfd, 1, nsec > 0 ? (nsec > 2000000 ? 2000000000 : nsec * 1000) : -1);
            } while (ret < 0 && errno == EINTR);
            if (ret == 0) {
                error = ETIMEDOUT;
            } else if (ret < 0) {
                error = errno;
            } else if (pfd.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
                /* Ready also means "failed": the outcome is the pending error. */
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
            } else {
                TL_LOG("[connect_nonb]: select error, sockfd not set");
                error = EBADF;
            }
        }
    }
    // fcntl may change errno, so the cause is kept in `error` and put into errno only after the
    // mode has been restored.
    sock_setblock(fd, 1);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Treats a successful lookup with an empty list as "name not found". After a 0, callers may
// therefore read *res without testing it for NULL.
static int addrinfo_first(const char* host, const char* serv, const struct addrinfo* hints,
                          struct addrinfo** res)
{
    int n = getaddrinfo(host, serv, hints, res);
    if (n == 0 && *res == NULL)
        n = EAI_NONAME;
    return n;
}

// lenp is used unconditionally and must not be NULL, while sa may be.
int addr_pton(int family, int socktype, const char* host, const char* serv, struct sockaddr* sa,
              socklen_t* lenp)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    struct addrinfo* res = NULL;
    int n = addrinfo_first(host, serv, &hints, &res);
    if (n != 0) {
        TL_LOG("[error]: addr_pton error for %s, %s: %s", txt(host), txt(serv), gai_strerror(n));
        if (res != NULL)
            freeaddrinfo(res);
        return -1;
    }
    // The capacity must be larger than the address, not equal: a 16-byte IPv4 address with a
    // capacity of 16 is not copied, yet the call returns 0 and reports 16. Passing a
    // sockaddr_storage with its size leaves room for both families.
    if (sa != NULL && *lenp > res->ai_addrlen)
        memcpy(sa, res->ai_addr, res->ai_addrlen);
    *lenp = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

int addr_pton_v2(int family, int socktype, const char* host, int port, struct sockaddr* sa,
                 socklen_t* lenp)
{
    // Room for any int: the longest, -2147483648, takes 11 characters and the terminator.
    char serv[16];
    snprintf(serv, sizeof serv, "%d", port);
    return addr_pton(family, socktype, host, serv, sa, lenp);
}

// Here *lenp is output only, with no capacity check: sa has to be a whole sockaddr_storage, and
// neither pointer may be NULL.
int get_first_addrinfo(const char* host, const char* serv, const struct addrinfo* hints,
                       struct sockaddr_storage* sa, socklen_t* lenp)
{
    struct addrinfo* res = NULL;
    int n = addrinfo_first(host, serv, hints, &res);
    if (n != 0) {
        TL_LOG("[error]: get_first_addrinfo error for %s, %s: %s", txt(host), txt(serv),
               gai_strerror(n));
        if (res != NULL)
            freeaddrinfo(res);
        return -1;
    }
    memcpy(sa, res->ai_addr, res->ai_addrlen);
    *lenp = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

int get_first_addrinfo_all(const char* host, const char* serv, struct sockaddr_storage* v4_stream,
                           struct sockaddr_storage* v6_stream, struct sockaddr_storage* v4_dgram,
                           struct sockaddr_storage* v6_dgram)
{
    struct addrinfo hints;
    // Zeroed hints ask for every family and socket type in a single lookup, which the slots below
    // then sort.
    memset(&hints, 0, sizeof hints);
    struct addrinfo* res = NULL;
    int n = getaddrinfo(host, serv, &hints, &res);
    if (n != 0) {
        TL_LOG("[error]:getaddrinfo: %s", gai_strerror(n));
        return -1;
    }
    struct {
        int family, socktype, bit;
        struct sockaddr_storage* out;
    } slots[] = {
        {AF_INET, SOCK_STREAM, ADDRINFO_V4_STREAM, v4_stream},
        {AF_INET6, SOCK_STREAM, ADDRINFO_V6_STREAM, v6_stream},
        {AF_INET, SOCK_DGRAM, ADDRINFO_V4_DGRAM, v4_dgram},
        {AF_INET6, SOCK_DGRAM, ADDRINFO_V6_DGRAM, v6_dgram},
    };
    int mask = 0;
    // Each slot keeps the first entry that fits, because its bit in the mask blocks later ones. A
    // host with only IPv4 stream and datagram entries gives 0x01 | 0x10 = 0x11. The bit is set
    // even when the slot's buffer is NULL, so the mask alone tells what was found.
    for (struct addrinfo* ai = res; ai != NULL; ai = ai->ai_next) {
        for (auto& slot : slots) {
            if ((mask & slot.bit) || ai->ai_family != slot.family)
                continue;
            // An entry with socket type 0 is not tied to one type and fills both the stream and
            // the datagram slot of its family.
            if (ai->ai_socktype != 0 && ai->ai_socktype != slot.socktype)
                continue;
            mask |= slot.bit;
            if (slot.out != NULL)
                memcpy(slot.out, ai->ai_addr, ai->ai_addrlen);
        }
    }
    freeaddrinfo(res);
    return mask;
}

/* Address bytes of an IPv4 or IPv6 socket address, with their count. */
static const void* addr_bytes(const struct sockaddr* sa, size_t* n)
{
    if (sa->sa_family == AF_INET) {
        *n = 4;
        return &((const struct sockaddr_in*)sa)->sin_addr;
    }
    if (sa->sa_family == AF_INET6) {
        *n = 16;
        return &((const struct sockaddr_in6*)sa)->sin6_addr;
    }
    *n = 0;
    // Callers use this NULL to detect a family that is neither IPv4 nor IPv6.
    return NULL;
}

// The text is parsed in the family of sa, so IPv6 text against an IPv4 address gives -1. memcmp
// may also be negative, so only 0, meaning equal, is a clear answer.
int sockaddr_ip_cmp(const struct sockaddr* sa, const char* ip)
{
    uint8_t buf[16];
    size_t n;
    const void* bytes = addr_bytes(sa, &n);
    if (bytes == NULL || windows_inet_pton(sa->sa_family, ip, buf) != 1)
        return -1;
    return memcmp(bytes, buf, n);
}

// len matters only for unknown families, where the raw structures are compared and both must be at
// least len bytes long.
int sockaddr_cmp(const struct sockaddr* a, const struct sockaddr* b, socklen_t len)
{
    if (a->sa_family != b->sa_family)
        return -1;
    size_t n;
    const void* abytes = addr_bytes(a, &n);
    if (abytes == NULL) {
        TL_LOG("[warning]: cmp for unknown family sockaddr");
        return memcmp(a, b, len);
    }
    // The second addr_bytes call writes n again while n is also an argument. Both families are
    // equal at this point, so it holds the same value whichever is evaluated first.
    return memcmp(abytes, addr_bytes(b, &n), n);
}

int sockport_cmp(const struct sockaddr* a, const struct sockaddr* b, socklen_t len)
{
    if (a->sa_family != b->sa_family)
        return -1;
    if (a->sa_family != AF_INET && a->sa_family != AF_INET6) {
        TL_LOG("[warning]: cmp for unknown family sockport");
        return memcmp(a, b, len);
    }
    // The ports are subtracted as stored, so the sign does not follow numeric order. On a
    // little-endian machine port 80 reads as 20480 and port 256 as 1, which makes 80 the "larger"
    // one. Use the result only to test for equality.
    return sockport_get(a) - sockport_get(b);
}

int sockport_get(const struct sockaddr* sa)
{
    if (sa->sa_family == AF_INET)
        return ((const struct sockaddr_in*)sa)->sin_port;
    if (sa->sa_family == AF_INET6)
        return ((const struct sockaddr_in6*)sa)->sin6_port;
    TL_LOG("[error]: getsockport error, family error");
    // A stored port lies in 0..65535, so -1 cannot be mistaken for one.
    return -1;
}

int sockport_set(struct sockaddr* sa, uint16_t port)
{
    if (sa->sa_family == AF_INET) {
        ((struct sockaddr_in*)sa)->sin_port = htons(port);
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        ((struct sockaddr_in6*)sa)->sin6_port = htons(port);
        return 0;
    }
    TL_LOG("[error]:setsockport error, family error");
    return -1;
}

char* sock_ntop(const struct sockaddr* sa, char* buf, size_t size)
{
    char text[80];
    size_t n;
    const void* bytes = addr_bytes(sa, &n);
    if (bytes == NULL || windows_inet_ntop(sa->sa_family, bytes, text, sizeof text) == NULL)
        return NULL;
    int port = ntohs((uint16_t)sockport_get(sa));
    int len = sa->sa_family == AF_INET ? snprintf(buf, size, "%s:%d", text, port)
                                       : snprintf(buf, size, "[%s]:%d", text, port);
    /* A cut text would name another address. */
    if (len < 0 || (size_t)len >= size)
        return NULL;
    return buf;
}

void sockname_print(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char text[128];
    if (getsockname(fd, (struct sockaddr*)&ss, &len) != 0) {
        printf("error addr0\n");
        return;
    }
    if (sock_ntop((struct sockaddr*)&ss, text, sizeof text) == NULL) {
        printf("[bug]:error addr1\n");
        return;
    }
    printf("%s\n", text);
}

int writable_timeo_sec(int fd, int sec)
{
    return wait_ready(fd, POLLOUT, sec, NULL);
}

int readable_timeo_sec(int fd, int sec)
{
    return wait_ready(fd, POLLIN, sec, NULL);
}

// Reads the descriptor's flags first and changes only O_NONBLOCK, so other status flags survive.
void sock_setblock(int fd, int block)
{
    int flags = fcntl(fd, F_GETFL, 0);
    // Starting from the flags lets a failed F_GETFL reach the same assertion as a failed F_SETFL.
    int ret = flags;
    if (flags != -1)
        ret = fcntl(fd, F_SETFL, block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    TL_ASSERT(ret != SOCKET_ERROR);
}

// 0 seconds does not mean "return at once" for these options: it switches the time-out off, and
// the socket call may block without limit.
static int set_timeo(int fd, int option, int sec)
{
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void sock_setsndtimeo(int fd, int sec)
{
    if (set_timeo(fd, SO_SNDTIMEO, sec) != 0)
        TL_LOG("[warning]:setsndtimeo failed");
}

void sock_setrcvtimeo(int fd, int sec)
{
    if (set_timeo(fd, SO_RCVTIMEO, sec) != 0)
        TL_LOG("[warning]:setrcvtimeo failed");
}

// The size is a request. Linux doubles the value it is given to cover its own overhead, so
// sock_get_sndbuf need not read back the number set here; the receive buffer behaves alike.
int sock_set_sndbuf(int fd, int size)
{
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int sock_set_rcvbuf(int fd, int size)
{
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int sock_set_nodelay(int fd)
{
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static int get_int_option(int fd, int option)
{
    int value = 0;
    socklen_t len = sizeof value;
    int err = getsockopt(fd, SOL_SOCKET, option, &value, &len);
    // The options are read with SOL_SOCKET, so only socket-level options that hold an int can be
    // asked for here.
    TL_ASSERT(err == 0);
    return value;
}

int sock_get_sndbuf(int fd)
{
    return get_int_option(fd, SO_SNDBUF);
}

int sock_get_rcvbuf(int fd)
{
    return get_int_option(fd, SO_RCVBUF);
}

// Reading SO_ERROR also clears it, so a failure is reported once and the next call may give 1
// again. If the query itself fails, error keeps its -1 and the result is 0.
int tcp_socket_isconnected(int fd)
{
    int error = -1;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0 ? 1 : 0;
}

// Conditions that may pass by themselves: a full send buffer, an expired send time-out or a
// signal. Other errors end the send loops.
static bool send_retryable(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

static void sleep_1ms(void)
{
    struct timespec ts = {0, 1000000};
    // A signal may cut the sleep short; the callers then just try again sooner.
    nanosleep(&ts, NULL);
}

/* MSG_NOSIGNAL: a peer that went away is an error result, not a SIGPIPE
 * that ends the host process. */
size_t safe_send(int fd, const void* buf, size_t len)
{
    const char* p = (const char*)buf;
    while (len > 0) {
        // send may take only part of the data: if 3000 of 5000 bytes go out, p moves on by 3000
        // and the loop continues with the other 2000.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        } else if (n < 0 && send_retryable(errno)) {
            // Retries have no limit here, so the call lasts as long as the peer keeps the send
            // buffer full. safe_send_T is the variant that gives up.
            sleep_1ms();
        } else {
            break;
        }
    }
    return len;
}

// Works as safe_send, but gives up after too many failed attempts in a row. A non-zero result
// means the peer may hold a partial message, so the rest has to follow before anything else is
// sent on a stream.
size_t safe_send_T(int fd, const void* buf, size_t len, int retry_max)
{
    const char* p = (const char*)buf;
    int retries = 0;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            // Any progress renews the allowance, so retry_max limits a stall and not the whole
            // transfer.
            retries = 0;
        } else if (n < 0 && send_retryable(errno)) {
            // Tested before counting, so one more sleep than retry_max is made: with 3, four
            // failures each sleep 1 ms and the fifth in a row ends the loop. A negative retry_max
            // gives up at the first failure.
            if (retries > retry_max)
                break;
            retries++;
            sleep_1ms();
        } else {
            break;
        }
    }
    return len;
}

int sock_close(int fd)
{
    return close(fd);
}
