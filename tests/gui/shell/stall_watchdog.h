#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

// Measures how long the GUI thread fails to come back to its event loop: a
// 10 ms timer on that thread records the worst lateness of its ticks.
//
// On a shared machine a thread that is ready to run can wait for a core for
// a long time; that wait is the scheduler's, not the player's. The kernel
// counts it per thread (second field of schedstat), so it is taken out of
// each gap. What remains is time the thread spent running or blocked, which
// is what a stall of the player is.
class StallWatchdog : public QObject {
public:
    static constexpr int kIntervalMs = 10;

    StallWatchdog()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kIntervalMs);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { tick(); });
    }

    void start()
    {
        worst = worstRaw = 0;
        ticks = 0;
        clock.start();
        lastMs = 0;
        lastWaitNs = runQueueWaitNs();
        timer.start();
    }
    void stop() { timer.stop(); }

    // What the session is doing now, reported with the worst stall.
    void setStep(const QString& name) { step = name; }

    qint64 worstMs() const { return worst; }
    qint64 worstRawMs() const { return worstRaw; }
    QString worstStep() const { return stepOfWorst; }
    int tickCount() const { return ticks; }

private:
    static qint64 runQueueWaitNs()
    {
        QFile f(QStringLiteral("/proc/thread-self/schedstat"));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = f.readAll().split(' ');
        return fields.size() >= 2 ? fields[1].toLongLong() : 0;
    }

    void tick()
    {
        const qint64 now = clock.elapsed();
        const qint64 waitNs = runQueueWaitNs();
        const qint64 raw = now - lastMs - kIntervalMs;
        const qint64 late = raw - (waitNs - lastWaitNs) / 1000000;
        ++ticks;
        if (raw > worstRaw)
            worstRaw = raw;
        if (late > worst) {
            worst = late;
            stepOfWorst = step;
        }
        lastMs = now;
        lastWaitNs = waitNs;
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 lastMs = 0;
    qint64 lastWaitNs = 0;
    qint64 worst = 0;
    qint64 worstRaw = 0;
    int ticks = 0;
    QString step;
    QString stepOfWorst;
};
