#pragma once

#include <QApplication>
#include <QHash>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// One player per user: the first process listens on a local socket, later
// ones hand their command-line path to it and exit.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    SingleApplication(int& argc, char** argv);

    bool isRunning() const { return running; }
    // Second instance: returns the exit code once the forwarded path has left.
    int handOver();
    // Full path of the local socket: in the user's runtime directory, so that
    // no other user can reach it.
    static QString serverName();
    // First instance on its way out: a start from now on gets a window of its own.
    void stopListening();
    // The paths of the command line, local ones made absolute.
    QStringList paths() const { return filePaths; }

    // Receives forwarded paths through openStartup(QString, QString). Not owned.
    QWidget* mainWindow = nullptr;

private slots:
    void slotNewPendingConnection();

private:
    void openForwarded(const QByteArray& bytes);

    QLocalSocket* socket = nullptr;
    QLocalServer* server = nullptr;
    bool running = false;
    QString homePath;
    QStringList filePaths;
    QHash<QLocalSocket*, QByteArray> pending;
};
