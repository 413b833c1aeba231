#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <functional>

// Runs the event loop until pred holds or the deadline passes.
inline bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Generates the test clip with the fixture script.
inline bool makeClip(const QString &path, int seconds = 6)
{
    QProcess p;
    p.start(QStringLiteral(DZ_FIXTURE_SCRIPT), {path, QString::number(seconds)});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
