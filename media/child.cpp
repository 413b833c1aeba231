/*
 * Runs external programs as child processes whose standard output comes back through a pipe.
 * child_start fills a Child with the process id and the pipe's read end; the caller then reads and
 * finishes with either child_stop or child_wait, which reap the process and reset both fields to
 * -1. run_capture chains these steps under a deadline.
 */
#include "child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace media {

bool child_start(const std::string& program, const std::vector<std::string>& args, Child* c)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The argument array is built before the fork because allocating memory in the child is not
    // async-signal-safe.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        setpgid(0, 0);
        // Tied to the forking thread: the service forks from threads that
        // live as long as the service itself.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (getppid() != parent)
            _exit(127);
        // The duplicate does not inherit O_CLOEXEC, so standard output survives the exec.
        dup2(fds[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        // Client sockets must not live on in the child.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        // The service blocks its stop signals and ignores SIGPIPE; both survive exec.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        execvp(argv[0], argv.data());
        // A failed exec shows up only as exit status 127; child_start has already returned true.
        _exit(127);
    }
    // While the parent held this write end, reading would never reach end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    // Also from here, so that a stop right after the start finds the group.
    setpgid(pid, pid);
    c->pid = pid;
    c->out = fds[0];
    return true;
}

void child_stop(Child* c, int grace_ms)
{
    if (c->out >= 0) {
        close(c->out);
        c->out = -1;
    }
    // Negating a pid of -1 would signal process 1, and 0 would signal our own group.
    if (c->pid <= 0)
        return;
    kill(-c->pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    for (;;) {
        const pid_t r = waitpid(c->pid, nullptr, WNOHANG);
        if (r == c->pid || (r < 0 && errno != EINTR))
            break;
        // With grace_ms 0, SIGKILL follows right after one failed check.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-c->pid, SIGKILL);
            waitpid(c->pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c->pid = -1;
}

int child_wait(Child* c)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(c->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    c->pid = -1;
    if (c->out >= 0) {
        close(c->out);
        c->out = -1;
    }
    // Death by a signal gives -1, as does a failed wait.
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_capture(const std::string& program, const std::vector<std::string>& args, int timeout_ms,
                 std::string* out)
{
    Child c;
    if (!child_start(program, args, &c))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The remaining time is recomputed each round: with timeout_ms 1000 and 400 ms used, poll
        // waits at most 600.
        if (left <= 0) {
            child_stop(&c, 0);
            return false;
        }
        pollfd p {c.out, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Appended, never cleared: earlier contents stay, and a failed run may leave partial
        // output.
        out->append(buf, size_t(n));
    }
    return child_wait(&c) == 0;
}

}  // namespace media
