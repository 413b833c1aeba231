/*
 * Turns SIGTERM and SIGINT into a normal quit: the handler writes the signal number into a pipe,
 * and a notifier on the other end calls quit() from the event loop.
 */
#include "quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakeFds[2] = {-1, -1};

// Only a write is safe in a signal handler; the event loop reads it.
void onSignal(int signo)
{
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
}

}  // namespace

void quitOnSignals()
{
    // A repeated call finds the pipe open and returns. O_NONBLOCK lets the read loop below end
    // once the pipe is empty and keeps the handler from blocking on a full one.
    if (wakeFds[0] >= 0 || ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read,
                                         QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        while (::read(wakeFds[0], &byte, 1) == 1)
            qDebug() << "signal" << int(byte) << ", leaving";
        QCoreApplication::quit();
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
