/*
 * Talks to one Redis server without blocking the loop: hiredis only formats commands and parses
 * replies, while a stream carries the bytes, over TLS if asked. Commands are queued with their
 * callbacks, and since Redis answers in order, the next reply belongs to the front of waiting.
 * Failures after creation go through drop_connection, which answers the waiting callbacks with
 * null and schedules a retry. The owner must pass events to redis_on_event and call redis_tick
 * regularly, as retries and timeouts happen only there.
 */
#include "server_redis.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/common_log.h"
#include "server_log.h"
#include "common/common_str.h"
#include "common/common_time.h"
#include "common/smartio/ravuz_tls.h"
#include "server_stream.h"

namespace srv {

namespace {

constexpr int64_t retry_first_ms = 250;
constexpr int64_t retry_max_ms = 2000;
// Limits the commands waiting for an answer; beyond it redis_command refuses new ones.
constexpr size_t waiting_max = 1u << 20;

struct pending {
    redis_done done;
    int64_t sent_ms = 0;
};

}  // namespace

struct redis_client {
    redis_options opt;
    int ep = -1;
    uint64_t token = 0;
    redis_state_fn on_state;
    // Resolved once at creation; each retry uses this same address.
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    SSL_CTX* tls = nullptr;
    stream st;
    uint32_t watched = 0;
    bool registered = false;
    // Commands are accepted only while this is set, which with a password means after AUTH was
    // accepted.
    bool up = false;
    bool authing = false;  // AUTH sent, its answer decides
    // One per connection, so half a reply from a lost connection never mixes with the next one's
    // bytes.
    redisReader* reader = nullptr;
    std::deque<pending> waiting;
    int64_t retry_ms = 0;
    int64_t retry_delay = retry_first_ms;
    bool said_down = false;  // the loss was logged once
};

namespace {

void update_watch(redis_client* r)
{
    if (r->st.fd < 0)
        return;
    uint32_t want = stream_events(r->st);
    // Saves the system call when nothing changed.
    if (r->registered && want == r->watched)
        return;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = want;
    ev.data.u64 = r->token;
    if (epoll_ctl(r->ep, r->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r->st.fd, &ev) == 0) {
        r->registered = true;
        r->watched = want;
    } else {
        SRV_LOG("[error]:redis: epoll_ctl: %s", str_errno(errno));
    }
}

void fail_waiting(redis_client* r)
{
    // The queue is emptied before the first callback runs, so whatever a callback does to waiting
    // cannot disturb this walk.
    std::deque<pending> lost;
    lost.swap(r->waiting);
    for (pending& p : lost)
        if (p.done)
            p.done(nullptr);
}

// Resets the whole connection before running a callback, so a command issued from one is refused
// rather than queued on a closed stream. The callbacks must not destroy the client, which is still
// used after them.
void drop_connection(redis_client* r, const char* why, int64_t now)
{
    bool was_up = r->up;
    // Logs the first loss and each loss of a working connection, but not every failed retry in
    // between.
    if (!r->said_down || was_up)
        SRV_LOG("[warning]:redis %s:%s: %s%s%s", r->opt.host.c_str(), r->opt.port.c_str(), why,
                r->st.why.empty() ? "" : ": ", r->st.why.c_str());
    r->said_down = true;
    if (r->registered)
        epoll_ctl(r->ep, EPOLL_CTL_DEL, r->st.fd, nullptr);
    r->registered = false;
    stream_close(r->st);
    r->st.why.clear();
    r->up = false;
    r->authing = false;
    if (r->reader != nullptr)
        redisReaderFree(r->reader);
    r->reader = nullptr;
    // The wait doubles up to its limit: 250, 500, 1000, then 2000 ms for each further failure.
    r->retry_ms = now + r->retry_delay;
    r->retry_delay = std::min(r->retry_delay * 2, retry_max_ms);
    fail_waiting(r);
    // Reported only if the connection had been up, so on_state never hears of a loss without a
    // connect before it.
    if (was_up && r->on_state)
        r->on_state(false);
}

void queue_argv(redis_client* r, const std::vector<std::string>& argv)
{
    // Lengths travel beside the pointers, so an argument may contain zero bytes.
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const std::string& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    char* cmd = nullptr;
    int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
    if (n > 0)
        stream_queue(r->st, reinterpret_cast<const uint8_t*>(cmd), static_cast<size_t>(n));
    free(cmd);
}

SSL* new_ssl(redis_client* r)
{
    SSL* ssl = SSL_new(r->tls);
    if (ssl == nullptr)
        return nullptr;
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, r->opt.host.c_str());
    unsigned char buf[sizeof(struct in6_addr)];
    // A numeric address has to match an IP entry in the certificate, a host name a name entry, so
    // the two need different checks.
    bool literal = inet_pton(AF_INET, r->opt.host.c_str(), buf) == 1 ||
                   inet_pton(AF_INET6, r->opt.host.c_str(), buf) == 1;
    if (literal)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), r->opt.host.c_str());
    else
        SSL_set1_host(ssl, r->opt.host.c_str());
    // Makes the handshake fail when the chain or the name or address set above does not match.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return ssl;
}

void start_connect(redis_client* r, int64_t now)
{
    // An immediate failure takes the same path as a later one, so it also waits for its retry.
    if (stream_connect(r->st, r->addr, r->addr_len) != 0) {
        drop_connection(r, "cannot connect", now);
        return;
    }
    if (r->tls != nullptr) {
        SSL* ssl = new_ssl(r);
        if (ssl == nullptr || stream_start_tls(r->st, ssl) != 0) {
            drop_connection(r, "cannot start TLS", now);
            return;
        }
    }
    update_watch(r);
}

// The socket is open: AUTH goes first, every command after it waits behind.
void on_open(redis_client* r)
{
    r->reader = redisReaderCreate();
    if (!r->opt.password.empty()) {
        // The up flag stays false meanwhile, so redis_command refuses commands. The answer has no
        // entry in waiting; take_replies knows it by this flag.
        r->authing = true;
        queue_argv(r, {"AUTH", r->opt.password});
        return;
    }
    r->up = true;
}

void became_up(redis_client* r)
{
    // Reset only here, after AUTH if there is one, so a server that keeps refusing the password is
    // still retried at growing intervals.
    r->retry_delay = retry_first_ms;
    SRV_LOG("[normal]:redis %s:%s connected%s", r->opt.host.c_str(), r->opt.port.c_str(),
            r->tls != nullptr ? " over TLS" : "");
    r->said_down = false;
    if (r->on_state)
        r->on_state(true);
}

// False when the connection had to go.
bool take_replies(redis_client* r, int64_t now)
{
    for (;;) {
        void* obj = nullptr;
        if (redisReaderGetReply(r->reader, &obj) != REDIS_OK) {
            drop_connection(r, "bad reply", now);
            return false;
        }
        // No complete reply is left; the reader keeps the partial one until more bytes are fed.
        if (obj == nullptr)
            return true;
        redisReply* rep = static_cast<redisReply*>(obj);
        if (r->authing) {
            r->authing = false;
            // Redis answers an accepted AUTH with a status reply and a refused one with an error.
            bool ok = rep->type == REDIS_REPLY_STATUS;
            // Said once, not at every retry.
            if (!ok && !r->said_down)
                SRV_LOG("[error]:redis refused the password: %.*s", static_cast<int>(rep->len),
                        rep->str != nullptr ? rep->str : "");
            freeReplyObject(rep);
            if (!ok) {
                drop_connection(r, "AUTH failed", now);
                return false;
            }
            r->up = true;
            became_up(r);
            continue;
        }
        // With nothing waiting, replies can no longer be matched to commands, so the connection is
        // given up.
        if (r->waiting.empty()) {
            freeReplyObject(rep);
            drop_connection(r, "reply without a command", now);
            return false;
        }
        // Taken off the queue before it is called, so the callback can add commands, and a drop
        // during the call does not answer it a second time with null.
        redis_done done = std::move(r->waiting.front().done);
        r->waiting.pop_front();
        if (done)
            done(rep);
        // The reply is gone after the callback returns; whatever is needed later must be copied
        // there.
        freeReplyObject(rep);
        if (r->reader == nullptr)  // the callback's command dropped the connection
            return false;
    }
}

void read_some(redis_client* r, int64_t now)
{
    uint8_t buf[16384];
    // At most 16 reads of 16 KiB, 256 KiB per call, so a flood of replies does not hold up the
    // loop.
    for (int i = 0; i < 16; i++) {
        long n = stream_read(r->st, buf, sizeof buf);
        if (n < 0) {
            drop_connection(r, "connection lost", now);
            return;
        }
        // Nothing was read and the TLS layer holds nothing more either.
        if (n == 0 && !stream_pending(r->st))
            return;
        if (n > 0 && redisReaderFeed(r->reader, reinterpret_cast<const char*>(buf),
                                     static_cast<size_t>(n)) != REDIS_OK) {
            drop_connection(r, "bad reply", now);
            return;
        }
        if (!take_replies(r, now))
            return;
    }
}

}  // namespace

// Null means the host did not resolve or the certificates did not load. A failed connect still
// returns a client, which keeps trying from redis_tick.
redis_client* redis_create(const redis_options& opt, int ep, uint64_t token,
                           redis_state_fn on_state, int64_t now_ms)
{
    auto* r = new redis_client();
    r->opt = opt;
    r->ep = ep;
    r->token = token;
    r->on_state = std::move(on_state);
    if (stream_resolve(opt.host, opt.port, r->addr, r->addr_len) != 0) {
        SRV_LOG("[error]:redis: cannot resolve %s:%s", opt.host.c_str(), opt.port.c_str());
        delete r;
        return nullptr;
    }
    if (opt.tls) {
        r->tls = SSL_CTX_new(TLS_client_method());
        bool ok = r->tls != nullptr;
        if (ok) {
            SSL_CTX_set_min_proto_version(r->tls, TLS1_2_VERSION);
            // Lets a TLS write be repeated from another address, as queued output may move in
            // memory between attempts.
            SSL_CTX_set_mode(r->tls,
                             SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            ok = opt.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(r->tls) == 1
                     : SSL_CTX_load_verify_locations(r->tls, opt.ca_file.c_str(), nullptr) == 1;
        }
        if (!ok) {
            SRV_LOG("[error]:redis: cannot load the CA certificates %s", opt.ca_file.c_str());
            redis_destroy(r);
            return nullptr;
        }
    }
    start_connect(r, now_ms);
    return r;
}

void redis_destroy(redis_client* r)
{
    if (r == nullptr)
        return;
    // Cleared before the callbacks run, so they get no state change and cannot queue new commands
    // on a client about to be deleted.
    r->on_state = nullptr;
    r->up = false;
    if (r->registered)
        epoll_ctl(r->ep, EPOLL_CTL_DEL, r->st.fd, nullptr);
    stream_close(r->st);
    if (r->reader != nullptr)
        redisReaderFree(r->reader);
    r->reader = nullptr;
    fail_waiting(r);
    if (r->tls != nullptr)
        SSL_CTX_free(r->tls);
    delete r;
}

bool redis_up(const redis_client* r)
{
    return r != nullptr && r->up;
}

size_t redis_waiting(const redis_client* r)
{
    return r->waiting.size();
}

// True means done will be called once, with the reply or with null if the connection is lost or
// the client destroyed. False means it will not be called at all.
bool redis_command(redis_client* r, const std::vector<std::string>& argv, redis_done done)
{
    if (!r->up || r->waiting.size() >= waiting_max)
        return false;
    queue_argv(r, argv);
    // Appended in the order the commands were queued; that order alone ties replies to callbacks.
    r->waiting.push_back(pending {std::move(done), grtc_now_ms()});
    // Written at the end of the loop turn with the others: one write for a batch.
    update_watch(r);
    return true;
}

void redis_on_event(redis_client* r, uint32_t events, int64_t now_ms)
{
    if (r->st.state == stream_connecting || r->st.state == stream_handshaking) {
        int p = stream_progress(r->st);
        if (p < 0) {
            drop_connection(r, "cannot connect", now_ms);
            return;
        }
        if (p == 0) {
            update_watch(r);
            return;
        }
        // Without a password this already sets up; with one, AUTH is queued and the flush below
        // sends it in the same call.
        on_open(r);
        if (r->up)
            became_up(r);
        events |= EPOLLOUT;
    }
    if (r->st.state != stream_open)
        return;
    // Errors and hang-ups also go to the reader, which takes in replies that still arrived before
    // it meets the failure.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        read_some(r, now_ms);
        if (r->st.state != stream_open)
            return;
    }
    // Runs on every event, so commands queued by the callbacks above leave now.
    if (stream_flush(r->st) != 0) {
        drop_connection(r, "connection lost", now_ms);
        return;
    }
    update_watch(r);
}

void redis_tick(redis_client* r, int64_t now_ms)
{
    if (r->st.state == stream_closed) {
        if (now_ms >= r->retry_ms)
            start_connect(r, now_ms);
        return;
    }
    // The front is the oldest command, and an empty queue counts as no wait. The sending time
    // comes from grtc_now_ms, so now_ms must be from the same clock. With a timeout of 3000, a
    // command sent at 1000 drops the connection at 4001, and those behind it get null too.
    int64_t oldest = r->waiting.empty() ? now_ms : r->waiting.front().sent_ms;
    if (now_ms - oldest > r->opt.reply_timeout_ms) {
        drop_connection(r, "no answer in time", now_ms);
        return;
    }
    if (r->st.state != stream_open && now_ms - r->retry_ms > r->opt.reply_timeout_ms)
        drop_connection(r, "connect not finished in time", now_ms);
}

// Blocks the caller for up to ms while the answers come in, running their callbacks. It ends early
// once nothing is waiting or the connection is lost.
void redis_drain(redis_client* r, int ms)
{
    int64_t end = grtc_now_ms() + ms;
    while (r->up && !r->waiting.empty()) {
        int64_t left = end - grtc_now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {r->st.fd, static_cast<short>(stream_events(r->st)), 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        // On Linux the poll bits used here equal the epoll ones, so they pass straight through.
        // EPOLLIN is added so that a read is tried even after an interrupted poll.
        redis_on_event(r, static_cast<uint32_t>(p.revents) | EPOLLIN, grtc_now_ms());
    }
}

}  // namespace srv
