/* sshd instances of our own and an ssh -L (or -J) client through them. */
#include "ssh_forward.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_proc.h"
#include "tcp_util.h"

namespace {

// True only for exit status 0. The shell gives 127 for a command it cannot find, so a missing
// program counts as failure too.
bool run(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Tries a real connection until one succeeds or the time is up. On a forwarded port this shows
// that ssh listens, not that the service behind it answers.
bool port_answers(uint16_t port, double seconds)
{
    return tcp_util::wait_until(
        [&] {
            int fd = tcp_util::connect_port(port);
            if (fd >= 0)
                close(fd);
            // close leaves the number in fd, so this still tells whether the connection was made.
            return fd >= 0;
        },
        seconds);
}

// An absolute path, because sshd refuses to start without one: it executes itself again for its
// sessions.
const char* sshd_bin = "/usr/sbin/sshd";

}  // namespace

// i picks the slot in sshd[] and also names the config and pid files, so that two instances do not
// overwrite each other's. The host key and authorized_keys are shared.
bool SshForward::start_sshd(int i, uint16_t port)
{
    std::string cfg_path = dir + "/sshd_config" + std::to_string(i);
    FILE* cfg = fopen(cfg_path.c_str(), "w");
    if (cfg == nullptr)
        return false;
    // StrictModes no keeps sshd from rejecting authorized_keys over the owner or mode of the
    // directories above it. Root may log in, but by key only.
    fprintf(cfg,
            "Port %u\nListenAddress 127.0.0.1\nHostKey %s/host_key\nPidFile %s/sshd%d.pid\n"
            "AuthorizedKeysFile %s/authorized_keys\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n",
            port, dir.c_str(), dir.c_str(), i, dir.c_str());
    fclose(cfg);
    // -D keeps sshd in the foreground; otherwise it would fork away and the pid kept here would
    // not be the daemon's.
    sshd[i] = bench_spawn({sshd_bin, "-D", "-e", "-f", cfg_path});
    return port_answers(port, 10);
}

// hops must be 1 or 2, the size of the port and sshd arrays, and fwd must not be empty, as its
// last entry is probed at the end.
bool SshForward::start(const std::vector<std::pair<uint16_t, uint16_t>>& fwd, int hops)
{
    if (access(sshd_bin, X_OK) != 0 || !run("command -v ssh") || !run("command -v ssh-keygen")) {
        why_not = "OpenSSH is missing (scripts/bootstrap installs it)";
        return false;
    }
    dir = bench_temp_dir("tunnel-bench-ssh");
    if (dir.empty())
        return false;
    if (!run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key") ||
        !run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_key") ||
        !run("cp " + dir + "/client_key.pub " + dir + "/authorized_keys")) {
        why_not = "ssh-keygen failed";
        return false;
    }
    /* The jump host's ssh is started by ssh itself and is handed only -F:
     * every option both need lives in this file. */
    FILE* cfg = fopen((dir + "/ssh_config").c_str(), "w");
    if (cfg == nullptr)
        return false;
    // BatchMode makes ssh fail instead of waiting for a password or an answer nobody will give.
    fprintf(cfg,
            "Host *\n  IdentityFile %s/client_key\n  StrictHostKeyChecking no\n"
            "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n",
            dir.c_str());
    fclose(cfg);
    if (geteuid() == 0)
        mkdir("/run/sshd", 0755); /* sshd's privilege separation wants it */
    uint16_t port[2] = {0, 0};
    for (int i = 0; i < hops; i++) {
        // The sshd before this one already listens by now, so the second port cannot come out
        // equal to the first.
        port[i] = tcp_util::free_port();
        if (!start_sshd(i, port[i])) {
            why_not = "sshd did not start";
            return false;
        }
    }
    const char* user_env = getenv("USER");
    // USER if set, else root for uid 0, else nobody. Both the jump host and the target are logged
    // in to under this name.
    std::string user = user_env != nullptr ? user_env : geteuid() == 0 ? "root" : "nobody";
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     dir + "/ssh_config",
                                     "-N",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "ExitOnForwardFailure=yes",
                                     "-p",
                                     std::to_string(port[hops - 1])};
    // -p above names the last sshd. With two hops that is port[1], and port[0] becomes the jump
    // host; with one hop port[0] is the target itself.
    if (hops == 2) {
        argv.push_back("-J");
        argv.push_back(user + "@127.0.0.1:" + std::to_string(port[0]));
    }
    for (auto& f : fwd) {
        argv.push_back("-L");
        argv.push_back("127.0.0.1:" + std::to_string(f.first) +
                       ":127.0.0.1:" + std::to_string(f.second));
    }
    argv.push_back(user + "@127.0.0.1");
    ssh = bench_spawn(argv, (dir + "/ssh.log").c_str());
    // Probing the last forward is enough: with ExitOnForwardFailure, ssh exits when it cannot bind
    // one of the others.
    if (!port_answers(fwd.back().first, 20)) {
        why_not = hops == 2 ? "ssh -J did not come up" : "ssh -L did not come up";
        return false;
    }
    return true;
}

void SshForward::stop()
{
    bench_reap(ssh);
    // By reference, so that the -1 reaches the array and a second call from the destructor does
    // not signal an old pid.
    for (pid_t& p : sshd) {
        bench_reap(p);
        p = -1;
    }
    ssh = -1;
    if (!dir.empty())
        run("rm -rf '" + dir + "'");
    dir.clear();
}
