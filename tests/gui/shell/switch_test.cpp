// The main window against the test transcoding service: the request made when
// an entry starts, and the quality, audio, subtitle and decoding switches.
#include "simpleplayer.h"
#include "shell_support.h"

#include "kivwidgetvideo.h"
#include "playcontroldlg.h"
#include "playsettingdlg.h"
#include "tooltipdlg.h"
#include "videowidget.h"
#include "vlcmedia.h"
#include "vlcmediaplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <vlc/vlc.h>

#include <algorithm>
#include <memory>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

struct SimplePlayerProbe {
    static PlayInfo &info(SimplePlayer &p) { return p.playInfo; }
    static int quality(const SimplePlayer &p) { return p.quality; }
    static int audioRow(const SimplePlayer &p) { return p.audioRow; }
    static int subtitleRow(const SimplePlayer &p) { return p.subtitleRow; }
    static VlcMedia *media(const SimplePlayer &p) { return p.media; }
    static VlcMediaPlayer *player(const SimplePlayer &p) { return p.player; }
    static QString mediaLocation(const SimplePlayer &p) { return p.mediaLocation; }
    static bool busy(const SimplePlayer &p) { return p.workerBusy(); }
    static TooltipDlg *tooltip(const SimplePlayer &p) { return p.tooltip; }
};
using Probe = SimplePlayerProbe;

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new PlayerAppEnvironment("shell_switch_test"));

// One test service for the suite, on a loopback address of its own: hosts
// other than 127.0.0.1 are asked on port 6900.
class SwitchTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        root = new QTemporaryDir;
        QDir(root->path()).mkpath(QStringLiteral("library/media"));
        const QString lib = root->filePath(QStringLiteral("library"));
        if (!makeClip(lib + QStringLiteral("/media/a.mkv"), 12))
            return;
        QFile srt(root->filePath(QStringLiteral("extra.srt")));
        srt.open(QIODevice::WriteOnly);
        srt.write("1\n00:00:00,000 --> 00:00:30,000\nextra\n\n");
        srt.close();

        QRandomGenerator *rng = QRandomGenerator::global();
        host = QStringLiteral("127.%1.%2.%3").arg(rng->bounded(1, 250)).arg(rng->bounded(1, 250)).arg(rng->bounded(2, 250));
        service = new QProcess;
        service->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service->start(QStringLiteral("python3"),
                       {QStringLiteral(DZ_SERVICE_SCRIPT), QStringLiteral("--library"), lib, QStringLiteral("--host"),
                        host, QStringLiteral("--port"), QStringLiteral("6900"), QStringLiteral("--file-port"),
                        QStringLiteral("0")});
        QByteArray out;
        waitUntil([&] {
            out += service->readAllStandardOutput();
            return out.contains('\n') || service->state() == QProcess::NotRunning;
        }, 30000);
        const int at = out.indexOf("file_port=");
        if (!out.startsWith("ready") || at < 0)
            return;
        filePort = out.mid(at + 10).trimmed().toInt();
    }

    static void TearDownTestSuite()
    {
        if (service) {
            service->terminate();
            if (!service->waitForFinished(5000))
                service->kill();
            service->waitForFinished(2000);
            delete service;
        }
        delete root;
    }

    void SetUp() override
    {
        ASSERT_GT(filePort, 0) << "test service did not start";
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_DATA_HOME");
        serviceGet(QStringLiteral("/_control?mode=ok"));
        serviceGet(QStringLiteral("/_requests?clear=1"));
        QFile f(home.filePath(QStringLiteral("playlist.conf")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("a.mkv,http://%1:%2/media\n").arg(host).arg(filePort).toUtf8());
        f.close();
        window = std::make_unique<SimplePlayer>(nullptr);
        window->resize(800, 450);
        window->show();
    }

    void TearDown() override { window.reset(); }

    static QByteArray serviceGet(const QString &pathAndQuery)
    {
        QNetworkAccessManager net;
        QNetworkReply *reply = net.get(QNetworkRequest(QUrl(QStringLiteral("http://%1:6900").arg(host) + pathAndQuery)));
        waitUntil([&] { return reply->isFinished(); }, 30000);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }

    // Has the service make the transcoded copies of the clip beforehand. A
    // quality answer waits at most 7 s for its copy, within the player's 10 s
    // limit, and ffmpeg at low priority on a busy machine needs longer than that.
    static bool makeCopies(const QStringList &qualities)
    {
        QNetworkAccessManager net;
        QList<QNetworkReply *> replies;
        for (const QString &q : qualities)
            replies << net.head(QNetworkRequest(
                QUrl(QStringLiteral("http://%1:6900/transcode/stream/%2/media/a.mkv").arg(host, q))));
        const bool done = waitUntil([&] {
            return std::all_of(replies.begin(), replies.end(), [](QNetworkReply *r) { return r->isFinished(); });
        }, 180000);
        return done && std::all_of(replies.begin(), replies.end(), [](QNetworkReply *r) {
            return r->error() == QNetworkReply::NoError;
        });
    }

    // Raw paths of the play-address and switch requests received so far
    // (libVLC's stream requests to the same port left out).
    static QStringList serviceRequests()
    {
        QStringList out;
        for (const QJsonValue &v : QJsonDocument::fromJson(serviceGet(QStringLiteral("/_requests"))).array()) {
            const QJsonObject o = v.toObject();
            const QString path = o.value(QStringLiteral("path")).toString();
            if (o.value(QStringLiteral("server")).toString() == QLatin1String("service")
                && (path == QLatin1String("/transcode/playaddr") || path == QLatin1String("/transcode/switchtrack")))
                out << o.value(QStringLiteral("raw")).toString();
        }
        return out;
    }

    VlcMediaPlayer *player() const { return Probe::player(*window); }
    VideoWidget *surface() const
    {
        return window->findChild<KivWidgetVideo *>(QStringLiteral("video"))->videoWindow();
    }
    QString qualityLabel() const
    {
        return surface()->controlBar()->findChild<QPushButton *>(QStringLiteral("pushButton_mod"))->text();
    }
    QString tipText() const
    {
        return Probe::tooltip(*window)->findChild<QLabel *>(QStringLiteral("label_tip"))->text();
    }
    bool tipShown(const char *text) const
    {
        return Probe::tooltip(*window)->isVisible() && tipText() == QString::fromUtf8(text);
    }

    // Started, described by the service, and playing.
    void startEntry()
    {
        window->openStartup(home.path(), QString());
        ASSERT_TRUE(waitUntil([&] { return Probe::info(*window).videoSize > 0 && !Probe::busy(*window); }, 30000));
        ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 1500; }, 30000));
    }

    // A tip hides 3 s after it was shown, and that timer hides a later tip
    // as well: the next tip is only seen reliably once the last one is gone.
    void waitForTipGone()
    {
        ASSERT_TRUE(waitUntil([&] { return !Probe::tooltip(*window)->isVisible(); }));
    }

    // Opens the settings panel on page and picks (row, id) in it, as a user would.
    void chooseInPanel(int page, int row, int id)
    {
        bool picked = false;
        // Timers of this call only: they end with it.
        QTimer pick;
        QObject::connect(&pick, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *panel = qobject_cast<PlaySettingDlg *>(w);
                if (panel && panel->isVisible() && !picked) {
                    picked = true;
                    emit panel->settingChanged(row, id);
                }
            }
        });
        pick.start(50);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [] {
            if (QWidget *w = QApplication::activeModalWidget())
                w->close();
        });
        giveUp.start(15000);
        QMetaObject::invokeMethod(window.get(), page == 0 ? "on_pushButton_mod_clicked" : "on_pushButton_setting_clicked");
        ASSERT_TRUE(picked);
    }

    static QTemporaryDir *root;
    static QProcess *service;
    static QString host;
    static int filePort;
    QTemporaryDir home;
    std::unique_ptr<SimplePlayer> window;
};

QTemporaryDir *SwitchTest::root = nullptr;
QProcess *SwitchTest::service = nullptr;
QString SwitchTest::host;
int SwitchTest::filePort = 0;

TEST_F(SwitchTest, EntryStartAsksForThePlayAddressAndPlaysTheOriginal)
{
    startEntry();
    const QStringList requests = serviceRequests();
    ASSERT_EQ(requests.size(), 1) << requests.join(' ').toStdString();
    EXPECT_EQ(requests[0], QStringLiteral("/transcode/playaddr?file_path=%2Fmnt%2Fmedia%2Fa.mkv"));
    PlayInfo &info = Probe::info(*window);
    ASSERT_EQ(info.audioTracks.size(), 2);
    ASSERT_EQ(info.subtitleTracks.size(), 2);
    EXPECT_EQ(info.subtitleTracks[0].name, QStringLiteral("禁用"));
    EXPECT_EQ(Probe::mediaLocation(*window), QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
    EXPECT_EQ(qualityLabel(), QStringLiteral("原画"));
    EXPECT_FALSE(surface()->loadingWidget()->isVisible());
}

TEST_F(SwitchTest, AudioAtOriginalQualityIsSwitchedByLibVlcAlone)
{
    startEntry();
    chooseInPanel(1, 1, 1);
    // Shown at once; it would be hidden again after a longer wait for libVLC.
    EXPECT_TRUE(tipShown("音轨切换成功"));
    const int wanted = Probe::info(*window).audioTracks[1].id;
    EXPECT_TRUE(waitUntil([&] { return libvlc_audio_get_track(player()->core()) == wanted; }));
    EXPECT_EQ(Probe::audioRow(*window), 1);

    // A track libVLC does not know: refused, the row comes back.
    Probe::info(*window).audioTracks[0].id = 4242;
    waitForTipGone();
    chooseInPanel(1, 1, 0);
    EXPECT_TRUE(tipShown("音轨切换失败"));
    EXPECT_EQ(Probe::audioRow(*window), 1);
    EXPECT_EQ(serviceRequests().size(), 1);
}

TEST_F(SwitchTest, QualityRoundTripKeepsThePlace)
{
    ASSERT_TRUE(makeCopies({QStringLiteral("FHD"), QStringLiteral("HD")}));
    startEntry();
    VlcMedia *original = Probe::media(*window);

    // Original to FHD: the transcoded stream is opened at the same place.
    const int before = player()->time();
    chooseInPanel(0, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000)) << tipText().toStdString();
    EXPECT_EQ(Probe::quality(*window), 1);
    EXPECT_EQ(qualityLabel(), QStringLiteral("超清"));
    EXPECT_NE(Probe::media(*window), original);
    EXPECT_TRUE(Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/FHD/")));
    // A 1080-line stream decoded in software on a shared machine: give it time.
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; }, 60000));
    EXPECT_GE(player()->time(), before - 1500);

    QStringList requests = serviceRequests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_TRUE(requests[1].startsWith(QLatin1String("/transcode/switchtrack?file_path=%2Fmnt%2Fmedia%2Fa.mkv&start_time=")));
    EXPECT_TRUE(requests[1].contains(QLatin1String("&dest_format=FHD&subtitle_index=")));

    // At a transcoded quality an audio change goes to the service with the stream indexes.
    waitForTipGone();
    chooseInPanel(1, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("音轨切换成功"); }, 20000)) << tipText().toStdString();
    requests = serviceRequests();
    EXPECT_TRUE(requests.last().endsWith(
        QStringLiteral("&subtitle_index=-1&audio_index=%1&dest_format=FHD").arg(Probe::info(*window).audioTracks[1].index)))
        << requests.last().toStdString();

    // FHD to HD: the same address, only a step back.
    VlcMedia *fhd = Probe::media(*window);
    waitForTipGone();
    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功") && Probe::quality(*window) == 2; }, 30000));
    EXPECT_EQ(qualityLabel(), QStringLiteral("高清"));
    EXPECT_EQ(Probe::media(*window), fhd);

    // Back to the original: its own location again.
    chooseInPanel(0, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return Probe::quality(*window) == 0 && Probe::media(*window) != fhd; }, 30000));
    EXPECT_EQ(Probe::media(*window)->currentLocation(),
              QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
    EXPECT_EQ(qualityLabel(), QStringLiteral("原画"));
    EXPECT_TRUE(serviceRequests().last().startsWith(QLatin1String("/transcode/playaddr?")));
}

TEST_F(SwitchTest, FailedQualityChangeLeavesEverythingAsItWas)
{
    startEntry();
    VlcMedia *original = Probe::media(*window);
    serviceGet(QStringLiteral("/_control?mode=error&count=1"));
    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换失败"); }, 20000)) << tipText().toStdString();
    EXPECT_EQ(Probe::quality(*window), 0);
    EXPECT_EQ(qualityLabel(), QStringLiteral("原画"));
    EXPECT_EQ(Probe::media(*window), original);
}

TEST_F(SwitchTest, OneRequestAtATimeAndTheWindowStaysResponsive)
{
    // The answer then comes after the delay alone, within the player's limit.
    ASSERT_TRUE(makeCopies({QStringLiteral("FHD")}));
    startEntry();
    serviceGet(QStringLiteral("/_control?mode=slow&delay=6&count=1"));
    serviceGet(QStringLiteral("/_requests?clear=1"));
    chooseInPanel(0, 0, 1);
    ASSERT_TRUE(Probe::busy(*window));
    EXPECT_TRUE(surface()->loadingWidget()->isVisible());
    // Asking again while the first is out sends nothing.
    window->requestPlayAddress(2, 0, -1);
    // Events keep flowing while the service takes its time: playback ticks
    // (queued to this thread) arrive before the answer does.
    QSignalSpy ticks(player(), &VlcMediaPlayer::timeChanged);
    ASSERT_TRUE(waitUntil([&] { return !ticks.isEmpty() || !Probe::busy(*window); }, 30000));
    EXPECT_FALSE(ticks.isEmpty());
    EXPECT_TRUE(Probe::busy(*window)) << "no playback event arrived while the request was out";
    ASSERT_TRUE(waitUntil([&] { return !Probe::busy(*window); }, 30000));
    EXPECT_EQ(serviceRequests().size(), 1) << serviceRequests().join(' ').toStdString();
    EXPECT_FALSE(surface()->loadingWidget()->isVisible());
}

TEST_F(SwitchTest, DecodingChangeReopensTheOriginalAtTheSamePlace)
{
    startEntry();
    VlcMedia *before = Probe::media(*window);
    const int t = player()->time();
    chooseInPanel(3, 3, 1);
    EXPECT_TRUE(tipShown("当前为软解码"));
    EXPECT_NE(Probe::media(*window), before);
    EXPECT_EQ(Probe::media(*window)->currentLocation(), QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; }, 20000));
    EXPECT_GE(player()->time(), t - 1500);
}

TEST_F(SwitchTest, LocalSubtitleAttachesOrFailsAfterThreeSeconds)
{
    startEntry();
    const int rows = Probe::info(*window).subtitleTracks.size();
    const QString file = QStringLiteral("file://") + root->filePath(QStringLiteral("extra.srt"));
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, rows), Q_ARG(QString, file));
    EXPECT_TRUE(tipShown("字幕切换成功")) << tipText().toStdString();
    const auto &subs = Probe::info(*window).subtitleTracks;
    ASSERT_EQ(subs.size(), rows + 1);
    EXPECT_EQ(subs.last().name, QStringLiteral("[外挂]extra.srt"));
    EXPECT_EQ(subs.last().url, file);
    EXPECT_EQ(Probe::subtitleRow(*window), rows);

    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, rows + 1),
                              Q_ARG(QString, QStringLiteral("file:///nonexistent/none.srt")));
    EXPECT_TRUE(tipShown("字幕切换失败")) << tipText().toStdString();
    EXPECT_EQ(Probe::info(*window).subtitleTracks.size(), rows + 1);
}

} // namespace
