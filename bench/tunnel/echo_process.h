#ifndef BENCH_TUNNEL_ECHO_PROCESS_H
#define BENCH_TUNNEL_ECHO_PROCESS_H

/* The echo service (tunnel_echo) in its own process, and how many
 * connections it has accepted so far. */

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

struct EchoProcess {
    pid_t pid = -1;
    uint16_t port = 0;
    std::atomic<long> accepted {0};

    bool start(const std::string& bin);
    void stop();
    ~EchoProcess() { stop(); }

private:
    int report_fd = -1;
    std::thread reader;
};

#endif
