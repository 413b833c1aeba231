// The real program as a desktop starts and ends it: several files on its
// command line, closing while a service request hangs, and the signals a
// session sends when it ends.
#include "shell_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

namespace {

const auto* const env = ::testing::AddGlobalTestEnvironment(
    new PlayerAppEnvironment("shell_process_test"));

// Id of the window whose title contains text, 0 while there is none.
quint64 windowNamed(const QString& text)
{
    const QByteArray out = runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--name"), text});
    return out.split('\n').value(0).trimmed().toULongLong();
}

// The title of a window as the desktop shows it.
QString titleOf(quint64 window)
{
    return QString::fromUtf8(runTool(QStringLiteral("xdotool"),
                                     {QStringLiteral("getwindowname"), QString::number(window)}))
        .trimmed();
}

class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        ok = makeClip(media->filePath(QStringLiteral("a.mkv"))) &&
             QFile::copy(media->filePath(QStringLiteral("a.mkv")),
                         media->filePath(QStringLiteral("b.mkv")));
    }
    static void TearDownTestSuite() { delete media; }

    void SetUp() override
    {
        ASSERT_TRUE(ok) << "could not generate the test clip";
        ASSERT_TRUE(home.isValid() && runtime.isValid());
    }

    void TearDown() override
    {
        for (auto& p : procs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    // Starts the player with a private home and runtime directory.
    QProcess* start(const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home.path());
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        e.remove(QStringLiteral("XDG_DATA_HOME"));
        p->setProcessEnvironment(e);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(DZ_PLAYER_BIN), args);
        EXPECT_TRUE(p->waitForStarted(10000));
        procs.push_back(std::move(p));
        return procs.back().get();
    }

    QString clip(const char* name) const { return media->filePath(QLatin1String(name)); }

    static QTemporaryDir* media;
    static bool ok;
    QTemporaryDir home;
    QTemporaryDir runtime;
    std::vector<std::unique_ptr<QProcess>> procs;
};

QTemporaryDir* ProcessTest::media = nullptr;
bool ProcessTest::ok = false;

TEST_F(ProcessTest, TwoFilesFromTheCommandLinePlayTheFirstThenTheSecond)
{
    QProcess* p = start({clip("a.mkv"), clip("b.mkv")});
    // The first plays (its name in the title); the clip ends and the second follows.
    ASSERT_TRUE(waitUntil([] { return windowNamed(QStringLiteral("a.mkv -")) != 0; }, 30000));
    const quint64 w = windowNamed(QStringLiteral("a.mkv -"));
    EXPECT_TRUE(waitUntil([&] { return titleOf(w).startsWith(QStringLiteral("b.mkv - ")); }, 60000))
        << titleOf(w).toStdString();
    EXPECT_EQ(p->state(), QProcess::Running);
}

TEST_F(ProcessTest, ClosingWhileTheServiceHangsEndsAtOnceAndTheNextStartGetsAWindow)
{
    // A service that takes requests and never answers, on a loopback address of its own.
    QRandomGenerator* rng = QRandomGenerator::global();
    const QString host = QStringLiteral("127.%1.%2.%3")
                             .arg(rng->bounded(1, 250))
                             .arg(rng->bounded(1, 250))
                             .arg(rng->bounded(2, 250));
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(host), 6900)) << silent.errorString().toStdString();
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection,
                     [&] { held << silent.nextPendingConnection(); });
    {
        QFile list(home.filePath(QStringLiteral("playlist.conf")));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(QStringLiteral("film.mkv,http://%1:8080/media\n").arg(host).toUtf8());
    }

    QProcess* first = start({QStringLiteral("http://%1:8080/media/film.mkv").arg(host)});
    ASSERT_TRUE(waitUntil([] { return windowNamed(QStringLiteral("film.mkv -")) != 0; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return !held.isEmpty(); }));  // the request hangs now
    const quint64 w = windowNamed(QStringLiteral("film.mkv -"));
    // Without a window manager nobody else gives it the keyboard (once it is
    // mapped: the title is set before).
    ASSERT_TRUE(waitUntil([&] {
        return xdotool({QStringLiteral("windowfocus"), QString::number(w)});
    }));
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                         QString::number(w), QStringLiteral("200"), QStringLiteral("200")}));
    QElapsedTimer closing;
    closing.start();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")}));
    // The request's own time-out is 10 s; the process must not wait for it.
    ASSERT_TRUE(first->waitForFinished(5000));
    std::printf("closed with a request pending: process ended after %lld ms\n",
                static_cast<long long>(closing.elapsed()));
    EXPECT_EQ(first->exitCode(), 0);

    QProcess* next = start({clip("b.mkv")});
    EXPECT_TRUE(waitUntil([] { return windowNamed(QStringLiteral("b.mkv -")) != 0; }, 30000));
    EXPECT_EQ(next->state(), QProcess::Running);
    qDeleteAll(held);
}

class SignalTest : public ProcessTest, public ::testing::WithParamInterface<int> { };

TEST_P(SignalTest, SavesTheResumePosition)
{
    // Long enough to be worth resuming: two frames a second keep it small.
    const QString film = home.filePath(QStringLiteral("film.mkv"));
    QProcess ff;
    ff.start(QStringLiteral("ffmpeg"),
             {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=size=160x120:rate=2:duration=330", "-c:v", "libx264", "-preset", "ultrafast",
              "-g", "4", "-pix_fmt", "yuv420p", film});
    ASSERT_TRUE(ff.waitForFinished(120000) && ff.exitCode() == 0);

    QProcess* p = start({film});
    ASSERT_TRUE(waitUntil([] { return windowNamed(QStringLiteral("film.mkv -")) != 0; }, 30000));
    // Playing once the picture moves (the test pattern counts frames).
    const quint64 w = windowNamed(QStringLiteral("film.mkv -"));
    const QString geometry = QString::fromUtf8(
        runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                            QStringLiteral("--shell"), QString::number(w)}));
    auto field = [&](const char* key) {
        const QRegularExpression re(QLatin1String(key) + QStringLiteral("=(\\d+)"));
        return re.match(geometry).captured(1).toInt();
    };
    const QRect window(field("X"), field("Y"), field("WIDTH"), field("HEIGHT"));
    ASSERT_FALSE(window.isEmpty()) << geometry.toStdString();
    // The middle only: the bars fading in and out change the edges before any frame plays.
    const QRect r = window.adjusted(window.width() / 4, window.height() / 3, -window.width() / 4,
                                    -window.height() / 3);
    auto shot = [&] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
            .toImage();
    };
    // Several changes: the first may be the window's own first paint.
    QImage before = shot();
    int changes = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage now = shot();
            changes += now != before;
            before = now;
            return changes >= 6;
        },
        30000));

    ::kill(static_cast<pid_t>(p->processId()), GetParam());
    ASSERT_TRUE(p->waitForFinished(10000));
    const QString store = home.filePath(QStringLiteral(".local/share/DozIzezir/resume.json"));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    QFile f(store);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << store.toStdString();
    const QByteArray saved = f.readAll();
    EXPECT_TRUE(saved.contains("film.mkv")) << saved.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
