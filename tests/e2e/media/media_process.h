// The media service as a child process of a test, and small HTTP helpers.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace media_test {

namespace fs = std::filesystem;
using test_support::wait_until;

// A file that can't be opened gives an empty string, not an error, so callers test the text
// itself.
inline std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using test_support::shell_output;
using test_support::shell_status;

// Makes one shell word. Inside single quotes only a quote is special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty string
// becomes '', which still counts as an argument.
inline std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Percent-encodes all but unreserved characters, as the player does for file_path.
inline std::string encoded(const std::string& s)
{
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values, and a
    // sign-extended byte such as 0xC3 would print as FFFFFFC3 instead of C3. A slash becomes %2F,
    // while a colon stays as it is.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Process ids of ffmpeg children of pid.
inline std::set<pid_t> ffmpeg_children(pid_t parent)
{
    std::set<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        // A process may end between readdir and this read. The text is then empty, no parenthesis
        // is found and the entry is skipped.
        const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
        // The command name may itself hold spaces or parentheses, so it runs from the first '(' to
        // the last ')', and the fields are parsed after that. "42 (ffmpeg) S 7" gives comm ffmpeg,
        // state S and parent 7.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
        // A zombie has already exited and only waits to be reaped, so it doesn't count as running.
        if (ppid == parent && comm == "ffmpeg" && state != 'Z')
            out.insert(pid);
    }
    closedir(d);
    return out;
}

// A raw HTTP exchange on 127.0.0.1: the target is sent exactly as given.
struct Reply {
    // Stays 0 when connecting or sending fails or no status line can be read, so it can't be
    // mistaken for a real HTTP status.
    int status = 0;
    std::string body;
};

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
inline int connect_local(int port, const char* host = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_get(int fd, const std::string& target)
{
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test program. A partial send counts as failure.
    return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
}

inline Reply http_get(int port, const std::string& target, const char* host = "127.0.0.1")
{
    Reply r;
    const int fd = connect_local(port, host);
    if (fd < 0 || !send_get(fd, target)) {
        if (fd >= 0)
            close(fd);
        return r;
    }
    std::string all;
    char buf[65536];
    ssize_t n;
    // Reads until the peer closes, which is why send_get asks for "Connection: close". A receive
    // error also ends the loop, and what came before it is still parsed.
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        all.append(buf, size_t(n));
    close(fd);
    std::sscanf(all.c_str(), "HTTP/1.%*d %d", &r.status);
    const size_t body = all.find("\r\n\r\n");
    if (body == std::string::npos)
        return r;
    r.body = all.substr(body + 4);
    // Chunked bodies are joined again.
    if (all.substr(0, body).find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string joined;
        size_t at = 0;
        while (at < r.body.size()) {
            const size_t eol = r.body.find("\r\n", at);
            if (eol == std::string::npos)
                break;
            // For "5\r\nhello\r\n0\r\n\r\n", at is 0 and eol is 1, so 5 bytes are taken from index
            // 3 and at moves to 10, the next size line. Sizes are hexadecimal, and a size of 0
            // ends the body.
            const size_t len = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
            if (len == 0)
                break;
            joined += r.body.substr(eol + 2, len);
            at = eol + 2 + len + 2;
        }
        r.body = joined;
    }
    return r;
}

// dozizezir-media on the ports it reports; stopped when the test ends.
class MediaProcess {
public:
    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {DZM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!m_proc.start(argv) || !m_proc.wait_for("file_port=", 30))
            return false;
        // Its first line, before anything else it says.
        const std::string out = m_proc.output();
        // rfind with position 0 is a prefix test, so any output ahead of the ready line makes
        // start fail. Both ports must parse too.
        return out.rfind("ready port=", 0) == 0 &&
               std::sscanf(out.c_str(), "ready port=%d file_port=%d", &m_port, &m_file_port) == 2;
    }

    // Exit code, 128 + the signal that ended it, or -1 when it did not end in time.
    int wait_end(double sec)
    {
        const int status = m_proc.wait_status(sec);
        if (status == -1)
            return -1;
        // A process ended by SIGTERM (15) gives 143, which keeps signals apart from small exit
        // codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Also runs when a failed assertion leaves the test early, so the child is stopped then as
    // well.
    ~MediaProcess() { m_proc.stop(SIGTERM, 10); }

    pid_t pid() const { return m_proc.pid(); }
    int port() const { return m_port; }
    int file_port() const { return m_file_port; }
    std::string log() const { return m_proc.output(); }

private:
    test_support::Proc m_proc;
    int m_port = 0;
    int m_file_port = 0;
};

}  // namespace media_test
