#include "threadtest.h"

#include "curlclient.h"

#include <QMetaType>
#include <QMutexLocker>
#include <QtDebug>

namespace {

// Returns the body, or an empty string when the transfer failed.
std::string get(const QString& url, CurlCancel* cancel)
{
    CurlRequest request;
    request.url = url.toLatin1().toStdString();
    CurlClient client;
    const CURLcode code = client.perform(request, cancel);
    if (code != CURLE_OK) {
        qWarning() << "request failed:" << curl_easy_strerror(code);
        return std::string();
    }
    qDebug().noquote() << "curl-response:" << QString::fromStdString(client.response());
    return client.response();
}

}  // namespace

ThreadTest::ThreadTest()
{
    qRegisterMetaType<QWidget*>("QWidget*");
    moveToThread(&m_thread);
    m_thread.start(QThread::InheritPriority);
}

ThreadTest::~ThreadTest()
{
    // A request in flight ends now instead of at its time-out.
    m_cancel.cancel();
    m_thread.quit();
    m_thread.wait();
}

void ThreadTest::setRequest(const ServiceRequest& request)
{
    QMutexLocker lock(&m_mutex);
    m_request = request;
}

ServiceRequest ThreadTest::currentRequest()
{
    QMutexLocker lock(&m_mutex);
    return m_request;
}

int ThreadTest::fetchMediaInfo()
{
    const ServiceRequest request = currentRequest();
    const std::string body = get(request.url, &m_cancel);
    PlayInfo info;
    if (playinfo::parseMediaInfo(body, request.serviceBaseUrl, request.fileBaseUrl, &info) != 0)
        return -1;
    QMutexLocker lock(&m_mutex);
    m_fresh = std::move(info);
    m_hasFresh = true;
    return 0;
}

int ThreadTest::fetchSwitchResult()
{
    const ServiceRequest request = currentRequest();
    const std::string body = get(request.url, &m_cancel);
    if (playinfo::parseSwitchResult(body) != 0)
        return -1;
    // A service may answer a track change with the full reply: its stream
    // address and start are kept for the window; a status alone is success too.
    PlayInfo info;
    if (playinfo::parseMediaInfo(body, request.serviceBaseUrl, request.fileBaseUrl, &info) == 0) {
        QMutexLocker lock(&m_mutex);
        m_fresh = std::move(info);
        m_hasFresh = true;
    }
    return 0;
}

bool ThreadTest::takeMediaInfo(PlayInfo* out)
{
    QMutexLocker lock(&m_mutex);
    if (!m_hasFresh)
        return false;
    *out = std::move(m_fresh);
    m_fresh = PlayInfo();
    m_hasFresh = false;
    return true;
}

void ThreadTest::getPlayaddr(QWidget*, int mod)
{
    m_busy = true;
    const int state = fetchMediaInfo();
    emit updateView(state, mod, 0);
    m_busy = false;
}

void ThreadTest::setSubtitleSwitch(QWidget*, int type)
{
    m_busy = true;
    const int state = fetchSwitchResult();
    emit updateView(state, 0, type);
    m_busy = false;
}
