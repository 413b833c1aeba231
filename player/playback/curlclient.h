#pragma once

#include <curl/curl.h>

#include <string>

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

    // Runs the request; the reply body is in response() afterwards.
    CURLcode perform(const CurlRequest& request);
    const std::string& response() const { return m_response; }

    static constexpr long kConnectTimeoutSec = 5;
    static constexpr long kTotalTimeoutSec = 10;

private:
    static size_t onWrite(char* data, size_t size, size_t count, void* self);

    std::string m_response;
};
