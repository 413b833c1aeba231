// Several servers behind one Redis: who is logged in where (presence, with a
// time-to-live refreshed while the login lives), and the links that carry
// introductions, relayed DATA and departures to the server of a login. The
// server's loop calls the hooks below where a name is not logged in here;
// the cluster answers through cluster_ops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server_redis.h"

namespace srv {

struct cluster_config {
    redis_options redis;
    std::string secret;          // the cluster secret's bytes: the link key comes from it
    std::string listen_host;     // link listener
    std::string listen_port;     // "0": any free port
    std::string advertise_host;  // what the others dial; empty: listen_host
    int presence_ttl_sec = 30;
    int server_ttl_sec = 10;
};

// What the cluster asks of the server; every call comes from the loop thread.
struct cluster_ops {
    void* arg = nullptr;
    // Queues an encoded message (no frame length) to the login `name` here;
    // its connection id, 0 when the name is not logged in here.
    uint64_t (*to_name)(void* arg, const std::string& name, const uint8_t* msg,
                        size_t len) = nullptr;
    // Relayed DATA (an encoded message) for the login `name` here, from the
    // login `sender` here or (0) from another member's: queued only when
    // `name` asked for its source; false otherwise.
    bool (*relay_to_name)(void* arg, const std::string& name, const uint8_t* msg, size_t len,
                          uint64_t sender) = nullptr;
    // The remote login `name` that connection `conn` was introduced to has gone.
    void (*peer_gone)(void* arg, uint64_t conn, const std::string& name) = nullptr;
    // A CONNECT of connection `conn` whose destination has logged in here
    // meanwhile: introduced as on one server; false when it is not here.
    bool (*connect_here)(void* arg, uint64_t conn, const std::string& dst, const std::string& ip,
                         uint32_t port, bool ctm) = nullptr;
    // Closes the login `name` here if it still has `session`.
    void (*kick)(void* arg, const std::string& name, uint32_t session) = nullptr;
    // The claim of cluster_claim is decided; false when the connection has
    // gone meanwhile (the claim is then withdrawn).
    bool (*claimed)(void* arg, uint64_t conn, const std::string& name, bool ok) = nullptr;
};

// Reads a secret (cluster secret, Redis password) from `path`: a regular
// file that group and others cannot access; trailing line ends dropped.
bool cluster_secret_load(const std::string& path, std::string& out, std::string& err);

struct cluster;

// Epoll tokens of the cluster have this bit; the server passes them on.
constexpr uint64_t cluster_token_bit = 1ull << 62;

// Listens for links and connects to Redis. Null (cause on standard error).
cluster* cluster_create(const cluster_config& cfg, const cluster_ops& ops, int ep, int64_t now_ms);
// Withdraws this server's entries from Redis (waiting a moment) and closes.
void cluster_destroy(cluster* cl);
// "id ..., link HOST:PORT" for the ready line.
std::string cluster_describe(const cluster* cl);

void cluster_on_event(cluster* cl, uint64_t token, uint32_t events, int64_t now_ms);
// After each loop turn: sends what the turn queued.
void cluster_flush(cluster* cl, int64_t now_ms);
// Once a second.
void cluster_tick(cluster* cl, int64_t now_ms);

// A login passed its checks: claims the name cluster-wide (exclusive: refused
// while a live server holds it). True: the answer comes through
// ops.claimed; false: Redis is down, go on at once.
bool cluster_claim(cluster* cl, uint64_t conn, const std::string& name, uint32_t session,
                   bool exclusive);
void cluster_login(cluster* cl, uint64_t conn, const std::string& name, uint32_t session);
void cluster_logout(cluster* cl, uint64_t conn);
// CONNECT or (already checked) DATA for a name not logged in here.
void cluster_connect(cluster* cl, uint64_t conn, const std::string& dst, const std::string& ip,
                     uint32_t port, bool ctm);
void cluster_data(cluster* cl, uint64_t conn, const std::string& dst, const uint8_t* msg,
                  size_t len);

struct cluster_counts {
    unsigned long long forwarded = 0, received = 0, unknown = 0, dropped = 0;
};
cluster_counts cluster_stats(const cluster* cl);

}  // namespace srv
