// The rendezvous server's event loop: one thread, one epoll set holding the
// TCP listener, every control connection, the two address-mapping UDP
// sockets, a signalfd for SIGINT/SIGTERM and the login checkers' eventfd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server_cluster.h"
#include "server_tls.h"
#include "server_users.h"

namespace srv {

struct config {
    std::string tcp_host;
    std::string tcp_port;
    std::string udp_host;
    std::string udp_port[2];
    bool use_users = false;
    users accounts;
    int login_wait_sec = 5;  // TLS and the LOGIN must be through by then
    int idle_sec = 120;      // a connection silent this long is closed
    // Caps on connections; 0 means none.
    int max_conns = 4096;
    int max_per_addr = 64;
    // Without login: past half of it (when it is 64 or more), sources that
    // have one waiting are turned away at random; at max_unauth a newcomer
    // takes the place of the oldest of the source holding most.
    int max_unauth = 256;
    int login_rate = 5;  // logins per second and source address (burst 4x)
    int udp_rate = 50;   // address replies per second and source address (burst 2x)
    // Output waiting for one connection, counted as the memory that holds
    // it. Above queue_limit its heartbeats go unanswered; above that or
    // fair_behind_bytes without taking any of its output for
    // queue_grace_sec, or past queue_hard_limit, it is closed.
    size_t queue_limit = 1u << 20;
    size_t queue_hard_limit = 64u << 20;
    int queue_grace_sec = 3;
    // Relayed DATA: with more than fair_behind_bytes waiting for a receiver,
    // a sender holding more than its share of that is not read until the
    // receiver catches up, and closed when that takes sender_cut_sec.
    size_t fair_behind_bytes = 256u << 10;
    int sender_cut_sec = 10;
    size_t total_queue_limit = 512u << 20;  // all connections together
    int auth_threads = 2;
    // TLS around every control connection; nullptr: the clear framed stream.
    const tls_identity* tls = nullptr;
    // Presence in Redis and links to the other servers; nullptr: alone.
    const cluster_config* cluster = nullptr;
};

// Runs until SIGINT or SIGTERM; the process exit code.
int server_run(const config& cfg);

// The frame handling without sockets, for tests and fuzzing: connections
// made here have no descriptor, and their output waits until drained.
// Logins are checked on the calling thread.
struct server;
server* server_create(const config& cfg, int64_t now_ms);
void server_destroy(server* s);
// Connection id, never 0.
uint64_t server_conn_open(server* s, const char* addr, int64_t now_ms);
// Handles received bytes (frames with their length headers, possibly cut
// anywhere); false once the connection is gone.
bool server_conn_input(server* s, uint64_t id, const uint8_t* buf, size_t len, int64_t now_ms);
void server_conn_close(server* s, uint64_t id);
// As if the client read everything queued for it.
void server_conn_drain(server* s, uint64_t id);
// Bytes queued for the connection; 0 when it is gone.
size_t server_conn_queued(const server* s, uint64_t id);
// Its session once logged in; 0 before or when it is gone.
uint32_t server_conn_session(const server* s, uint64_t id);
// The books agree with the connections (counts, names, sessions, memory).
bool server_check(const server* s);
// The once-a-second timers.
void server_tick(server* s, int64_t now_ms);

}  // namespace srv
