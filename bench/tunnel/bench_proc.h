#ifndef BENCH_TUNNEL_BENCH_PROC_H
#define BENCH_TUNNEL_BENCH_PROC_H

/*
 * Processes of the tunnel benchmark: starting and stopping them, what
 * /proc says about them, and the CPU time spent by the machine and by the
 * benchmark's own processes.
 */

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

/* In a child between fork and exec: it is killed when the benchmark ends,
 * however that happens. Forks happen on the main thread, whose end the
 * kernel watches. */
void bench_die_with_parent();

/* A new directory under $TMPDIR (or /tmp) named NAME.XXXXXX; "" on failure. */
std::string bench_temp_dir(const char* name);

/* Starts argv[0] (looked up in PATH) with standard output and error to
 * `out_path`, or to /dev/null when it is null; -1 when fork fails. */
pid_t bench_spawn(const std::vector<std::string>& argv, const char* out_path = nullptr);

/* SIGTERM, then SIGKILL after 5 s; waits for the process. */
void bench_reap(pid_t pid);

/* Seconds until a process exits after a signal sent just before (a child
 * of ours is reaped); past `limit_s` it is killed and *killed set. */
double bench_wait_exit(pid_t pid, double limit_s, bool* killed);

/* The processes below `root` (its children, theirs...). */
std::vector<pid_t> bench_descendants(pid_t root);

/* A "Name: value" field of /proc/PID/status as a number (VmRSS in KiB,
 * Threads), or -1. */
long bench_status_field(pid_t pid, const char* name);

/* Busy clock ticks (user, nice, system, irq, softirq) of the aggregate
 * "cpu " line of /proc/stat; -1 when the line is not one. */
long long bench_cpu_busy_ticks(const char* stat_line);

/* Busy ticks of the whole machine so far, or -1. */
long long bench_machine_busy_ticks();

/* Ticks of this process and each of its descendants, by pid: utime, stime
 * and the times of children they have reaped (/proc/PID/stat). */
std::map<pid_t, long long> bench_tree_ticks();

/* Ticks the processes of `after` spent since `before`: a process new in
 * `after` counts from zero. */
long long bench_tree_ticks_between(const std::map<pid_t, long long>& before,
                                   const std::map<pid_t, long long>& after);

/* Nanoseconds of CPU per byte for `ticks` clock ticks over `bytes`. */
double bench_ns_per_byte(long long ticks, uint64_t bytes);

/* The value at quantile q (0..1) of `v`, sorted in place; -1 when empty. */
double bench_quantile(std::vector<double>* v, double q);

#endif
