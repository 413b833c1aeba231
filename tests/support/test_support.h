/*
 * What the end-to-end tests share: waiting on a condition, free loopback
 * ports, child processes whose output is collected and which are always
 * reaped, and ravuz-server started on loopback with the ports it reports.
 */
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_exec.h"

namespace test_support {

/* Runs a shell command line; its exit status, or -1 when it did not exit. */
inline int shell_status(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

/* Runs a shell command line; what it wrote on standard output. */
inline std::string shell_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

/* Polls `pred` until it holds or `seconds` have passed; its last value. */
inline bool wait_until(const std::function<bool()>& pred, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* A loopback TCP port that was free a moment ago (for programs that take a
 * port number), never one this process was given before: two asked for in
 * a row may otherwise be the same while neither is bound yet. 0 on failure. */
inline uint16_t free_port()
{
    static std::mutex mu;
    static std::set<uint16_t> given;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof(a)) == 0 &&
            getsockname(fd, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0)
            close(fd);
        if (port == 0)
            return 0;
        std::lock_guard<std::mutex> lk(mu);
        if (given.insert(port).second)
            return port;
    }
}

/* A child process whose standard output and error are collected line by
 * line; killed and reaped at the end whatever happened, and killed by the
 * system should the test die first. */
class Proc {
public:
    /* Started again once ended, it starts with empty output. */
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    /* `env` entries ("NAME=value") add to this process's environment; the
     * password variable of the host program is never inherited. A non-empty
     * `input` is the child's whole standard input (a few lines at most). */
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& input = "")
    {
        const ChildExec child(argv, env, {"TUNLINK_PASSWORD"});
        {
            std::lock_guard<std::mutex> lk(mu_);
            out_.clear();
            ended_ = false;
        }
        int pfd[2], in[2] = {-1, -1};
        if (pipe2(pfd, O_CLOEXEC) != 0)
            return false;
        if (!input.empty() && pipe2(in, O_CLOEXEC) != 0) {
            close(pfd[0]);
            close(pfd[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, death_signal_);
            dup2(pfd[1], 1);
            dup2(pfd[1], 2);
            if (in[0] >= 0)
                dup2(in[0], 0);
            child.exec();
        }
        close(pfd[1]);
        if (in[0] >= 0) {
            close(in[0]);
            if (pid_ > 0 && write(in[1], input.data(), input.size()) < 0)
                perror("write");
            close(in[1]);
        }
        if (pid_ < 0) {
            close(pfd[0]);
            return false;
        }
        reader_ = std::thread([this, fd = pfd[0]] {
            FILE* f = fdopen(fd, "r");
            char line[4096];
            while (fgets(line, sizeof(line), f) != nullptr) {
                std::lock_guard<std::mutex> lk(mu_);
                out_ += line;
            }
            fclose(f);
            std::lock_guard<std::mutex> lk(mu_);
            ended_ = true;
        });
        return true;
    }

    /* `text` occurs at least `times` times in the output so far. */
    bool has(const std::string& text, size_t times = 1)
    {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1))
            n++;
        return n >= times;
    }

    /* Waits for `text` until `sec` have passed or the output has ended. */
    bool wait_for(const std::string& text, double sec, size_t times = 1)
    {
        wait_until([&] { return has(text, times) || ended(); }, sec);
        return has(text, times);
    }

    /* The child and everything it started have closed their output. */
    bool ended()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return ended_;
    }

    std::string output() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return out_;
    }

    /* The status as waitpid gives it, or -1 if it did not end within `sec`
     * (then it is killed); its output is complete after this. */
    int wait_status(double sec)
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, sec);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        return ended ? status : -1;
    }

    /* Exit code, or -1 if it did not end within `sec` or was killed. */
    int wait_exit(double sec)
    {
        int status = wait_status(sec);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* Sends `sig` (none when 0), then as wait_exit; -1 when nothing runs. */
    int stop(int sig, double sec)
    {
        if (pid_ <= 0)
            return -1;
        signal(sig);
        return wait_exit(sec);
    }

    pid_t pid() const { return pid_; }

    /* What the child gets should the test die first (SIGKILL unless set
     * before start): SIGTERM lets a child end its own children. */
    void set_death_signal(int sig) { death_signal_ = sig; }

    void signal(int sig)
    {
        if (pid_ > 0 && sig != 0)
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
    int death_signal_ = SIGKILL;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string out_;
    bool ended_ = false;
};

/* Runs `argv` to its end (20 s at most); exit code, output in *out. */
inline int run_and_wait(const std::vector<std::string>& argv, std::string* out,
                        const std::vector<std::string>& env = {})
{
    Proc p;
    if (!p.start(argv, env))
        return -1;
    int code = p.wait_exit(20);
    *out = p.output();
    return code;
}

/* The port of a server's --metrics listener, from the line before its ready
 * line; -1 without one. */
inline int metrics_port(const Proc& srv)
{
    std::string out = srv.output();
    size_t at = out.find("ravuz-server: metrics at http://");
    int port = -1;
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "ravuz-server: metrics at http://%*[^:]:%d/metrics", &port);
    return port;
}

/* GET /metrics at 127.0.0.1:port: the body, "" on any failure. */
inline std::string scrape_metrics(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd >= 0 && connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0 &&
        write(fd, req, sizeof(req) - 1) == (ssize_t)(sizeof(req) - 1)) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            resp.append(buf, (size_t)n);
    }
    if (fd >= 0)
        close(fd);
    size_t body = resp.find("\r\n\r\n");
    return resp.rfind("HTTP/1.1 200 ", 0) == 0 && body != std::string::npos ? resp.substr(body + 4)
                                                                            : "";
}

/* One sample's value in a metrics text ("name{labels}"), -1 when missing. */
inline double metric_value(const std::string& text, const std::string& sample)
{
    size_t p = text.find("\n" + sample + " ");
    return p == std::string::npos ? -1 : atof(text.c_str() + p + sample.size() + 2);
}

#ifdef RAVUZ_SERVER_BIN
/*
 * ravuz-server on loopback: at the ports given in *tcp, *u0 and *u1, or at
 * ports the kernel chooses where they are 0, which are then read back from
 * its ready line with the TLS fingerprint. With a state directory (not "")
 * it keeps the key it made on its first start there, so that it can come
 * back at the same address with the same key. Open to any login unless
 * `extra` names a users file.
 */
inline bool start_server(Proc& srv, const std::string& state_dir, int* tcp, int* u0, int* u1,
                         std::string* fingerprint = nullptr,
                         const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& env = {})
{
    std::string t = *tcp > 0 ? std::to_string(*tcp) : "0";
    std::string u = *u0 > 0 ? std::to_string(*u0) + "," + std::to_string(*u1) : "0,0";
    std::vector<std::string> argv = {RAVUZ_SERVER_BIN, "--tcp", "127.0.0.1:" + t, "--udp", u};
    if (!state_dir.empty())
        argv.insert(argv.end(), {"--state-dir", state_dir});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "--users") == extra.end())
        argv.push_back("--open");
    if (!srv.start(argv, env) || !srv.wait_for("ravuz-server: ready", 15))
        return false;
    std::string out = srv.output();
    size_t at = out.find("ravuz-server: ready");
    char fp[128] = "";
    int n = sscanf(out.c_str() + at,
                   "ravuz-server: ready, tcp %*[^:]:%d, udp %*[^:]:%d,%d, tls sha256 %127s", tcp,
                   u0, u1, fp);
    if (fingerprint != nullptr)
        *fingerprint = fp;
    return n >= 3;
}

/* ravuz-server at kernel-chosen ports with its state (and a known-hosts file
 * for the logins) in a scratch directory that goes with it. */
class Server {
public:
    Server()
    {
        char d[] = "/tmp/ravuz-test-server-XXXXXX";
        dir_ = mkdtemp(d) != nullptr ? d : "";
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {})
    {
        return !dir_.empty() &&
               start_server(proc_, dir_ + "/state", &tcp_, &udp_[0], &udp_[1], &fp_, extra, env);
    }
    /* SIGTERM, then SIGKILL if it does not end in time; its exit code. */
    int stop() { return proc_.stop(SIGTERM, 10); }
    ~Server()
    {
        stop();
        if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }

    std::string tcp() const { return std::to_string(tcp_); }
    std::string udp(int i) const { return std::to_string(udp_[i]); }
    /* The certificate's fingerprint from the ready line, which clients pin. */
    const std::string& fingerprint() const { return fp_; }
    /* Where the logins keep the server's fingerprint on first use. */
    std::string known_hosts() const { return dir_ + "/known_hosts"; }
    Proc& proc() { return proc_; }

private:
    std::string dir_;
    Proc proc_;
    int tcp_ = 0;
    int udp_[2] = {0, 0};
    std::string fp_;
};
#endif

}  // namespace test_support

#endif
