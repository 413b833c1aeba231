/* Idle connections and a burst through the host programs and ssh -L. */
#include "load_report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bench_proc.h"
#include "echo_process.h"
#include "ssh_forward.h"
#include "tcp_util.h"

namespace {

using Forward = std::vector<std::pair<uint16_t, uint16_t>>;

// Fills either r->idle or r->idle_why. When the hosts do not start, r->idle.want stays 0, which
// load_print takes as not measured.
void idle_through_hosts(const LoadOptions& o, const RendezvousServer& srv, EchoProcess* echo,
                        LoadReport* r)
{
    HostPair hosts;
    // The session limit leaves room beyond the idle connections, for the one more that idle_run
    // times: 10000 idle give 10256. It is capped at 65536, so 65400 idle give 65536 and not 65656.
    if (hosts.start(o.tunlink_bin, srv, "idle", echo->port,
                    (uint32_t)std::min(o.idle + 256, 65536)))
        r->idle = idle_run({hosts.near_pid, false}, {hosts.far_pid, false}, hosts.local_port, echo,
                           o.idle, o.limits);
    else
        r->idle_why = hosts.why_not;
    hosts.near_pid = hosts.far_pid = -1; /* idle_run has ended them */
    hosts.stop();
}

/* The far end is sshd with its session processes, which open the forwarded
 * connections. */
void idle_through_ssh(const LoadOptions& o, EchoProcess* echo, LoadReport* r)
{
    // A failed start leaves r->idle_ssh.want at 0 and records no reason; load_print then leaves
    // the ssh lines out.
    SshForward fwd;
    // The pair is (local port, service port), so one[0].first is where idle_run connects.
    Forward one = {{tcp_util::free_port(), echo->port}};
    if (fwd.start(one, 1)) {
        // With one hop only sshd[0] is started. Its figures take in the whole process tree, while
        // the ssh client counts as a single process.
        r->idle_ssh = idle_run({fwd.ssh, false}, {fwd.sshd[0], true}, one[0].first, echo, o.idle,
                               o.limits);
        // Without this, stop() would signal pids that are no longer ours and that the kernel may
        // have given to other processes. After a failed start they keep their values, so stop()
        // ends what did start.
        fwd.ssh = fwd.sshd[0] = -1; /* ended and reaped */
    }
    fwd.stop();
}

// Unlike idle_run, burst_run gets no pids and leaves the hosts running, so stop() ends them here,
// also after a start that failed halfway.
void burst_through_hosts(const LoadOptions& o, const RendezvousServer& srv, EchoProcess* echo,
                         LoadReport* r)
{
    HostPair hosts;
    if (hosts.start(o.tunlink_bin, srv, "burst", echo->port,
                    (uint32_t)std::min(o.burst + 256, 65536)))
        r->burst = burst_run(hosts.local_port, echo, o.burst, o.burst_bytes, o.burst_limit_s);
    else
        r->burst_why = hosts.why_not;
    hosts.stop();
}

// As with the idle run, a failed start leaves conns at 0 and the ssh line is not printed.
void burst_through_ssh(const LoadOptions& o, EchoProcess* echo, LoadReport* r)
{
    SshForward fwd;
    Forward one = {{tcp_util::free_port(), echo->port}};
    if (fwd.start(one, 1))
        r->burst_ssh = burst_run(one[0].first, echo, o.burst, o.burst_bytes, o.burst_limit_s);
    fwd.stop();
}

/* One subject of the idle run: how far it got, and a line per end. */
void print_idle(FILE* out, const char* through, const char* near, const char* far,
                const IdleResult& r)
{
    fprintf(out, "  %s: ", through);
    if (r.reached)
        fprintf(out, "all %d open in %.1f s", r.want, r.open_s);
    else
        fprintf(out, "not reached (%ld of %d in %.0f s)", r.opened, r.want, r.open_s);
    // 0 means that the thread limit did not end the opening.
    if (r.stopped_at_threads > 0)
        fprintf(out, ", stopped at %ld threads", r.stopped_at_threads);
    if (r.one_more_ms >= 0)
        fprintf(out, "; one more echoed in %.1f ms\n", r.one_more_ms);
    else
        fprintf(out, "; one more: no echo within %.0f s\n", r.limits.one_more_s);
    // At least 1, so that a run in which nothing opened does not divide by zero below.
    const long n = std::max<long>(r.opened, 1);
    for (auto e : {std::make_pair(near, &r.near), std::make_pair(far, &r.far)}) {
        char rss[48], thr[48], ex[48];
        snprintf(rss, sizeof(rss), "%ld->%ld", e.second->rss0, e.second->rss1);
        snprintf(thr, sizeof(thr), "%ld->%ld", e.second->threads0, e.second->threads1);
        // A killed host has no exit time of its own, so the limit it overran is shown instead.
        if (e.second->killed)
            snprintf(ex, sizeof(ex), "killed at %.0f s", r.limits.exit_s);
        else
            snprintf(ex, sizeof(ex), "%.2f s", e.second->exit_s);
        // Growth per opened connection: 20000 KiB before and 340000 with 10000 open give 32.0. The
        // column widths match the heading in load_print; change both together.
        fprintf(out, "    %-14s %9.1f %22s %21s %16s\n", e.first,
                (double)(e.second->rss1 - e.second->rss0) / (double)n, rss, thr, ex);
    }
}

// Each connection is complete, cut or unfinished, and intact is a part of complete. With 1000
// connections, 990 complete and 4 cut, the other 6 are reported as unfinished.
void print_burst(FILE* out, const char* through, const BurstResult& b)
{
    fprintf(out, "  %-24s %d intact of %d (%d complete", through, b.intact, b.conns, b.done);
    if (b.opened < b.conns)
        fprintf(out, ", %ld reached the service before the start", b.opened);
    fprintf(out, ")");
    // The times cover complete connections only and stay -1 when there are none, so neither they
    // nor the ratio would mean anything.
    if (b.done > 0)
        fprintf(out, "; completion median %.2f s, p99 %.2f s (p99/median %.2f), slowest %.2f s",
                b.median_s, b.p99_s, b.p99_s / b.median_s, b.slowest_s);
    if (b.cut > 0)
        fprintf(out, "; %d cut short (the first: %s)", b.cut, b.first_cut.c_str());
    if (b.done + b.cut < b.conns)
        fprintf(out, "; the rest unfinished at %.0f s", b.total_s);
    fprintf(out, "\n");
}

}  // namespace

// One echo process serves all the runs. They go one after another, each tunnel stopped before the
// next starts, so that no two loads share the machine.
LoadReport load_measure(const LoadOptions& o, const RendezvousServer& srv)
{
    LoadReport r;
    if (!o.idle_wanted && !o.burst_wanted)
        return r;
    EchoProcess echo;
    if (!echo.start(o.echo_bin)) {
        // Both reasons are set, whichever part was wanted; load_print shows only those of the
        // wanted parts.
        r.idle_why = r.burst_why = "the echo service " + o.echo_bin + " did not start";
        return r;
    }
    if (o.idle_wanted) {
        idle_through_hosts(o, srv, &echo, &r);
        idle_through_ssh(o, &echo, &r);
    }
    if (o.burst_wanted) {
        burst_through_hosts(o, srv, &echo, &r);
        burst_through_ssh(o, &echo, &r);
    }
    return r;
}

// Needs the same options as load_measure: the wanted flags pick the sections, and a count above 0
// in a result tells that it was measured.
void load_print(FILE* out, const LoadOptions& o, const LoadReport& r)
{
    if (o.idle_wanted) {
        fprintf(out, "\nidle connections, %d wanted, to an echo service in its own process\n",
                o.idle);
        fprintf(out, "    %-14s %9s %22s %21s %16s\n", "end", "KiB/conn", "RSS KiB before->with",
                "threads before->with", "SIGTERM to exit");
        if (r.idle.want > 0)
            print_idle(out, "two tunlink hosts (keyed, TLS server)", "tunlink near", "tunlink far",
                       r.idle);
        else
            fprintf(out, "  two tunlink hosts: not measured (%s)\n", r.idle_why.c_str());
        if (r.idle_ssh.want > 0)
            print_idle(out, "ssh -L", "ssh", "sshd (all)", r.idle_ssh);
        if (r.idle.stopped_at_threads > 0)
            fprintf(out, "  (opening stops once both ends hold TUNNEL_BENCH_MAX_THREADS threads, "
                         "default 60%% of kernel.pid_max)\n");
    }
    if (!o.burst_wanted)
        return;
    // Dividing by 1 << 20 turns bytes into MiB: 1048576 bytes print as 1.0.
    fprintf(out, "\nburst: %d connections each echoing %.1f MiB at once, compared byte for byte\n",
            o.burst, (double)o.burst_bytes / (1 << 20));
    if (r.burst.conns > 0)
        print_burst(out, "two tunlink hosts:", r.burst);
    else
        fprintf(out, "  two tunlink hosts: not measured (%s)\n", r.burst_why.c_str());
    if (r.burst_ssh.conns > 0)
        print_burst(out, "ssh -L:", r.burst_ssh);
}
