// A window manager for the GUI tests: every desktop has one, and it changes
// focus, stacking and fullscreen. With DZ_WINDOW_MANAGER=openbox the test
// program starts openbox on its display (unless one already runs there) and
// stops it at the end; without it the tests run on the bare X server.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a helper program and returns its standard output ("" when it failed).
inline QByteArray runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

// Acts on the X server as a user would (pointer, keys, focus).
inline bool xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// True when a window manager that follows the desktop conventions runs.
inline bool windowManagerRunning()
{
    return !runTool(QStringLiteral("wmctrl"), {QStringLiteral("-m")}).isEmpty();
}

class WindowManager {
public:
    static bool wanted() { return qgetenv("DZ_WINDOW_MANAGER") == "openbox"; }

    // Starts openbox and waits until it has taken the display. False when it
    // did not come up. Runs before the application object exists, so a plain
    // child process rather than a QProcess.
    bool start()
    {
        if (windowManagerRunning())
            return true;
        char prog[] = "openbox";
        char flag[] = "--sm-disable";
        char* argv[] = {prog, flag, nullptr};
        // An X server that resets after its last client left refuses
        // connections for a moment: openbox is started again then.
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
                pid = -1;
                return false;
            }
            pid_t ended = 0;
            while (!deadline.hasExpired() && (ended = waitpid(pid, nullptr, WNOHANG)) == 0) {
                if (windowManagerRunning())
                    return true;
                QThread::msleep(20);
            }
            if (ended == pid)
                pid = -1;  // gone by itself, already reaped
            else
                stop();
        }
        return false;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~WindowManager() { stop(); }

private:
    pid_t pid = -1;
};
