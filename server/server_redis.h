// The server's connection to Redis, inside its own event loop: commands are
// queued and pipelined on a non-blocking socket (clear or TLS), replies come
// back through callbacks, and a lost or silent Redis is reconnected with a
// growing delay, so that a slow Redis never holds up the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct redisReply;

namespace srv {

struct redis_options {
    std::string host;
    std::string port;
    std::string password;  // empty: no AUTH
    bool tls = false;
    std::string ca_file;          // with tls: trusted CAs (empty: the system's)
    int reply_timeout_ms = 5000;  // a Redis silent this long is reconnected
};

struct redis_client;

// The reply, or nullptr when the connection was lost before it came.
using redis_done = std::function<void(const redisReply* reply)>;
// Called when the connection comes up (true) or goes down (false).
using redis_state_fn = std::function<void(bool up)>;

// Connects at once and keeps connecting; `token` is what its epoll events
// carry. Null when the address does not resolve or TLS cannot be set up.
redis_client* redis_create(const redis_options& opt, int ep, uint64_t token,
                           redis_state_fn on_state, int64_t now_ms);
void redis_destroy(redis_client* r);

bool redis_up(const redis_client* r);
// Queues one command; false (done not called) when Redis is not up.
bool redis_command(redis_client* r, const std::vector<std::string>& argv, redis_done done);
// Commands sent and not answered yet.
size_t redis_waiting(const redis_client* r);

void redis_on_event(redis_client* r, uint32_t events, int64_t now_ms);
// Once a second: reconnects, and gives up on a silent Redis.
void redis_tick(redis_client* r, int64_t now_ms);
// At shutdown: waits up to `ms` for the queued commands to be answered.
void redis_drain(redis_client* r, int ms);

}  // namespace srv
