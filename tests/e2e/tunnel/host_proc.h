/*
 * Child processes of the host tests: the tunlink host program and
 * ravuz-server, their output collected line by line, always reaped; and a
 * scratch directory of host keys made by the program itself.
 */
#ifndef HOST_PROC_H
#define HOST_PROC_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_exec.h"
#include "tcp_util.h"

namespace {

/* A child process whose standard output and error are collected line by line. */
class Proc {
public:
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        const ChildExec child(argv, env, {"TUNLINK_PASSWORD"});
        int pfd[2];
        if (pipe2(pfd, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pfd[1], 1);
            dup2(pfd[1], 2);
            child.exec();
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
        return tcp_util::wait_until([&] { return has(text, times); }, sec);
    }

    std::string output()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return out_;
    }

    /* Exit code, or -1 if it did not end within `sec` (then it is killed). */
    int wait_exit(double sec)
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        bool ended = tcp_util::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                          sec);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    std::thread reader_;
    std::mutex mu_;
    std::string out_;
};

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

/* ravuz-server at fixed ports so that it can come back at the same address,
 * with the TLS key it made on its first start in state_dir. */
inline bool start_server(Proc& srv, const std::string& state_dir, int* tcp, int* u0, int* u1,
                         std::string* fingerprint = nullptr,
                         const std::vector<std::string>& extra = {})
{
    std::string t = *tcp > 0 ? std::to_string(*tcp) : "0";
    std::string u = *u0 > 0 ? std::to_string(*u0) + "," + std::to_string(*u1) : "0,0";
    std::vector<std::string> argv = {RAVUZ_SERVER_BIN, "--tcp",  "127.0.0.1:" + t, "--udp", u,
                                     "--state-dir",    state_dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "--users") == extra.end())
        argv.push_back("--open");
    if (!srv.start(argv))
        return false;
    if (!srv.wait_for("ravuz-server: ready", 10))
        return false;
    std::string out = srv.output();
    size_t at = out.find("ravuz-server: ready");
    size_t fp = out.find("tls sha256 ", at);
    if (fingerprint != nullptr && fp != std::string::npos)
        *fingerprint = out.substr(fp + 11, out.find('\n', fp) - fp - 11);
    return sscanf(out.c_str() + at, "ravuz-server: ready, tcp %*[^:]:%d, udp %*[^:]:%d,%d", tcp, u0,
                  u1) == 3;
}

}  // namespace

#endif
