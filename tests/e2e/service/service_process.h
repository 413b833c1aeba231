// Test transcoding service as a child process, and small helpers around it.
#pragma once

#include "curlclient.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int runCommand(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string readCommand(const std::string& cmd)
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

// The service process with its ports; killed when the suite ends, and by the
// kernel should the test process die first.
class Service {
public:
    bool start(const fs::path& library)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        const pid_t parent = getpid();
        const std::string script = std::string(SERVICE_DIR) + "/transcode_service.py";
        const std::string lib = library.string();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", script.c_str(), "--library", lib.c_str(), "--port", "0",
                   "--file-port", "0", "--no-prewarm", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return false;
        }
        const bool ok = readReady(fds[0]);
        close(fds[0]);
        return ok;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_pid = -1;
    }

    QString base() const { return QString("http://127.0.0.1:%1").arg(m_port); }
    QString fileBase() const { return QString("http://127.0.0.1:%1").arg(m_filePort); }

private:
    // Waits for "ready port=P file_port=F" on the service's standard output.
    bool readReady(int fd)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            line.append(buf, size_t(n));
        }
        return std::sscanf(line.c_str(), "ready port=%d file_port=%d", &m_port, &m_filePort) == 2;
    }

    pid_t m_pid = -1;
    int m_port = 0;
    int m_filePort = 0;
};

struct Reply {
    CURLcode code;
    std::string body;
};

// Through the player's client, with its limits.
inline Reply get(const QString& url)
{
    CurlRequest request;
    request.url = url.toStdString();
    CurlClient client;
    const CURLcode code = client.perform(request);
    return {code, client.response()};
}

// The test's own requests. A quality answer waits up to 7 s for ffmpeg, which
// leaves the player's 10 s limit little room on a busy machine.
inline Reply fetch(const QString& url, long timeoutSec = 120)
{
    CurlClient init;  // global libcurl set-up, done once
    Reply reply {CURLE_FAILED_INIT, {}};
    CURL* curl = curl_easy_init();
    if (!curl)
        return reply;
    using WriteFn = size_t (*)(char*, size_t, size_t, void*);
    const WriteFn append = [](char* data, size_t size, size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    };
    const std::string target = url.toStdString();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSec);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    reply.code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return reply;
}

// Makes the test clip (with its .eng.srt beside it).
inline bool makeClip(const fs::path& clip, double seconds)
{
    return runCommand("python3 '" SERVICE_DIR "/make_media.py' --srt --duration " +
                      std::to_string(seconds) + " '" + clip.string() + "'") == 0;
}

}  // namespace service_test
