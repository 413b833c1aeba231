#ifndef BENCH_TUNNEL_SSH_FORWARD_H
#define BENCH_TUNNEL_SSH_FORWARD_H

/*
 * ssh -L as users forward ports today: sshd instances of our own on
 * loopback ports and one ssh client, with keys made for the run in a
 * temporary directory. With two hops the client goes through the first
 * sshd as a jump host (ssh -J) to the second, as a relay would.
 */

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct SshForward {
    std::string dir;
    pid_t sshd[2] = {-1, -1};
    pid_t ssh = -1;
    std::string why_not;

    /* Forwards each (local port, service port); false with why_not. */
    bool start(const std::vector<std::pair<uint16_t, uint16_t>>& fwd, int hops);
    /* Also called by hand: the benchmark ends with _exit, past every destructor. */
    void stop();
    ~SshForward() { stop(); }

private:
    bool start_sshd(int i, uint16_t port);
};

#endif
