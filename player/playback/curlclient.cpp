/*
 * Runs blocking HTTP requests with libcurl and lets another thread break them off. The client's
 * callbacks record the socket in use in a CurlCancel, where cancel() can shut it down. One mutex
 * covers both the flag and the socket, so a cancel is seen either before the socket is made or
 * after it is recorded.
 */
#include "curlclient.h"

#include <sys/socket.h>
#include <unistd.h>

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

// libcurl delivers the body in pieces, so each is appended. Returning any other number than the
// bytes received would abort the transfer.
size_t CurlClient::onWrite(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    static_cast<CurlClient*>(self)->m_response.append(data, bytes);
    return bytes;
}

void CurlCancel::cancel()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cancelled = true;
    // Only shut down here; closing is left to onCloseSocket(), since libcurl still uses the
    // descriptor. The flag is not reset, so the object cannot be used for a new start.
    if (m_socket != CURL_SOCKET_BAD)
        ::shutdown(m_socket, SHUT_RDWR);
}

bool CurlCancel::cancelled() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cancelled;
}

curl_socket_t CurlClient::onOpenSocket(void* data, curlsocktype, struct curl_sockaddr* address)
{
    auto* cancel = static_cast<CurlCancel*>(data);
    std::lock_guard<std::mutex> lock(cancel->m_lock);
    if (cancel->m_cancelled)
        return CURL_SOCKET_BAD;
    // Close-on-exec keeps child processes from inheriting the connection.
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                                      address->protocol);
    cancel->m_socket = fd;
    return fd;
}

int CurlClient::onCloseSocket(void* data, curl_socket_t socket)
{
    auto* cancel = static_cast<CurlCancel*>(data);
    std::lock_guard<std::mutex> lock(cancel->m_lock);
    // Forgotten before the close and under the lock, so cancel() cannot hit a number the system
    // has given to another file. The comparison matters when libcurl has opened a newer socket
    // before closing this one.
    if (cancel->m_socket == socket)
        cancel->m_socket = CURL_SOCKET_BAD;
    return ::close(socket);
}

// A result other than 0 makes libcurl abort, which also catches a cancel made while no socket is
// recorded.
int CurlClient::onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<CurlCancel*>(data)->cancelled() ? 1 : 0;
}

// The code tells only about the transfer: an HTTP error status such as 404 still gives CURLE_OK,
// with its page in the response.
CURLcode CurlClient::perform(const CurlRequest& request, CurlCancel* cancel)
{
    m_response.clear();
    CURL* curl = curl_easy_init();
    if (!curl)
        return CURLE_FAILED_INIT;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        // libcurl does not copy this body, so the request has to stay unchanged until the transfer
        // ends.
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
    // The callbacks use the pointer without a null check, so they are installed only when there is
    // one.
    if (cancel) {
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::onOpenSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, cancel);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::onCloseSocket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, cancel);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlClient::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
        // Progress calls are off by default, and onProgress() would not run without this.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}
