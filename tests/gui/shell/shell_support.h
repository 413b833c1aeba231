#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include "window_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Runs the event loop until pred holds or the deadline passes. The default
// allows for a machine busy with other tests; it costs nothing when pred holds.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000)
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
inline bool makeClip(const QString& path, int seconds = 6)
{
    QProcess p;
    p.start(QStringLiteral(DZ_FIXTURE_SCRIPT), {path, QString::number(seconds)});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// One QApplication for the whole test program, named as the player so that its
// settings land where the player looks for them.
class PlayerAppEnvironment : public ::testing::Environment {
public:
    explicit PlayerAppEnvironment(const char* programName) : name(programName) { }
    void SetUp() override
    {
        // Before the application, so that Qt finds the window manager's conventions.
        if (WindowManager::wanted()) {
            ASSERT_TRUE(wm.start()) << "openbox did not take the display";
        }
        QCoreApplication::setApplicationName(QStringLiteral("DozIzezir"));
        argv[0] = name.data();
        new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete qApp;
        wm.stop();
    }

private:
    std::string name;
    WindowManager wm;
    int argc = 1;  // QApplication keeps a reference to it
    char* argv[2] = {nullptr, nullptr};
};
