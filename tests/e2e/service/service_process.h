// The media service as a child process (with its test-only failure control),
// and small helpers around it.
#pragma once

#include "curlclient.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "test_support.h"

namespace service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::shell_output;
using test_support::shell_status;

// The service process with its ports; stopped when the suite ends, and by
// the kernel should the test process die first.
class Service {
public:
    bool start(const fs::path& library)
    {
        m_proc.set_death_signal(SIGTERM);
        if (!m_proc.start({DZ_MEDIA_BIN, "--library", library.string(), "--port", "0",
                           "--file-port", "0", "--test-control"}) ||
            !m_proc.wait_for("ready port=", 30))
            return false;
        const std::string out = m_proc.output();
        return std::sscanf(out.c_str() + out.find("ready port="), "ready port=%d file_port=%d",
                           &m_port, &m_filePort) == 2;
    }

    void stop() { m_proc.stop(SIGTERM, 10); }

    QString base() const { return QString("http://127.0.0.1:%1").arg(m_port); }
    QString fileBase() const { return QString("http://127.0.0.1:%1").arg(m_filePort); }

private:
    test_support::Proc m_proc;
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

// The test's own requests, with a limit of their own.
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
    return shell_status("python3 '" DZ_FIXTURE_DIR "/make_clip.py' --srt --duration " +
                        std::to_string(seconds) + " '" + clip.string() + "'") == 0;
}

}  // namespace service_test
