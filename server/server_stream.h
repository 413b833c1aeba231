// A non-blocking byte stream of the server's own event loop, clear or under
// TLS: the connections to Redis and to the other servers of a cluster. The
// caller owns the epoll registration and asks stream_events what to watch.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

namespace srv {

enum stream_state { stream_closed, stream_connecting, stream_handshaking, stream_open };

struct stream {
    int fd = -1;
    SSL* ssl = nullptr;  // nullptr: clear
    stream_state state = stream_closed;
    bool hs_wants_write = false;
    bool wr_wants_read = false;
    std::vector<uint8_t> out;  // bytes not yet taken by the socket, from out_off on
    size_t out_off = 0;
    std::string why;  // cause of the last failure, for the log
};

// Resolves host:port (names too) to its first address. 0, or -1.
int stream_resolve(const std::string& host, const std::string& port, sockaddr_storage& ss,
                   socklen_t& len);

// Starts a connect; the stream is connecting until stream_progress finishes
// it. 0, or -1 with the cause in why.
int stream_connect(stream& st, const sockaddr_storage& ss, socklen_t len);
// An accepted socket (already non-blocking).
void stream_adopt(stream& st, int fd);
// Puts ssl (client or server state already set) on the socket; the
// handshake runs from the next stream_progress on. 0, or -1.
int stream_start_tls(stream& st, SSL* ssl);

// Moves the connect or the handshake on; 1 open, 0 not yet, -1 failed.
int stream_progress(stream& st);
// >0 bytes read, 0 nothing now, -1 closed or failed.
long stream_read(stream& st, uint8_t* buf, size_t len);
// Writes what the socket takes. 0, or -1 failed.
int stream_flush(stream& st);
void stream_queue(stream& st, const uint8_t* p, size_t len);
size_t stream_queued(const stream& st);
// Decrypted bytes held inside that epoll will not report.
bool stream_pending(const stream& st);
// EPOLLIN / EPOLLOUT as the stream needs them now.
uint32_t stream_events(const stream& st);
void stream_close(stream& st);

}  // namespace srv
