/*
 * Checks that a second start of the player hands its path to the running one over a local socket
 * and exits, and that the running one opens that path once. In the first half the test process is
 * itself the first instance: raw QLocalSocket clients play the sender, and a FakeWindow set as
 * app->mainWindow records what is opened. Those tests share one app and its server, so a test that
 * connects waits until the server's end of the connection is gone. The second half, built only
 * with DZ_PLAYER_BIN, runs two real players and follows them through their logs.
 */
#include "singleapplication.h"
#include "shell_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

// Stands in for the main window: records what the guard asks it to open.
class FakeWindow : public QWidget {
    Q_OBJECT
public:
    struct Call {
        QString home;
        QString path;
    };
    // Every call is kept, so a path opened twice shows as a size of 2.
    QList<Call> calls;

    // Q_INVOKABLE lets it be called by name. Qt matches name and parameter types at run time, so a
    // changed signature would still compile and only fail when the call is made.
    Q_INVOKABLE void openStartup(QString homeDir, QString path) { calls.append({homeDir, path}); }
};

namespace {

// Deadlines for steps that take milliseconds, generous for a machine busy with other tests.
constexpr int kStepMs = 10000;

SingleApplication* app = nullptr;
QTemporaryDir* runtimeDir = nullptr;

// The test process itself is the first instance, with a private runtime directory.
class AppEnvironment : public ::testing::Environment {
public:
    // The runtime directory and application name must be set before the SingleApplication exists,
    // because the socket's path is made from them. Set later, the test could meet a player running
    // in the user's own session.
    void SetUp() override
    {
        runtimeDir = new QTemporaryDir;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir->path()));
        QCoreApplication::setApplicationName(QStringLiteral("DozIzezir"));
        // Static because Qt keeps referring to argc and argv for as long as the application lives.
        static int argc = 1;
        static char arg0[] = "shell_single_instance_test";
        static char* argv[] = {arg0, nullptr};
        app = new SingleApplication(argc, argv);
    }
    void TearDown() override
    {
        // The application goes first, while the directory holding its socket still exists.
        delete app;
        delete runtimeDir;
    }
};

const auto* const env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Relies on QLocalServer making each accepted socket its child. It returns the first one found, or
// null, so it identifies a connection only while no other is open.
QLocalSocket* serverSideSocket()
{
    for (QLocalServer* server : app->findChildren<QLocalServer*>())
        for (QLocalSocket* s : server->findChildren<QLocalSocket*>())
            return s;
    return nullptr;
}

TEST(SingleInstance, FirstInstanceListensOnAUserOnlySocket)
{
    ASSERT_FALSE(app->isRunning());
    const QString name = SingleApplication::serverName();
    EXPECT_TRUE(name.startsWith(runtimeDir->path() + QLatin1Char('/'))) << name.toStdString();

    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the group and other bits: mode 0700 gives 0 and passes, 0755 gives 055 and
    // fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(st.st_uid, ::getuid());
}

struct ForwardCase {
    const char* label;
    // Each piece is a write of its own; together they make up one path.
    QList<QByteArray> pieces;
    QString expected;  // empty: nothing may be opened
};

class ForwardTest : public ::testing::TestWithParam<ForwardCase> { };

TEST_P(ForwardTest, ForwardedPathOpensOnceWholeAndRaisesTheWindow)
{
    const ForwardCase& c = GetParam();
    FakeWindow window;
    // Minimized but never shown, so no late events of the X server interfere.
    window.setWindowState(Qt::WindowMinimized);
    app->mainWindow = &window;

    QLocalSocket client;
    client.connectToServer(SingleApplication::serverName());
    ASSERT_TRUE(client.waitForConnected(kStepMs));
    // The client counts as connected once the system has queued it. The server's socket object
    // appears only when this process's event loop accepts the connection.
    ASSERT_TRUE(waitUntil([] { return serverSideSocket() != nullptr; }));
    // Turns null when the guard deletes its socket, which is how the test learns below that the
    // connection has been dealt with.
    QPointer<QLocalSocket> serverSide = serverSideSocket();

    for (const QByteArray& piece : c.pieces) {
        // Each piece is read by the first instance before the next is sent.
        QSignalSpy arrived(serverSide.data(), &QLocalSocket::readyRead);
        // The spy is already in place, so the signal cannot be missed. Waiting on it runs the
        // event loop in which the guard reads the piece.
        client.write(piece);
        ASSERT_TRUE(client.waitForBytesWritten(kStepMs));
        ASSERT_TRUE(arrived.wait(kStepMs));
        EXPECT_TRUE(window.calls.isEmpty()) << "opened before the sender was done";
    }
    client.disconnectFromServer();
    ASSERT_TRUE(waitUntil([&] { return serverSide.isNull(); }));

    if (c.expected.isEmpty()) {
        // A connection without data, such as a mere probe, must leave the window as it was,
        // neither opened nor raised.
        EXPECT_TRUE(window.calls.isEmpty());
        EXPECT_TRUE(window.isMinimized());
        EXPECT_FALSE(window.isVisible());
    } else {
        ASSERT_EQ(window.calls.size(), 1);
        EXPECT_EQ(window.calls[0].path, c.expected);
        EXPECT_EQ(window.calls[0].home, QDir::homePath());
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
    }
    // The window lives on this function's stack, so the shared application must not keep its
    // address.
    app->mainWindow = nullptr;
}

const QString kNonAscii = QStringLiteral("file:///srv/影片 目录/第一集.mkv");

INSTANTIATE_TEST_SUITE_P(
    Pieces, ForwardTest,
    ::testing::Values(
        ForwardCase {"one_piece", {"file:///srv/a.mkv"}, QStringLiteral("file:///srv/a.mkv")},
        ForwardCase {"two_pieces",
                     {"file:///srv/long/na", "me.mkv"},
                     QStringLiteral("file:///srv/long/name.mkv")},
        // Splits inside a multi-byte character.
        ForwardCase {"utf8_split_in_a_character",
                     {kNonAscii.toUtf8().left(22), kNonAscii.toUtf8().mid(22, 7),
                      kNonAscii.toUtf8().mid(29)},
                     kNonAscii},
        ForwardCase {"nothing_sent", {}, QString()}),
    [](const ::testing::TestParamInfo<ForwardCase>& i) { return std::string(i.param.label); });

TEST(SingleInstance, BytesWithoutWindowAreDropped)
{
    app->mainWindow = nullptr;
    QLocalSocket client;
    client.connectToServer(SingleApplication::serverName());
    ASSERT_TRUE(client.waitForConnected(kStepMs));
    ASSERT_TRUE(waitUntil([] { return serverSideSocket() != nullptr; }));
    QPointer<QLocalSocket> serverSide = serverSideSocket();
    client.write("file:///srv/x.mkv");
    // Closing still sends what is buffered, so the bytes do reach the guard although the client
    // does not wait for them.
    client.disconnectFromServer();
    // Nothing to observe but that the guard survives and cleans up.
    EXPECT_TRUE(waitUntil([&] { return serverSide.isNull(); }));
}

#ifdef DZ_PLAYER_BIN

// Two real player processes in their own home and runtime directories.
class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        home = root.filePath(QStringLiteral("home"));
        runtime = root.filePath(QStringLiteral("run"));
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(QDir().mkpath(runtime));
        // Mode 0700, as the XDG convention requires of a runtime directory.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Given to the child processes only. Both players get the same values, so they meet at one
        // socket, away from any player of the user's session.
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // If set, it would take precedence over the data directory below the private HOME.
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        // The test follows the players through their debug output, which a system-wide logging
        // rule might otherwise silence.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("default.debug=true"));
    }

    void TearDown() override
    {
        // first is still null when a test stops before starting it.
        if (first && first->state() != QProcess::NotRunning) {
            first->terminate();
            if (!first->waitForFinished(5000)) {
                first->kill();
                first->waitForFinished(2000);
            }
        }
    }

    std::unique_ptr<QProcess> start(const QStringList& args, const QString& workingDir = QString())
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment);
        if (!workingDir.isEmpty())
            p->setWorkingDirectory(workingDir);
        // Qt usually logs to standard error; merged, it is all returned by readAll().
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral(DZ_PLAYER_BIN), args);
        return p;
    }

    // Must match the path the player itself forms from its runtime directory and application name.
    QString socketPath() const { return runtime + QStringLiteral("/DozIzezir"); }

    QTemporaryDir root;
    QString home;
    QString runtime;
    QProcessEnvironment environment;
    std::unique_ptr<QProcess> first;
    QByteArray firstLog;
};

TEST_F(TwoProcesses, SecondForwardsItsPathAndExitsAfterAStaleSocketWasCleared)
{
    // A socket file left behind by a crashed player.
    {
        const QByteArray path = QFile::encodeName(socketPath());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // Strictly less, so that a zero byte remains after the path in the cleared structure.
        ASSERT_LT(size_t(path.size()), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        // bind() creates the socket file and close() does not remove it. As nobody ever listened
        // on it, connecting is refused, just as after a crash.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(socketPath()));
    }

    const QString clip = home + QStringLiteral("/片 一.mkv");
    ASSERT_TRUE(makeClip(clip, 4));
    const QString firstPath = QStringLiteral("file://") + clip;
    first = start({firstPath});
    ASSERT_TRUE(first->waitForStarted(30000));
    // Listening again once the stale name is gone: the file is a live socket.
    ASSERT_TRUE(waitUntil(
        [&] {
            firstLog += first->readAll();
            QLocalSocket probe;
            probe.connectToServer(socketPath());
            return probe.waitForConnected(100);
        },
        60000))
        << firstLog.toStdString();
    // The probe above opened and closed an empty connection; drain its log.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Appended rather than replaced, because a log line may arrive split over two reads.
            firstLog += first->readAll();
            return firstLog.contains("name: \"片 一.mkv\"");
        },
        60000))
        << "state " << first->state() << " exit " << first->exitCode() << " " << first->exitStatus()
        << "\n"
        << firstLog.toStdString();

    // A path relative to the second instance's working directory, which the
    // first one does not share.
    ASSERT_TRUE(QFile::copy(clip, home + QStringLiteral("/第二个 文件.mkv")));
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QProcess> second = start({QStringLiteral("第二个 文件.mkv")}, home);
    // A Qt program starting on a loaded machine; it ends once its path has left.
    ASSERT_TRUE(second->waitForFinished(60000));
    const qint64 ms = clock.elapsed();
    const QByteArray secondLog = second->readAll();
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << secondLog.toStdString();
    EXPECT_TRUE(secondLog.contains("已经处于运行中")) << secondLog.toStdString();
    std::printf("second instance exited after %lld ms\n", static_cast<long long>(ms));

    ASSERT_TRUE(waitUntil(
        [&] {
            firstLog += first->readAll();
            return firstLog.contains("name: \"第二个 文件.mkv\"");
        },
        30000))
        << firstLog.toStdString();
    // The closing quote directly after the home directory shows that the relative name was
    // resolved against the second player's working directory.
    EXPECT_TRUE(firstLog.contains(QStringLiteral("url: \"file://%1\"").arg(home).toUtf8()))
        << firstLog.toStdString();
    // Taking over the path must not end the first player.
    EXPECT_EQ(first->state(), QProcess::Running);
}

#endif

}  // namespace

#include "single_instance_test.moc"
