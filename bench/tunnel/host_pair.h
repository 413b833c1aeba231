#ifndef BENCH_TUNNEL_HOST_PAIR_H
#define BENCH_TUNNEL_HOST_PAIR_H

/*
 * Two tunlink host programs as users run them: TLS to the rendezvous server
 * with its fingerprint pinned, keyed hosts that pin each other; the far host
 * serves one port to the near host, which maps it to a local port.
 */

#include <stdint.h>
#include <sys/types.h>

#include <string>

struct RendezvousServer {
    int tcp = 0, udp0 = 0, udp1 = 0;
    std::string fingerprint;
};

struct HostPair {
    std::string dir; /* the hosts' keys */
    pid_t near_pid = -1, far_pid = -1;
    uint16_t local_port = 0; /* on the near host: reaches the service */
    std::string why_not;

    /* `tag` makes the login names unique on the server. */
    bool start(const std::string& tunlink_bin, const RendezvousServer& srv, const std::string& tag,
               uint16_t service_port, uint32_t max_sessions);
    void stop();
    ~HostPair() { stop(); }
};

#endif
