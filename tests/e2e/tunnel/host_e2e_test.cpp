/*
 * The tunlink host program: its command line, and two hosts mapping a port
 * through ravuz-server on loopback, across a restart of the server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

TEST(HostCommandLine, UsageErrorsHelpAndAuthLine)
{
    const std::string bin = TUNLINK_HOST_BIN;
    const std::string ok_env = std::string("TUNLINK_PASSWORD=") + kPassword;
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
        {"bad map", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--map", "bob:99999:1"},
         {ok_env}, 2, "--map wants"},
        {"bad udp", {"--server", "h:1", "--udp-server", "h:1", "--name", "a"}, {ok_env}, 2,
         "--udp-server wants"},
        {"bad ttl", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--d2p-ttl", "300"},
         {ok_env}, 2, "--d2p-ttl"},
        {"no password", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a"}, {}, 2,
         "TUNLINK_PASSWORD"},
        {"password on the command line is not an option",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--password", "x"}, {ok_env}, 2,
         "Usage:"},
        {"clear and a CA at once",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--plaintext-server", "--server-ca",
          "/etc/ssl/certs/ca-certificates.crt"},
         {ok_env}, 2, "--plaintext-server excludes"},
        {"fingerprint that is not one",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--server-fingerprint", "AB:CD"},
         {ok_env}, 2, "--server-fingerprint wants 64 hex digits"},
        {"stray argument", {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "extra"},
         {ok_env}, 2, "unexpected argument"},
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
}

/* ravuz-server at fixed ports so that it can come back at the same address,
 * with the TLS key it made on its first start in state_dir. */
bool start_server(Proc& srv, const std::string& state_dir, int* tcp, int* u0, int* u1)
{
    std::string t = *tcp > 0 ? std::to_string(*tcp) : "0";
    std::string u = *u0 > 0 ? std::to_string(*u0) + "," + std::to_string(*u1) : "0,0";
    if (!srv.start({RAVUZ_SERVER_BIN, "--tcp", "127.0.0.1:" + t, "--udp", u, "--open", "--state-dir",
                    state_dir}))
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
    const std::string state = std::string(authdir) + "/state";
    const std::string known = std::string(authdir) + "/known_hosts";
    auto srv = std::make_unique<Proc>();
    ASSERT_TRUE(start_server(*srv, state, &tcp, &u0, &u1));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const uint16_t local = tcp_util::free_port();
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;

    Proc bob, alice;
    ASSERT_TRUE(bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name", "bob",
                           "--password-file", pwfile, "--known-hosts", known}));
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                             "alice", "--known-hosts", known, "--map",
                             "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                            {env}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 4u << 20, 21), "");
    EXPECT_TRUE(alice.wait_for("closed: sent", 20)) << alice.output();
    EXPECT_TRUE(alice.has("tunlink: connection fd="));

    /* The server goes away and comes back at the same address. */
    srv->signal(SIGTERM);
    srv->wait_exit(10);
    EXPECT_TRUE(alice.wait_for("server lost", 20)) << alice.output();
    srv = std::make_unique<Proc>();
    /* the same key again, so the hosts' first-use fingerprint still holds */
    ASSERT_TRUE(start_server(*srv, state, &tcp, &u0, &u1));
    EXPECT_TRUE(alice.wait_for("tunlink: ready", 60, 2)) << alice.output();
    EXPECT_TRUE(bob.wait_for("tunlink: ready", 60, 2)) << bob.output();
    EXPECT_TRUE(alice.wait_for("tunlink: mapping of bob started", 60, 2)) << alice.output();
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 22), "");

    alice.signal(SIGINT);
    bob.signal(SIGTERM);
    EXPECT_EQ(alice.wait_exit(20), 0);
    EXPECT_EQ(bob.wait_exit(20), 0);
    for (Proc* p : {&alice, &bob}) {
        EXPECT_NE(p->output().find("tunlink: bye"), std::string::npos);
        EXPECT_EQ(p->output().find(kPassword), std::string::npos) << "password printed";
    }
    unlink(pwfile.c_str());
    for (const std::string& f : {known, state + "/tls-key.pem", state + "/tls-cert.pem"})
        unlink(f.c_str());
    rmdir(state.c_str());
    rmdir(authdir);
}

} // namespace
