#ifndef BENCH_TUNNEL_HOST_LOAD_H
#define BENCH_TUNNEL_HOST_LOAD_H

/*
 * Load on two host programs: many idle mapped connections (what each end
 * costs per connection, how fast they open, whether the hosts still answer
 * and end), and a burst of connections that each move data at once.
 */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "echo_process.h"

struct EndFigures {
    long rss0 = -1, rss1 = -1;         /* KiB before and with the connections */
    long threads0 = -1, threads1 = -1; /* the same for threads */
    double exit_s = -1;                /* SIGTERM to exit */
    bool killed = false;               /* still running at the limit, then killed */
};

struct IdleLimits {
    double open_s = 60;     /* to open them all */
    double one_more_s = 10; /* for the echo of one more */
    double exit_s = 10;     /* from SIGTERM to exit, then SIGKILL */
    long max_threads = 0;   /* of both hosts, to stop opening at; 0: none */
};

struct IdleResult {
    int want = 0;
    long opened = 0;    /* reached the service */
    double open_s = -1; /* until the last one did, or until the limit */
    bool reached = false;
    long stopped_at_threads = 0; /* when max_threads ended the opening */
    double one_more_ms = -1;     /* connect, one byte out and back; -1: no echo */
    EndFigures near, far;
    IdleLimits limits;
};

/* One end of the idle run: a process, or (tree) it and every process below
 * it, as sshd with its session processes. */
struct IdleEnd {
    pid_t pid = -1;
    bool tree = false;
};

/* Opens `n` connections to `port` (the near host's mapped port), keeping at
 * most a window of them on their way, until the echo service has accepted
 * them all, the time limit passed or the hosts hold max_threads (threads
 * share the machine's pid space); then times one more connection and ends
 * both ends with SIGTERM, all at once. They are gone on return. */
IdleResult idle_run(IdleEnd near, IdleEnd far, uint16_t port, EchoProcess* echo, int n,
                    const IdleLimits& limits);

struct BurstResult {
    int conns = 0;
    long opened = 0;       /* reached the service before the moving began */
    int done = 0;          /* every byte came back */
    int intact = 0;        /* ... and equal to what was sent */
    int cut = 0;           /* ended before all came back */
    std::string first_cut; /* how the first of those ended */
    double median_s = -1, p99_s = -1, slowest_s = -1; /* of the complete ones */
    double total_s = -1;                              /* until the last ended or the limit */
};

/* `conns` connections to `port` (a path to `echo`), once all are open end
 * to end, each send `bytes_each` at once and read their echo, compared
 * byte for byte; the opening and the moving have `limit_s` each. */
BurstResult burst_run(uint16_t port, EchoProcess* echo, int conns, size_t bytes_each,
                      double limit_s);

#endif
