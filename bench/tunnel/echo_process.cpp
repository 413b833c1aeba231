/* tunnel_echo as a child process that reports each accepted connection. */
#include "echo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "bench_proc.h"

bool EchoProcess::start(const std::string& bin)
{
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> argv = {bin};
    std::vector<char*> a = {&argv[0][0], nullptr};
    pid = fork();
    if (pid == 0) {
        bench_die_with_parent();
        dup2(pfd[1], 1);
        execv(a[0], a.data());
        _exit(127);
    }
    close(pfd[1]);
    report_fd = pfd[0];
    /* the first line names the port, then one byte per accepted connection */
    char line[64];
    size_t n = 0;
    while (n + 1 < sizeof(line) && read(report_fd, line + n, 1) == 1 && line[n] != '\n')
        n++;
    line[n] = 0;
    unsigned p = 0;
    if (sscanf(line, "port %u", &p) != 1 || p == 0 || p > 65535)
        return false;
    port = (uint16_t)p;
    reader = std::thread([this] {
        char buf[4096];
        ssize_t r;
        while ((r = read(report_fd, buf, sizeof(buf))) > 0)
            accepted += r;
    });
    return true;
}

void EchoProcess::stop()
{
    bench_reap(pid);
    pid = -1;
    /* the pipe ends with the process, and with it the reader */
    if (reader.joinable())
        reader.join();
    if (report_fd >= 0)
        close(report_fd);
    report_fd = -1;
}
