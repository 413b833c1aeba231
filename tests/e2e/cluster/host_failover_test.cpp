/*
 * The tunlink host program with several servers of one cluster: alice maps
 * bob's echo service while they are logged in to different servers; one of
 * the two servers is killed in the middle of a transfer, its host logs in to
 * the other, the mapping comes back, and a new connection works within 30 s.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster_harness.h"
#include "host_proc.h"
#include "server_harness.h"
#include "tcp_util.h"

namespace {

// Starts two cluster members and two host processes, kills one member under a running transfer and
// measures how long the mapping stays unusable. The same body serves both cases: the parameter
// picks the victim, the spare and the host that has to move. The hosts are followed through the
// lines they print, and each step waits for such a line before the next one begins. The mapping
// itself is judged by echo roundtrips through alice's local port, before the kill and after it.
const char* const kPassword = "failover-pw-0815";

struct Member {
    std::unique_ptr<Proc> proc;
    int tcp = 0, u0 = 0, u1 = 0;
    std::string server() const { return "127.0.0.1:" + std::to_string(tcp); }
    std::string udp() const { return "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1); }
};

struct Case {
    const char* what;
    // True kills member 0, where alice with the mapping is logged in; false kills member 1, where
    // bob with the echo service is.
    bool kill_alices_server;
};

class HostFailover : public ::testing::TestWithParam<Case> { };

TEST_P(HostFailover, ServerKilledMidTransfer)
{
    clustertest::redis_process redis;
    ASSERT_TRUE(redis.ready());
    clustertest::secret_file secret("host failover cluster secret!");
    std::string users_text;
    for (const char* name : {"alice", "bob"}) {
        std::string line = srvtest::hashed_user(name, kPassword);
        ASSERT_FALSE(line.empty());
        // Both members read this one file, so either host can log in to either member with the
        // same password.
        users_text += line + "\n";
    }
    srvtest::users_file users(users_text, 0600);
    // Each member makes its own TLS key; the hosts trust each on first use.
    Member m[2];
    for (int i = 0; i < 2; i++) {
        m[i].proc = std::make_unique<Proc>();
        std::vector<std::string> extra = clustertest::member_args(redis, secret,
                                                                  {"--users", users.path()});
        // Every member gets a state directory of its own, state0 or state1, next to the shared
        // secret.
        ASSERT_TRUE(start_server(*m[i].proc, secret.dir() + "/state" + std::to_string(i), &m[i].tcp,
                                 &m[i].u0, &m[i].u1, nullptr, extra))
            << m[i].proc->output();
    }
    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    ASSERT_FALSE(alice_pub.empty());
    const std::string known = keys.dir + "/known_hosts";
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const uint16_t local = tcp_util::free_port();

    // alice starts on member 0, bob on member 1; each has the other as its spare.
    Proc alice, bob;
    // Bob comes first and is waited for, because alice's mapping needs him logged in. The
    // --udp-server options follow the same order as the names in --server.
    ASSERT_TRUE(bob.start({TUNLINK_HOST_BIN, "--server", m[1].server() + "," + m[0].server(),
                           "--udp-server", m[1].udp(), "--udp-server", m[0].udp(), "--name", "bob",
                           "--known-hosts", known, "--key", keys.path("bob"), "--peer",
                           "alice=" + alice_pub, "--serve", "alice:" + std::to_string(svc.port)},
                          {env}));
    ASSERT_TRUE(bob.wait_for("tunlink: ready: logged in to " + m[1].server(), 20)) << bob.output();
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", m[0].server() + "," + m[1].server(),
                             "--udp-server", m[0].udp(), "--udp-server", m[1].udp(), "--name",
                             "alice", "--known-hosts", known, "--key", keys.path("alice"), "--peer",
                             "bob=" + bob_pub, "--map",
                             "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                            {env}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 30)) << alice.output();
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 31), "") << "before the kill";

    // A long transfer; the server goes away under it.
    int fd = tcp_util::connect_port(local);
    ASSERT_GE(fd, 0);
    std::string transfer_err;
    // The thread alone writes transfer_err until the join below; reading it earlier would be a
    // data race.
    std::thread transfer([&] { transfer_err = tcp_util::echo_on_fd(fd, 1u << 30, 32, 120000); });
    // Two connections have used the mapping by now, the 1 MiB roundtrip and this transfer, hence
    // the 2. Without it the line left by the roundtrip would do, and the kill could come before
    // the transfer had begun.
    ASSERT_TRUE(alice.wait_for("tunlink: connection fd=", 30, 2)) << alice.output();
    Member& victim = m[GetParam().kill_alices_server ? 0 : 1];
    Member& spare = m[GetParam().kill_alices_server ? 1 : 0];
    Proc& moved = GetParam().kill_alices_server ? alice : bob;
    // SIGKILL cannot be caught, so the server gets no chance to take leave of its hosts or of the
    // cluster.
    kill(victim.proc->pid(), SIGKILL);
    // Taken before the join, so the time the broken transfer needs to fail counts towards the 30 s
    // as well.
    auto killed_at = std::chrono::steady_clock::now();
    transfer.join();
    close(fd);
    EXPECT_NE(transfer_err, "")
        << "a connection through a killed server cannot have finished 1 GiB";

    EXPECT_TRUE(moved.wait_for("lost, logging in to " + spare.server(), 30)) << moved.output();
    EXPECT_TRUE(moved.wait_for("tunlink: ready: logged in to " + spare.server(), 30))
        << moved.output();
    // A new connection works within 30 s of the kill.
    std::string err = "never tried";
    // Polls for up to 60 s although only 30 are allowed, so that a late recovery is reported with
    // its measured time. Each try overwrites err, which leaves the last reason for the message
    // below.
    bool worked = tcp_util::wait_until(
        [&] { return (err = tcp_util::echo_roundtrip(local, 1u << 20, 33, 20000)).empty(); }, 60);
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    EXPECT_TRUE(worked) << err << "\n" << alice.output() << "\n" << bob.output();
    EXPECT_LT(took, 30.0) << "the mapping came back only after " << took << " s";
    printf("new connection through the mapping %.1f s after the kill\n", took);
    EXPECT_EQ(alice.output().find(kPassword), std::string::npos);

    // SIGTERM must lead to an orderly end with exit code 0, also for the host that had to change
    // servers.
    alice.signal(SIGTERM);
    bob.signal(SIGTERM);
    EXPECT_EQ(alice.wait_exit(20), 0);
    EXPECT_EQ(bob.wait_exit(20), 0);
}

INSTANTIATE_TEST_SUITE_P(Kills, HostFailover,
                         ::testing::Values(Case {"mapper", true}, Case {"server", false}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.kill_alices_server ? "MappersServer"
                                                                           : "ServingHostsServer");
                         });

}  // namespace
