#include "singleapplication.h"
#include "medialocation.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWidget>
#include <QtDebug>

namespace {
const char kAppName[] = "DozIzezir";
constexpr int kHandOverLimitMs = 5000;
}  // namespace

QString SingleApplication::serverName()
{
    // The runtime directory is private to the user (0700); Qt creates one
    // when XDG_RUNTIME_DIR is not set.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::homePath();
    return dir + QLatin1Char('/') + QLatin1String(kAppName);
}

SingleApplication::SingleApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    homePath = QDir::homePath();
    // The command line arrives as UTF-8 here; a desktop hands several files at once.
    for (int i = 1; i < argc; ++i) {
        QString path = QString::fromUtf8(argv[i]);
        // A relative path means this process's working directory, which the
        // first instance does not share.
        const QString local = medialocation::localPath(path, homePath, QDir::currentPath());
        filePaths << (local.isEmpty() ? path : local);
    }
    qDebug() << "home:" << homePath << "files:" << filePaths;

    const QString name = serverName();
    socket = new QLocalSocket(this);
    socket->connectToServer(name, QIODevice::ReadWrite);
    if (socket->waitForConnected(500)) {
        qWarning().noquote() << tr("%1已经处于运行中").arg(kAppName);
        running = true;
        // Several paths travel one a line.
        if (!filePaths.isEmpty())
            socket->write(filePaths.join(QLatin1Char('\n')).toUtf8());
        // Closing once the bytes are out tells the first instance the path is complete.
        socket->disconnectFromServer();
        return;
    }

    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this,
            &SingleApplication::slotNewPendingConnection);
    if (server->listen(name))
        return;
    if (server->serverError() == QAbstractSocket::AddressInUseError) {
        // A stale socket of a process that died.
        if (QLocalServer::removeServer(name))
            server->listen(name);
        else
            qCritical().noquote() << tr("清理%1残留进程失败，建议稍后或重启后再试").arg(kAppName);
    }
}

void SingleApplication::stopListening()
{
    if (server)
        server->close();
}

int SingleApplication::handOver()
{
    // The path is with the first instance once our socket has written it and closed.
    if (socket->state() != QLocalSocket::UnconnectedState) {
        QEventLoop loop;
        connect(socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
        // A first instance that hangs must not keep us waiting for ever.
        QTimer::singleShot(kHandOverLimitMs, &loop, &QEventLoop::quit);
        if (socket->state() != QLocalSocket::UnconnectedState)
            loop.exec();
    }
    return 0;
}

void SingleApplication::slotNewPendingConnection()
{
    QLocalSocket* client = server->nextPendingConnection();
    if (!client)
        return;
    qWarning().noquote() << tr("%1收到新连接").arg(kAppName);
    // A path may arrive in several pieces: gather them until the sender closes.
    connect(
        client, &QLocalSocket::readyRead, this,
        [this, client] { pending[client] += client->readAll(); }, Qt::DirectConnection);
    connect(
        client, &QLocalSocket::disconnected, this,
        [this, client] {
            QByteArray bytes = pending.take(client) + client->readAll();
            client->deleteLater();
            openForwarded(bytes);
        },
        Qt::DirectConnection);
    if (client->state() != QLocalSocket::ConnectedState) {
        // Closed before we looked: everything it sent is already buffered.
        QByteArray bytes = client->readAll();
        client->deleteLater();
        openForwarded(bytes);
    }
}

void SingleApplication::openForwarded(const QByteArray& bytes)
{
    qDebug() << "read:" << bytes;
    if (bytes.isEmpty() || !mainWindow)
        return;
    const QStringList paths = QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (paths.size() == 1)
        QMetaObject::invokeMethod(mainWindow, "openStartup", Qt::DirectConnection,
                                  Q_ARG(QString, homePath), Q_ARG(QString, paths.first()));
    else
        QMetaObject::invokeMethod(mainWindow, "openFiles", Qt::DirectConnection,
                                  Q_ARG(QString, homePath), Q_ARG(QStringList, paths));
    mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
}
