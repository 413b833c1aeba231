// The rendezvous server's event loop: one thread, one epoll set holding the
// TCP listener, every control connection, the two address-mapping UDP
// sockets and a signalfd for SIGINT/SIGTERM.
#pragma once

#include <cstddef>
#include <string>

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
    int login_wait_sec = 10;  // first frame must be a LOGIN by then
    int idle_sec = 120;       // a connection silent this long is closed
    // Output queued for one connection above which its feeders stop being read.
    size_t high_water = 1u << 20;
    // TLS around every control connection; nullptr: the clear framed stream.
    const tls_identity *tls = nullptr;
};

// Runs until SIGINT or SIGTERM; the process exit code.
int server_run(const config &cfg);

}  // namespace srv
