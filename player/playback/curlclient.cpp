#include "curlclient.h"

#include <mutex>

namespace {

// curl_global_init is not thread-safe; run it once before the first handle.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlClient::CurlClient()
{
    globalInit();
}

size_t CurlClient::onWrite(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    static_cast<CurlClient*>(self)->m_response.append(data, bytes);
    return bytes;
}

CURLcode CurlClient::perform(const CurlRequest& request)
{
    m_response.clear();
    CURL* curl = curl_easy_init();
    if (!curl)
        return CURLE_FAILED_INIT;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlClient::onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (request.insecure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSec);
    // time-outs through signals would hit whatever thread gets them
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}
