/*
 * The tunnel benchmark's instruments: CPU accounting from /proc, quantiles,
 * and the idle and burst runs against stand-ins for the hosts, where the
 * right answer is known (an echo service reached directly, a path that
 * corrupts or cuts the stream, hosts that do or do not end on SIGTERM).
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "echo_process.h"
#include "host_load.h"
#include "tcp_util.h"

namespace {

// Busy ticks are user + nice + system + irq + softirq: the first line gives 100 + 20 + 30 + 5 + 6
// = 161, with idle 1000, iowait 40 and steal 7 left out. A per-CPU line, a line with too few
// fields and another kind of line give -1.
TEST(BenchCpu, BusyTicksOfTheAggregateLineOnly)
{
    struct Case {
        const char* line;
        long long busy;
    } cases[] = {
        /* user nice system idle iowait irq softirq steal guest guest_nice */
        {"cpu  100 20 30 1000 40 5 6 7 0 0\n", 161},
        {"cpu  1 2 3 4 5 6 7\n", 19}, /* kernels that list no steal */
        {"cpu0 100 20 30 1000 40 5 6 7 0 0\n", -1},
        {"cpu  1 2 3\n", -1},
        {"intr 12345 6\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bench_cpu_busy_ticks(c.line), c.busy);
    }
    // The live counters have no known value, so the check is just that /proc was read and parsed.
    EXPECT_GT(bench_machine_busy_ticks(), 0);
}

TEST(BenchCpu, TicksOfTheProcessTreeBetweenTwoReadings)
{
    using Ticks = std::map<pid_t, long long>;
    // The cases fit the sum of the later reading less the sum of the earlier one. In the last, 111
    // - (100 + 5) = 6: 3 ticks process 11 spent before it ended and 3 of its parent's own.
    struct Case {
        const char* what;
        Ticks before, after;
        long long spent;
    } cases[] = {
        {"both ran", {{10, 100}, {11, 5}}, {{10, 115}, {11, 9}}, 19},
        {"a new process counts from zero", {{10, 100}}, {{10, 100}, {12, 4}}, 4},
        /* 11 ended with 8 ticks, which its parent now holds among its children's */
        {"an ended child is in its parent's", {{10, 100}, {11, 5}}, {{10, 111}}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bench_tree_ticks_between(c.before, c.after), c.spent);
    }
    /* this process is in its own tree, and CPU it spends shows in it */
    auto t0 = bench_tree_ticks();
    ASSERT_EQ(t0.count(getpid()), 1u);
    // CPU time of this process, not wall time: on a loaded machine 200 ms of wall time could pass
    // with few ticks charged.
    auto cpu_ms = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
    };
    // Volatile, so that the compiler cannot drop the counting.
    volatile uint64_t x = 0;
    for (double start = cpu_ms(); cpu_ms() - start < 200;)
        x = x + 1;
    // The bound is half of the 200 ms spent, which leaves room for the coarse tick: at 100 ticks a
    // second about 20 are expected and 10 are enough.
    EXPECT_GE(bench_tree_ticks_between(t0, bench_tree_ticks()), sysconf(_SC_CLK_TCK) / 10);
    const double tick_ns = 1e9 / (double)sysconf(_SC_CLK_TCK);
    // 1000 ticks over 1000 bytes is one tick per byte, so the result is the length of a tick:
    // 10,000,000 ns at 100 ticks a second.
    EXPECT_DOUBLE_EQ(bench_ns_per_byte(1000, 1000), tick_ns);
    // With no bytes there is nothing to divide by, and -1 marks that.
    EXPECT_EQ(bench_ns_per_byte(10, 0), -1);
}

// The process waited for is a child of a shell, not of this test, so waitpid here could not report
// its end. The ':' after each command keeps a shell from replacing itself with its last command,
// which would make the tree shallower.
TEST(BenchProc, FindsAndWaitsForAGrandchild)
{
    struct Case {
        const char* what;
        int sig; /* sent before the wait; 0: none */
        bool killed;
    } cases[] = {{"it ends on SIGTERM", SIGTERM, false}, {"it runs on: killed", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        /* sh, its sh, and at the bottom a sleep: as sshd and its session processes */
        pid_t top = bench_spawn({"sh", "-c", "sh -c 'sleep 60; :'; :"});
        pid_t leaf = -1;
        ASSERT_TRUE(tcp_util::wait_until(
            [&] {
                // Read anew on each try, because the shells take a moment to start their children.
                // The leaf is the descendant whose parent is not the top shell.
                std::vector<pid_t> below = bench_descendants(top);
                for (pid_t p : below)
                    if (bench_status_field(p, "PPid") != top)
                        leaf = p;
                return below.size() == 2 && leaf > 0;
            },
            5));
        std::ifstream comm("/proc/" + std::to_string(leaf) + "/comm");
        std::string name;
        comm >> name;
        EXPECT_EQ(name, "sleep");
        if (c.sig != 0)
            kill(leaf, c.sig);
        // Starts as the opposite of the wanted value, so the check fails if bench_wait_exit leaves
        // it unset.
        bool killed = !c.killed;
        double s = bench_wait_exit(leaf, 0.5, &killed);
        EXPECT_EQ(killed, c.killed);
        // A process that runs on uses up the whole 0.5 s before it is killed; one that got SIGTERM
        // must be seen to end sooner.
        EXPECT_EQ(s >= 0.5, c.killed);
        /* gone, once the sh above it has reaped it */
        EXPECT_TRUE(tcp_util::wait_until([&] { return kill(leaf, 0) != 0; }, 2));
        bench_reap(top);
    }
}

// The wanted values fit the sorted element nearest to q * (n - 1), a half rounded up. For 1 to
// 100, q 0.5 gives 49.5, so index 50 and value 51; q 0.99 gives 98.01, so index 98 and value 99.
// No values give -1.
TEST(BenchQuantile, OfUnsortedValues)
{
    std::vector<double> hundred;
    // Filled downwards, so a quantile taken without sorting would be wrong.
    for (int i = 100; i >= 1; i--)
        hundred.push_back(i);
    struct Case {
        std::vector<double> v;
        double q, want;
    } cases[] = {
        {{}, 0.5, -1},      {{3, 1, 2}, 0.5, 2}, {{7}, 0.99, 7},
        {hundred, 0.5, 51}, {hundred, 0.99, 99}, {hundred, 1, 100},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v.size() << " values, q " << c.q);
        EXPECT_EQ(bench_quantile(&c.v, c.q), c.want);
    }
}

/* A forwarder to `to` that spoils the way back after `after` bytes: it
 * flips that byte, or ends the connection there. */
struct BadPath {
    enum Fault { kFlip, kCut } fault;
    // Counted from 0 over the bytes that come back from `to`; bytes on the way there do not count.
    size_t after;
    uint16_t to;
    BadPath(Fault f, size_t a, uint16_t t) : fault(f), after(a), to(t) { }
    int lfd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop {false};
    // The accepting thread is first, and it appends one relay thread for each connection.
    std::vector<std::thread> threads;

    void start()
    {
        lfd = tcp_util::listen_any(&port);
        threads.emplace_back([this] {
            tcp_util::accept_until_stopped(
                lfd, stop, [this](int fd) { threads.emplace_back([this, fd] { relay(fd); }); });
        });
    }

    // One thread carries both directions. The end of either side ends both; there is no
    // half-close.
    void relay(int a)
    {
        int b = tcp_util::connect_port(to);
        size_t back = 0;
        char buf[65536];
        while (!stop && b >= 0) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // The 100 ms limit lets an idle relay notice stop.
            if (poll(p, 2, 100) <= 0)
                continue;
            // When both sides are ready, a goes first and b has its turn in the next round. A
            // hangup also sets revents, and recv then reports it.
            int from = p[0].revents ? a : b, dst = from == a ? b : a;
            ssize_t r = recv(from, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            if (from == b) {
                // True for the one read that holds byte `after`. With after 123457, back 65536 and
                // a read of 65536 bytes, the byte is at buf[57921].
                if (back <= after && after < back + (size_t)r) {
                    // The whole read is dropped, so the receiver may get fewer than `after` bytes,
                    // but not more.
                    if (fault == kCut)
                        break;
                    // XOR with a nonzero value always changes the byte, and the length stays the
                    // same.
                    buf[after - back] ^= 0x20;
                }
                back += (size_t)r;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end
            // the test program.
            if (send(dst, buf, (size_t)r, MSG_NOSIGNAL) != r)
                break;
        }
        close(a);
        if (b >= 0)
            close(b);
    }

    ~BadPath()
    {
        // Must come before the joins, which would otherwise wait for threads that have no reason
        // to end.
        stop = true;
        // This thread appends to the vector, so it has to end before the loop below walks the
        // rest.
        threads.front().join();
        for (size_t i = 1; i < threads.size(); i++)
            threads[i].join();
        close(lfd);
    }
};

TEST(BurstRun, CountsWhatComesBackIntact)
{
    EchoProcess echo;
    ASSERT_TRUE(echo.start(TUNNEL_ECHO_BIN));
    // Larger than the fault offset 123457 used below, so each spoiled connection does reach its
    // fault.
    const size_t each = 300000; /* not a multiple of the pattern or of a read */
    BurstResult clean = burst_run(echo.port, &echo, 40, each, 60);
    EXPECT_EQ(clean.done, 40);
    EXPECT_EQ(clean.intact, 40);
    EXPECT_EQ(clean.cut, 0);
    EXPECT_EQ(clean.opened, 40);
    EXPECT_GT(clean.median_s, 0);
    EXPECT_GE(clean.p99_s, clean.median_s);
    EXPECT_GE(clean.slowest_s, clean.p99_s);
    EXPECT_EQ(echo.accepted, 40);

    // A flipped byte leaves the length right, so the four connections are done but not intact. A
    // cut one is neither done nor intact and is counted as cut.
    struct Case {
        BadPath::Fault fault;
        int done, intact, cut;
    } cases[] = {{BadPath::kFlip, 4, 0, 0}, {BadPath::kCut, 0, 0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault == BadPath::kFlip ? "one byte flipped" : "cut short");
        // Made anew for each case; its destructor joins the relays before the next case starts.
        BadPath bad(c.fault, 123457, echo.port);
        bad.start();
        BurstResult r = burst_run(bad.port, &echo, 4, each, 30);
        EXPECT_EQ(r.conns, 4);
        EXPECT_EQ(r.done, c.done);
        EXPECT_EQ(r.intact, c.intact);
        EXPECT_EQ(r.cut, c.cut);
        EXPECT_EQ(r.first_cut.empty(), c.cut == 0);
    }
}

TEST(IdleRun, OpensReachesAndEndsTheHosts)
{
    EchoProcess echo;
    ASSERT_TRUE(echo.start(TUNNEL_ECHO_BIN));
    /* a listener that never accepts: nothing gets through it */
    uint16_t hole_port = 0;
    // The kernel completes connections to a listening socket by itself, so connecting can succeed
    // here though no byte is ever answered.
    int hole = tcp_util::listen_any(&hole_port);
    ASSERT_GE(hole, 0);
    const std::vector<std::string> ends = {"sleep", "60"};
    // An ignored signal stays ignored across exec, so the sleep does not end on SIGTERM either.
    const std::vector<std::string> stays = {"sh", "-c", "trap '' TERM; exec sleep 60"};
    /* a far end of three processes, as sshd and its sessions */
    const std::vector<std::string> three = {"sh", "-c", "sleep 60 & sleep 60 & wait"};
    struct Case {
        const char* what;
        bool through;
        const std::vector<std::string>*near, *far;
        bool far_tree;
        // 0 sets no limit. With 2, the two hosts of one thread each are at the limit from the
        // start, so the opening ends with none opened.
        long max_threads;
        bool reached;
    } cases[] = {
        {"all reach the service, the hosts end on SIGTERM", true, &ends, &ends, false, 0, true},
        {"none does, the hosts ignore SIGTERM", false, &stays, &stays, false, 0, false},
        {"the hosts' threads end the opening", true, &ends, &ends, false, 2, false},
        {"a far end of three processes, each ended", true, &ends, &three, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IdleLimits limits;
        // Nothing gets through the hole, so that opening runs until its time is up; it is kept
        // short.
        limits.open_s = c.through ? 5 : 0.5;
        limits.one_more_s = 2;
        limits.exit_s = 0.5;
        limits.max_threads = c.max_threads;
        pid_t near = bench_spawn(*c.near), far = bench_spawn(*c.far);
        /* each has set its trap, or started its sleeps */
        auto settled = [](pid_t p, bool tree) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            comm >> name;
            // A single host is named sleep only after its exec, which follows the trap. The shell
            // of the tree keeps its own name, so its two children are counted instead.
            return tree ? bench_descendants(p).size() == 2 : name == "sleep";
        };
        ASSERT_TRUE(tcp_util::wait_until(
            [&] { return settled(near, false) && settled(far, c.far_tree); }, 5));
        // Collected before the run, because the tree can no longer be walked once its top has
        // ended.
        std::vector<pid_t> far_all = bench_descendants(far);
        far_all.push_back(far);
        IdleResult r = idle_run({near, false}, {far, c.far_tree}, c.through ? echo.port : hole_port,
                                &echo, 300, limits);
        EXPECT_EQ(r.reached, c.reached);
        EXPECT_EQ(r.opened, c.reached ? 300 : 0);
        EXPECT_EQ(r.stopped_at_threads, c.max_threads);
        // The one further connection is judged by the path alone: it works in the thread-limit
        // case too, where the target was not reached.
        EXPECT_EQ(r.one_more_ms >= 0, c.through);
        EXPECT_EQ(r.near.threads1, 1);
        // The shell and its two sleeps have one thread each, so the tree counts 3.
        EXPECT_EQ(r.far.threads1, c.far_tree ? 3 : 1);
        for (const EndFigures* e : {&r.near, &r.far}) {
            EXPECT_GT(e->rss0, 0);
            EXPECT_EQ(e->killed, !c.through);
            if (c.through) {
                EXPECT_LT(e->exit_s, limits.exit_s);
            }
        }
        // Signal 0 only tests for existence and also succeeds on an ended process not yet reaped.
        // The near host must already be reaped here; the far tree's processes may need a moment.
        EXPECT_EQ(kill(near, 0), -1); /* gone either way */
        for (pid_t p : far_all)
            EXPECT_TRUE(tcp_util::wait_until([&] { return kill(p, 0) != 0; }, 2)) << p;
    }
    close(hole);
}

}  // namespace
