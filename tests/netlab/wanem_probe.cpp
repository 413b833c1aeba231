/*
 * wanem_probe: a counted, numbered UDP burst for the lab's link checks.
 *
 *   wanem_probe recv PORT             counts datagrams until 0.5 s pass without
 *                                     one (at most 60 s), then prints
 *                                     "received=N late=M" (M arrived after a
 *                                     higher number)
 *   wanem_probe send HOST PORT COUNT PPS
 *
 * The receiver prints "listening" once bound.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Sends or counts numbered UDP datagrams, so that loss and reordering on a link show up as two
// totals. main picks the side: run_send paces the datagrams by the monotonic clock and numbers
// them from 0 in their first eight bytes, and run_recv reads that number back to spot late ones.
// The receiver has to be bound before the sender starts, or the first datagrams are lost.
constexpr int kPayload = 200;
constexpr int kIdleMs = 500;
constexpr int kLimitMs = 60000;

const char* const kUsage = "Usage: wanem_probe recv PORT\n"
                           "       wanem_probe send HOST PORT COUNT PPS\n";

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int udp_socket(int rcvbuf)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; a refusal is ignored and leaves the default buffer size.
    if (s >= 0 && rcvbuf > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    return s;
}

int run_recv(int port)
{
    // 8 MiB, so that a burst waits in the kernel instead of being dropped here and counted as loss
    // on the link.
    int s = udp_socket(8 << 20);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (s < 0 || bind(s, (sockaddr*)&a, sizeof(a)) != 0) {
        fprintf(stderr, "wanem_probe: cannot bind UDP port %d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("listening\n");
    // Stdout into a pipe is block-buffered, so a script waiting for this line would not see it.
    fflush(stdout);
    uint64_t received = 0, late = 0, highest = 0;
    bool any = false;
    uint64_t deadline = now_ns() + uint64_t(kLimitMs) * 1000000u;
    pollfd p = {s, POLLIN, 0};
    while (now_ns() < deadline) {
        // Before the first datagram only the overall limit applies.
        if (poll(&p, 1, any ? kIdleMs : 100) == 0) {
            if (any)
                break;
            continue;
        }
        uint8_t buf[2048];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n < 8)
            continue;
        uint64_t seq;
        memcpy(&seq, buf, sizeof(seq));
        received++;
        // Numbers 0, 2, 1, 3 give late=1: 1 is below 2, and highest stays 2 until 3 comes. A
        // repeat of the highest counts as received, not late.
        if (any && seq < highest)
            late++;
        else
            highest = seq;
        any = true;
    }
    printf("received=%llu late=%llu\n", (unsigned long long)received, (unsigned long long)late);
    close(s);
    return 0;
}

int run_send(const char* host, int port, long count, long pps)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    int s = udp_socket(0);
    if (s < 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        fprintf(stderr, "wanem_probe: bad address %s\n", host);
        return 2;
    }
    uint8_t buf[kPayload] = {};
    // PPS 1000 gives a step of 1,000,000 ns; main has ruled out 0, which would divide by zero.
    uint64_t start = now_ns(), step = 1000000000u / uint64_t(pps);
    for (long i = 0; i < count; i++) {
        // Due times count from start, not from the previous send, so oversleeping does not add up:
        // an overdue datagram goes out at once and the next keeps its slot.
        uint64_t due = start + uint64_t(i) * step, now = now_ns();
        if (due > now) {
            timespec ts = {time_t((due - now) / 1000000000u), long((due - now) % 1000000000u)};
            nanosleep(&ts, nullptr);
        }
        uint64_t seq = uint64_t(i);
        memcpy(buf, &seq, sizeof(seq));
        if (sendto(s, buf, sizeof(buf), 0, (sockaddr*)&a, sizeof(a)) < 0) {
            fprintf(stderr, "wanem_probe: send: %s\n", strerror(errno));
            return 1;
        }
    }
    printf("sent=%ld\n", count);
    close(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "recv") == 0 && atoi(argv[2]) > 0)
        return run_recv(atoi(argv[2]));
    if (argc == 6 && strcmp(argv[1], "send") == 0 && atoi(argv[3]) > 0 && atol(argv[4]) > 0 &&
        atol(argv[5]) > 0)
        return run_send(argv[2], atoi(argv[3]), atol(argv[4]), atol(argv[5]));
    fputs(kUsage, stderr);
    return 2;
}
