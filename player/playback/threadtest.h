#pragma once

#include "curlclient.h"
#include "playinfo.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include <atomic>

// One request for the transcoding service, prepared on the GUI thread.
struct ServiceRequest {
    QString url;             // the full request URL
    QString serviceBaseUrl;  // prefix of play addresses and subtitle "url"s
    QString fileBaseUrl;     // prefix of subtitle "path"s
};

// Runs the blocking service requests on a thread of its own, one at a time,
// and answers each with the queued signal updateView.
//
// The window prepares a request with setRequest() and emits its start signal
// (connected queued to getPlayaddr or setSubtitleSwitch). A play-address or
// quality reply is parsed into a fresh description held here; the window takes
// it with takeMediaInfo() when updateView(0, mod, 0) arrives, so the worker
// never writes the lists the GUI thread is showing.
class ThreadTest : public QObject {
    Q_OBJECT
public:
    ThreadTest();
    ~ThreadTest() override;

    bool isBusy() const { return m_busy.load(); }

    // GUI thread, before starting a request.
    void setRequest(const ServiceRequest& request);

    // Worker thread: GET the prepared request. fetchMediaInfo keeps the parsed
    // description for takeMediaInfo, fetchSwitchResult too when the reply has
    // one. 0 on success, -1 on any failure.
    int fetchMediaInfo();
    int fetchSwitchResult();

    // GUI thread: moves the description of the last successful reply into *out. false (and *out untouched) when there is none.
    bool takeMediaInfo(PlayInfo* out);

public slots:
    void getPlayaddr(QWidget* window, int mod);
    void setSubtitleSwitch(QWidget* window, int type);

signals:
    void updateView(int state, int mod, int type);

private:
    ServiceRequest currentRequest();

    QThread m_thread;
    CurlCancel m_cancel;
    std::atomic<bool> m_busy {false};

    QMutex m_mutex;  // guards the two members below
    ServiceRequest m_request;
    PlayInfo m_fresh;
    bool m_hasFresh = false;
};
