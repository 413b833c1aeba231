#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

// Lets another thread end a client's transfers at once: the socket in use is
// shut down, so that libcurl's wait returns now instead of at its time-out,
// and every later transfer fails before it connects.
class CurlCancel {
public:
    void cancel();
    bool cancelled() const;

private:
    friend class CurlClient;
    mutable std::mutex m_lock;  // guards the two members below
    curl_socket_t m_socket = CURL_SOCKET_BAD;
    bool m_cancelled = false;
};

// Input of one HTTP request.
struct CurlRequest {
    bool post = false;
    bool insecure = false;  // skip TLS peer and host checks
    std::string url;
    std::string body;
};

// Blocking HTTP client over libcurl's easy interface, one fresh handle per
// request. Safe to use off the main thread (no signals).
class CurlClient {
public:
    CurlClient();

    // Runs the request; the reply body is in response() afterwards. A
    // cancelled transfer ends with an error code.
    CURLcode perform(const CurlRequest& request, CurlCancel* cancel = nullptr);
    const std::string& response() const { return m_response; }

    static constexpr long kConnectTimeoutSec = 5;
    static constexpr long kTotalTimeoutSec = 10;

private:
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static curl_socket_t onOpenSocket(void* cancel, curlsocktype purpose,
                                      struct curl_sockaddr* address);
    static int onCloseSocket(void* cancel, curl_socket_t socket);
    static int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::string m_response;
};
