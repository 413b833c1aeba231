#ifndef BENCH_TUNNEL_LOAD_REPORT_H
#define BENCH_TUNNEL_LOAD_REPORT_H

/*
 * The load part of the tunnel benchmark: idle connections and a burst,
 * through two tunlink host programs and through ssh -L, to an echo service
 * in its own process; and its part of the printed table.
 */

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "host_load.h"
#include "host_pair.h"

struct LoadOptions {
    int idle = 10000;
    int burst = 1000;
    size_t burst_bytes = 1 << 20;
    double burst_limit_s = 240;
    IdleLimits limits;
    bool idle_wanted = true, burst_wanted = true;
    std::string tunlink_bin, echo_bin;
};

struct LoadReport {
    IdleResult idle, idle_ssh;
    BurstResult burst, burst_ssh;
    std::string idle_why, burst_why; /* when the hosts were not measured */
};

LoadReport load_measure(const LoadOptions& o, const RendezvousServer& srv);
void load_print(FILE* out, const LoadOptions& o, const LoadReport& r);

#endif
