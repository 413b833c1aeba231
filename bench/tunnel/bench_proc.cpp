/* Processes of the tunnel benchmark and what /proc says about them. */
#include "bench_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

void bench_die_with_parent()
{
    // A fork clears this setting in the new child, so the child has to make it itself; it survives
    // an ordinary exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// An empty TMPDIR counts as unset. The directory is left for the caller to remove.
std::string bench_temp_dir(const char* name)
{
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + name;
    path += ".XXXXXX";
    // mkdtemp needs the six X at the end and overwrites them in place, so `path` holds the final
    // name when it succeeds.
    return mkdtemp(&path[0]) != nullptr ? path : std::string();
}

// argv must not be empty. A program that cannot be executed still yields a pid here; it shows only
// as exit status 127.
pid_t bench_spawn(const std::vector<std::string>& argv, const char* out_path)
{
    /* made before fork: a threaded parent's child must not allocate */
    std::vector<std::string> copy = argv;
    std::vector<char*> a;
    // The pointers lead into the strings of `copy`, so it must not change between here and the
    // exec.
    for (auto& s : copy)
        a.push_back(&s[0]);
    a.push_back(nullptr);
    const char* out = out_path != nullptr ? out_path : "/dev/null";
    pid_t pid = fork();
    if (pid == 0) {
        bench_die_with_parent();
        int null = open("/dev/null", O_RDONLY);
        // Appending lets several processes share one output file without overwriting each other.
        int fd = open(out, O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(a[0], a.data());
        // _exit rather than exit, so that the child does not flush stdio buffers or run exit
        // handlers inherited from the parent.
        _exit(127);
    }
    return pid;
}

namespace {

/* The state letter of /proc/PID/stat; 0 when there is no such process. */
char proc_state(pid_t pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // A failed or empty read becomes an empty string, which has no ')' and so gives 0 below.
    buf[n > 0 ? n : 0] = 0;
    // The last ')' is the one that closes the command name: "12 (a) b) S 1" gives S.
    const char* p = strrchr(buf, ')');
    return p != nullptr && p[1] == ' ' ? p[2] : 0;
}

/* A child of ours is reaped once it has ended; another process (a child of
 * sshd) is watched in /proc until its parent reaps it. */
bool still_running(pid_t pid)
{
    // 0 means a child still running, its pid means it has just been reaped, and -1 means it is not
    // a child of ours to wait for.
    pid_t w = waitpid(pid, nullptr, WNOHANG);
    if (w != -1)
        return w == 0;
    char state = proc_state(pid);
    // A zombie has ended already and merely waits for its own parent, so it counts as gone.
    return state != 0 && state != 'Z';
}

}  // namespace

double bench_wait_exit(pid_t pid, double limit_s, bool* killed)
{
    // Time runs from this call, which is why the signal has to be sent just before it.
    auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    *killed = false;
    // Checked before the limit, so a process already gone is not reported as killed even when
    // limit_s is 0. Polling every 2 ms sets the resolution.
    while (still_running(pid)) {
        if (seconds() > limit_s) {
            // Taken before SIGKILL, so the result leaves out the wait of up to 10 s that follows.
            double s = seconds();
            kill(pid, SIGKILL);
            auto k0 = std::chrono::steady_clock::now();
            while (still_running(pid) &&
                   std::chrono::steady_clock::now() - k0 < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            *killed = true;
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seconds();
}

std::vector<pid_t> bench_descendants(pid_t root)
{
    // The parents are collected first and walked afterwards, because /proc may list a child before
    // its parent.
    std::map<pid_t, pid_t> parent;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return {};
    while (struct dirent* e = readdir(d)) {
        // Names that are not numbers give 0 and are skipped; a process that vanishes meanwhile
        // gives -1 and is left out.
        pid_t pid = (pid_t)atoi(e->d_name);
        long ppid = pid > 0 ? bench_status_field(pid, "PPid") : -1;
        if (ppid >= 0)
            parent[pid] = (pid_t)ppid;
    }
    closedir(d);
    std::vector<pid_t> below;
    for (const auto& kv : parent) {
        // The walk starts at the parent, so `root` itself is not in the result. With root 100,
        // process 300 under 200 under 100 goes 200, 100 and is taken.
        pid_t p = kv.second;
        // The depth limit ends the walk even if entries read at different moments form a loop.
        for (int depth = 0; depth < 64 && p != root && p > 1; depth++) {
            auto up = parent.find(p);
            p = up == parent.end() ? 0 : up->second;
        }
        if (p == root)
            below.push_back(kv.first);
    }
    return below;
}

void bench_reap(pid_t pid)
{
    // kill() takes 0 and negative values as process groups or everything it may signal.
    // EchoProcess::stop() passes -1 when nothing is running.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    bool killed;
    bench_wait_exit(pid, 5, &killed);
}

long bench_status_field(pid_t pid, const char* name)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(name);
    while (fgets(line, sizeof(line), f) != nullptr) {
        // The colon makes the name match whole; after n equal characters, line[n] is at worst the
        // terminator.
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            // strtol skips the blanks and stops at the unit: "VmRSS: 5120 kB" gives 5120.
            v = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return v;
}

long long bench_cpu_busy_ticks(const char* stat_line)
{
    // For "cpu 100 5 40 900 20 1 4" the result is 100 + 5 + 40 + 1 + 4 = 150.
    long long user, nice, system, idle, iowait, irq, softirq;
    /* "cpu0 ..." and the other per-CPU lines are parts of it */
    if (strncmp(stat_line, "cpu ", 4) != 0 ||
        sscanf(stat_line, "cpu %lld %lld %lld %lld %lld %lld %lld", &user, &nice, &system, &idle,
               &iowait, &irq, &softirq) != 7)
        return -1;
    /* idle, iowait and the time the hypervisor stole are not ours */
    return user + nice + system + irq + softirq;
}

long long bench_machine_busy_ticks()
{
    FILE* f = fopen("/proc/stat", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long long ticks = -1;
    // The aggregate line comes first in /proc/stat, so one line is enough.
    if (fgets(line, sizeof(line), f) != nullptr)
        ticks = bench_cpu_busy_ticks(line);
    fclose(f);
    return ticks;
}

namespace {

struct ProcTimes {
    pid_t ppid;
    long long ticks;
};

/* ppid and utime + stime + cutime + cstime of /proc/PID/stat. */
bool read_proc_times(pid_t pid, ProcTimes* t)
{
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    /* the command name may hold spaces and parentheses: fields follow the last ')' */
    const char* p = strrchr(buf, ')');
    if (p == nullptr)
        return false;
    char state;
    int ppid;
    // The nine fields between the parent's pid and utime. One of them, the terminal's process
    // group, can be -1, which %llu still accepts.
    unsigned long long skip[9], ut, st;
    long long cut, cst;
    int got = sscanf(p + 1,
                     " %c %d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %lld %lld",
                     &state, &ppid, &skip[0], &skip[1], &skip[2], &skip[3], &skip[4], &skip[5],
                     &skip[6], &skip[7], &skip[8], &ut, &st, &cut, &cst);
    // State, parent, nine skipped and four times make 15; a cut line is refused rather than half
    // used.
    if (got != 15)
        return false;
    t->ppid = ppid;
    t->ticks = (long long)(ut + st) + cut + cst;
    return true;
}

}  // namespace

std::map<pid_t, long long> bench_tree_ticks()
{
    std::map<pid_t, ProcTimes> all;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return {};
    while (struct dirent* e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        ProcTimes t;
        if (pid > 0 && read_proc_times(pid, &t))
            all[pid] = t;
    }
    closedir(d);
    std::map<pid_t, long long> tree;
    pid_t self = getpid();
    for (const auto& kv : all) {
        /* ours when a walk up the parents reaches this process */
        pid_t p = kv.first;
        // Starts at the process itself, so this process is included, unlike the root in
        // bench_descendants().
        for (int depth = 0; depth < 64 && p > 1 && p != self; depth++) {
            auto up = all.find(p);
            p = up == all.end() ? 0 : up->second.ppid;
        }
        if (p == self)
            tree[kv.first] = kv.second.ticks;
    }
    return tree;
}

// Say before is {10: 50, 11: 30} and after is {10: 95, 12: 5}, where 11 ended with 34 ticks and
// was reaped by 10. The sum is 45 + 5 - 30 = 20: 11 of 10's own, the last 4 of 11, and 5 of 12.
long long bench_tree_ticks_between(const std::map<pid_t, long long>& before,
                                   const std::map<pid_t, long long>& after)
{
    long long sum = 0;
    for (const auto& kv : after) {
        auto b = before.find(kv.first);
        sum += kv.second - (b == before.end() ? 0 : b->second);
    }
    /* one that ended meanwhile was reaped by a parent in the tree, whose
     * children's times now hold all of its time: its share before is old */
    for (const auto& kv : before)
        if (after.find(kv.first) == after.end())
            sum -= kv.second;
    return sum;
}

// At 100 ticks a second, 250 ticks over 1e9 bytes are 2.5 ns per byte. A failed reading or no
// bytes gives -1.
double bench_ns_per_byte(long long ticks, uint64_t bytes)
{
    if (ticks < 0 || bytes == 0)
        return -1;
    return (double)ticks * 1e9 / (double)sysconf(_SC_CLK_TCK) / (double)bytes;
}

double bench_quantile(std::vector<double>* v, double q)
{
    if (v->empty())
        return -1;
    std::sort(v->begin(), v->end());
    // Rounds to the nearest rank: of 100 values, 0.99 gives index 98 and 1 gives 99; of four, 0.5
    // gives the upper middle one.
    size_t i = (size_t)(q * (double)(v->size() - 1) + 0.5);
    return (*v)[std::min(i, v->size() - 1)];
}
