/*
 * The tunlink host program: its command line, and two hosts mapping a port
 * through ravuz-server on loopback, across a restart of the server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_util.h"

using tcp_util::wait_until;

namespace {

const char* const kPassword = "pw-do-not-print-4711";

/* A child process whose standard output and error are collected line by line. */
class Proc {
public:
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        int pfd[2];
        if (pipe(pfd) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pfd[1], 1);
            dup2(pfd[1], 2);
            close(pfd[0]);
            close(pfd[1]);
            unsetenv("TUNLINK_PASSWORD");
            for (const auto& e : env)
                putenv(strdup(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(strdup(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(pfd[1]);
        reader_ = std::thread([this, fd = pfd[0]] {
            FILE* f = fdopen(fd, "r");
            char line[4096];
            while (fgets(line, sizeof(line), f) != nullptr) {
                std::lock_guard<std::mutex> lk(mu_);
                out_ += line;
            }
            fclose(f);
        });
        return pid_ > 0;
    }

    bool has(const std::string& text, size_t times = 1)
    {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1))
            n++;
        return n >= times;
    }

    bool wait_for(const std::string& text, double sec, size_t times = 1)
    {
        return wait_until([&] { return has(text, times); }, sec);
    }

    std::string output()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return out_;
    }

    /* Exit code, or -1 if it did not end within `sec` (then it is killed). */
    int wait_exit(double sec)
    {
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, sec);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    ~Proc()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string out_;
};

int run_and_wait(const std::vector<std::string>& argv, std::string* out,
                 const std::vector<std::string>& env = {})
{
    Proc p;
    if (!p.start(argv, env))
        return -1;
    int code = p.wait_exit(20);
    *out = p.output();
    return code;
}

/* A scratch directory with a fresh key pair made by the program itself. */
struct KeyDir {
    std::string dir;
    KeyDir()
    {
        char d[] = "/tmp/tunlink-host-keys-XXXXXX";
        dir = mkdtemp(d) != nullptr ? d : "";
    }
    /* Writes NAME.key; its public key, or "" on failure. */
    std::string gen(const std::string& name)
    {
        std::string out;
        if (run_and_wait({TUNLINK_HOST_BIN, "--gen-key", path(name)}, &out) != 0)
            return "";
        return out.substr(0, out.find('\n'));
    }
    std::string path(const std::string& name) const { return dir + "/" + name + ".key"; }
    ~KeyDir()
    {
        if (!dir.empty())
            system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST(HostCommandLine, UsageErrorsHelpAndAuthLine)
{
    const std::string bin = TUNLINK_HOST_BIN;
    const std::string ok_env = std::string("TUNLINK_PASSWORD=") + kPassword;
    KeyDir keys;
    const std::string pub = keys.gen("a");
    ASSERT_EQ(pub.size(), 44u) << pub;
    const std::string loose = keys.dir + "/loose.key";
    ASSERT_EQ(system(("cp " + keys.path("a") + " " + loose + " && chmod 640 " + loose).c_str()), 0);
    const std::vector<std::string> plain = {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a",
                                            "--insecure-plaintext"};
    const std::vector<std::string> keyed = {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a",
                                            "--key", keys.path("a")};
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        const char* expect;
    } cases[] = {
        {"no arguments", {}, {ok_env}, 2, "Usage:"},
        {"unknown option", {"--frobnicate"}, {ok_env}, 2, "Usage:"},
        {"bad server", {"--server", "nohostport", "--udp-server", "h:1,2", "--name", "a"}, {ok_env}, 2,
         "--server wants HOST:PORT"},
        {"bad map", with(plain, {"--map", "bob:99999:1"}), {ok_env}, 2, "--map wants"},
        {"bad udp", {"--server", "h:1", "--udp-server", "h:1", "--name", "a"}, {ok_env}, 2,
         "--udp-server wants"},
        {"bad ttl", with(plain, {"--d2p-ttl", "300"}), {ok_env}, 2, "--d2p-ttl"},
        {"no password", plain, {}, 2, "TUNLINK_PASSWORD"},
        {"password on the command line is not an option", with(plain, {"--password", "x"}),
         {ok_env}, 2, "Usage:"},
        {"stray argument", with(plain, {"extra"}), {ok_env}, 2, "unexpected argument"},
        {"no key and no plaintext", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a"},
         {ok_env}, 2, "no host key"},
        {"plaintext with a key", with(plain, {"--key", keys.path("a")}), {ok_env}, 2,
         "--insecure-plaintext goes without"},
        {"bad peer key", with(keyed, {"--peer", "bob=notakey"}), {ok_env}, 2, "--peer wants"},
        {"map of an unpinned peer", with(keyed, {"--map", "bob:1:2"}), {ok_env}, 2,
         "no key pinned for peer \"bob\""},
        {"missing key file", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--key",
                              keys.dir + "/none.key"}, {ok_env}, 1, "cannot open the key file"},
        {"key file others may read", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a",
                                      "--key", loose}, {ok_env}, 1, "chmod 600"},
        {"peers file with a bad line", with(keyed, {"--peers", loose}), {ok_env}, 1,
         "want \"NAME PUBLIC_KEY\""},
        {"new key over an existing file", {"--gen-key", keys.path("a")}, {}, 1, "not overwritten"},
        {"help", {"--help"}, {}, 0, "--password-file"},
        {"auth line", {"--auth-line", "bob"}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(run_and_wait(argv, &out, c.env), c.code) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        EXPECT_EQ(out.find(kPassword), std::string::npos);
    }
    std::string line;
    ASSERT_EQ(run_and_wait({bin, "--auth-line", "bob"}, &line), 0);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_GT(line.size(), 4u);
    struct stat st;
    ASSERT_EQ(stat(keys.path("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new key is for its owner only";
}

/* ravuz-server at fixed ports so that it can come back at the same address. */
bool start_server(Proc& srv, int* tcp, int* u0, int* u1)
{
    std::string t = *tcp > 0 ? std::to_string(*tcp) : "0";
    std::string u = *u0 > 0 ? std::to_string(*u0) + "," + std::to_string(*u1) : "0,0";
    if (!srv.start({RAVUZ_SERVER_BIN, "--tcp", "127.0.0.1:" + t, "--udp", u, "--open"}))
        return false;
    if (!srv.wait_for("ravuz-server: ready", 10))
        return false;
    std::string out = srv.output();
    size_t at = out.find("ravuz-server: ready");
    return sscanf(out.c_str() + at, "ravuz-server: ready, tcp %*[^:]:%d, udp %*[^:]:%d,%d", tcp, u0,
                  u1) == 3;
}

TEST(HostPrograms, MapServeReloginAndStop)
{
    char authdir[] = "/tmp/tunlink-host-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(authdir), nullptr);
    const std::string pwfile = std::string(authdir) + "/pw";
    FILE* f = fopen(pwfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", kPassword);
    fclose(f);

    int tcp = 0, u0 = 0, u1 = 0;
    auto srv = std::make_unique<Proc>();
    ASSERT_TRUE(start_server(*srv, &tcp, &u0, &u1));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const uint16_t local = tcp_util::free_port();
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;

    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    ASSERT_FALSE(alice_pub.empty());
    ASSERT_FALSE(bob_pub.empty());

    Proc bob, alice;
    ASSERT_TRUE(bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name", "bob",
                           "--password-file", pwfile, "--key", keys.path("bob"), "--peer",
                           "alice=" + alice_pub}));
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                             "alice", "--key", keys.path("alice"), "--peer", "bob=" + bob_pub,
                             "--map",
                             "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                            {env}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();
    EXPECT_TRUE(alice.has("tunlink: peer bob authenticated with key " + bob_pub)) << alice.output();
    EXPECT_TRUE(bob.wait_for("tunlink: peer alice authenticated with key " + alice_pub, 20))
        << bob.output();
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 4u << 20, 21), "");
    EXPECT_TRUE(alice.wait_for("closed: sent", 20)) << alice.output();
    EXPECT_TRUE(alice.has("tunlink: connection fd="));

    /* The server goes away and comes back at the same address. */
    srv->signal(SIGTERM);
    srv->wait_exit(10);
    EXPECT_TRUE(alice.wait_for("server lost", 20)) << alice.output();
    srv = std::make_unique<Proc>();
    ASSERT_TRUE(start_server(*srv, &tcp, &u0, &u1));
    EXPECT_TRUE(alice.wait_for("tunlink: ready", 60, 2)) << alice.output();
    EXPECT_TRUE(bob.wait_for("tunlink: ready", 60, 2)) << bob.output();
    EXPECT_TRUE(alice.wait_for("tunlink: mapping of bob started", 60, 2)) << alice.output();
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 22), "");

    alice.signal(SIGINT);
    bob.signal(SIGTERM);
    EXPECT_EQ(alice.wait_exit(20), 0);
    EXPECT_EQ(bob.wait_exit(20), 0);
    std::string secrets[2];
    for (int i = 0; i < 2; i++) {
        std::ifstream f(keys.path(i == 0 ? "alice" : "bob"));
        std::getline(f, secrets[i]);
        ASSERT_EQ(secrets[i].size(), 44u);
    }
    for (Proc* p : {&alice, &bob}) {
        EXPECT_NE(p->output().find("tunlink: bye"), std::string::npos);
        EXPECT_EQ(p->output().find(kPassword), std::string::npos) << "password printed";
        for (const auto& sk : secrets)
            EXPECT_EQ(p->output().find(sk), std::string::npos) << "private key printed";
    }
    unlink(pwfile.c_str());
    rmdir(authdir);
}

/* Hosts started with --insecure-plaintext speak the older protocol: among
 * themselves they work; with a keyed host nothing is carried and both say why. */
TEST(HostPrograms, PlaintextInteroperatesAndNeverMixesWithKeys)
{
    int tcp = 0, u0 = 0, u1 = 0;
    Proc srv;
    ASSERT_TRUE(start_server(srv, &tcp, &u0, &u1));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    struct Case {
        const char* what;
        bool alice_keyed, bob_keyed;
        const char* alice_says; /* "" when the mapping works */
        const char* bob_says;
    } cases[] = {
        {"both plaintext", false, false, "", ""},
        {"keyed host maps a plaintext one", true, false, ": handshake timed out", ""},
        {"plaintext host maps a keyed one", false, true, "",
         ": bad message dropped: unsealed message refused"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        /* Fresh names each round, so that no earlier login is in the way. */
        const std::string an = "alice" + std::to_string(round), bn = "bob" + std::to_string(round);
        round++;
        auto args = [&](const std::string& name, bool keyed, const std::string& key,
                        const std::string& peer, const std::string& peer_pub) {
            std::vector<std::string> a{TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp,
                                       "--name", name};
            if (keyed) {
                a.insert(a.end(), {"--key", keys.path(key), "--peer", peer + "=" + peer_pub});
            } else {
                a.push_back("--insecure-plaintext");
            }
            return a;
        };
        const uint16_t local = tcp_util::free_port();
        Proc bob, alice;
        ASSERT_TRUE(bob.start(args(bn, c.bob_keyed, "bob", an, alice_pub), {env}));
        ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
        std::vector<std::string> aa = args(an, c.alice_keyed, "alice", bn, bob_pub);
        aa.insert(aa.end(), {"--map", bn + ":" + std::to_string(svc.port) + ":" + std::to_string(local)});
        ASSERT_TRUE(alice.start(aa, {env}));
        if (c.alice_says[0] == 0 && c.bob_says[0] == 0) {
            ASSERT_TRUE(alice.wait_for("tunlink: mapping of " + bn + " started", 20)) << alice.output();
            EXPECT_TRUE(alice.has("insecure plaintext"));
            EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 40), "");
        } else {
            const int served = svc.accepted;
            if (c.alice_says[0] != 0) {
                EXPECT_TRUE(alice.wait_for(c.alice_says, 30)) << alice.output();
                EXPECT_FALSE(alice.has("tunlink: mapping of " + bn + " started"));
                EXPECT_EQ(tcp_util::connect_port(local), -1) << "mapped without keys";
            }
            if (c.bob_says[0] != 0) {
                /* Its plaintext CONNECT is what bob refuses. */
                ASSERT_TRUE(alice.wait_for("tunlink: mapping of " + bn + " started", 20));
                int fd = tcp_util::connect_port(local);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
                EXPECT_TRUE(bob.wait_for(c.bob_says, 30)) << bob.output();
                close(fd);
            }
            EXPECT_EQ(svc.accepted.load(), served) << "the service was reached";
        }
        alice.signal(SIGTERM);
        bob.signal(SIGTERM);
        EXPECT_EQ(alice.wait_exit(20), 0);
        EXPECT_EQ(bob.wait_exit(20), 0);
    }
}

} // namespace
