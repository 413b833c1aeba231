/* Two tunlink host programs, one mapping a port the other serves. */
#include "host_pair.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "bench_proc.h"
#include "tcp_util.h"

namespace {

/* Writes a key with --gen-key; its public key, or "" on failure. */
std::string gen_key(const std::string& bin, const std::string& path)
{
    // The quotes let bin and path hold spaces. Error output is dropped, so a failing program shows
    // only as missing output.
    std::string cmd = "'" + bin + "' --gen-key '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    char line[256] = "";
    char* got = fgets(line, sizeof(line), p);
    // Closed before the test of got, so the child is waited for even when it printed nothing.
    pclose(p);
    if (got == nullptr)
        return "";
    // strcspn gives the index of the first CR or LF, or the length when there is neither, so the
    // zero lands on the line end or on the terminator already there.
    line[strcspn(line, "\r\n")] = 0;
    return line;
}

// Reads the whole file again on each call. A log that does not exist yet reads as empty, which is
// simply no match.
bool log_has(const std::string& path, const std::string& text)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str().find(text) != std::string::npos;
}

/* Waits for an event line; false as soon as the host has exited. */
bool wait_event(pid_t pid, const std::string& log, const std::string& text, double seconds)
{
    bool gone = false;
    bool seen = tcp_util::wait_until(
        [&] {
            // With WNOHANG, waitpid gives 0 while the child runs and its pid or -1 otherwise; both
            // of the latter count as gone and end the wait early.
            gone = waitpid(pid, nullptr, WNOHANG) != 0;
            return gone || log_has(log, text);
        },
        seconds);
    // The wait also ends well when the host is gone, so seen alone does not prove that the line
    // appeared.
    return seen && !gone;
}

}  // namespace

// Both keys are made first, because each command line carries the other's public key. The far host
// must be ready before the near one starts, as the near one maps what it serves. On false, the
// pids and dir set so far stay set, for stop().
bool HostPair::start(const std::string& bin, const RendezvousServer& srv, const std::string& tag,
                     uint16_t service_port, uint32_t max_sessions)
{
    dir = bench_temp_dir("tunnel-bench-hosts");
    if (dir.empty())
        return false;
    const std::string near = "near-" + tag, far = "far-" + tag;
    const std::string far_log = "/tmp/tunnel_bench." + tag + "-far.log";
    const std::string near_log = "/tmp/tunnel_bench." + tag + "-near.log";
    // The log names are the same in each run with this tag, and log_has searches the whole file: a
    // "ready" line left from an earlier run would end the wait too soon.
    unlink(far_log.c_str());
    unlink(near_log.c_str());
    std::string near_pub = gen_key(bin, dir + "/near.key");
    std::string far_pub = gen_key(bin, dir + "/far.key");
    if (near_pub.empty() || far_pub.empty()) {
        why_not = "tunlink --gen-key failed";
        return false;
    }
    /* the server lets anyone in: the password only has to be given */
    setenv("TUNLINK_PASSWORD", "bench", 1);
    const std::vector<std::string> common = {
        bin,
        "--server",
        "127.0.0.1:" + std::to_string(srv.tcp),
        "--udp-server",
        "127.0.0.1:" + std::to_string(srv.udp0) + "," + std::to_string(srv.udp1),
        "--server-fingerprint",
        srv.fingerprint,
        "--known-hosts",
        dir + "/known_hosts",
        "--max-sessions",
        std::to_string(max_sessions),
    };
    std::vector<std::string> far_argv = common;
    for (const char* a : {"--name", far.c_str(), "--key"})
        far_argv.push_back(a);
    far_argv.push_back(dir + "/far.key");
    far_argv.push_back("--peer");
    far_argv.push_back(near + "=" + near_pub);
    far_argv.push_back("--serve");
    // With tag "idle" and service port 5000 this gives near-idle:5000.
    far_argv.push_back(near + ":" + std::to_string(service_port));
    far_pid = bench_spawn(far_argv, far_log.c_str());
    if (!wait_event(far_pid, far_log, "tunlink: ready", 20)) {
        why_not = "the far host did not log in (" + far_log + ")";
        return false;
    }
    // Picked just before its use: until the near host listens on it, the port is free for anyone
    // to take.
    local_port = tcp_util::free_port();
    std::vector<std::string> near_argv = common;
    for (const char* a : {"--name", near.c_str(), "--key"})
        near_argv.push_back(a);
    near_argv.push_back(dir + "/near.key");
    near_argv.push_back("--peer");
    near_argv.push_back(far + "=" + far_pub);
    near_argv.push_back("--map");
    // Peer, its service port, then the local one: far-idle:5000:41000 maps local port 41000 to
    // port 5000 served by far-idle.
    near_argv.push_back(far + ":" + std::to_string(service_port) + ":" +
                        std::to_string(local_port));
    near_pid = bench_spawn(near_argv, near_log.c_str());
    if (!wait_event(near_pid, near_log, "tunlink: mapping of " + far + " started", 30)) {
        why_not = "the near host's mapping did not start (" + near_log + ")";
        return false;
    }
    return true;
}

// May run twice, by hand and from the destructor: the pids are then -1 and dir is empty.
// bench_reap therefore has to accept -1, which it also gets for a host that was not started.
void HostPair::stop()
{
    bench_reap(near_pid);
    bench_reap(far_pid);
    near_pid = far_pid = -1;
    // After the reaping, so that the keys do not vanish under a running host. The logs lie outside
    // dir and remain, as why_not points to them.
    if (!dir.empty())
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) { }
    dir.clear();
}
