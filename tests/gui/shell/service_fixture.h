// The main window against the media service: one service process per test
// program (with its test-only failure control), a private home, and helpers
// that act as a user would.
#pragma once

#include "simpleplayer.h"
#include "shell_support.h"

#include "kivwidgetvideo.h"
#include "playcontroldlg.h"
#include "playinfodlg.h"
#include "playsettingdlg.h"
#include "tooltipdlg.h"
#include "videowidget.h"
#include "vlcmedia.h"
#include "vlcmediaplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <vlc/vlc.h>

#include <algorithm>
#include <functional>
#include <memory>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

struct SimplePlayerProbe {
    static PlayInfo& info(SimplePlayer& p) { return p.playInfo; }
    static int quality(const SimplePlayer& p) { return p.quality; }
    static int audioRow(const SimplePlayer& p) { return p.audioRow; }
    static int subtitleRow(const SimplePlayer& p) { return p.subtitleRow; }
    static VlcMedia* media(const SimplePlayer& p) { return p.media; }
    static VlcMediaPlayer* player(const SimplePlayer& p) { return p.player; }
    static QString mediaLocation(const SimplePlayer& p) { return p.mediaLocation; }
    static bool busy(const SimplePlayer& p) { return p.workerBusy(); }
    static TooltipDlg* tooltip(const SimplePlayer& p) { return p.tooltip; }
    static int decodingMode(const SimplePlayer& p) { return p.decodingMode; }
};
using Probe = SimplePlayerProbe;

// One media service for the suite, on a loopback address of its own: hosts
// other than 127.0.0.1 are asked on port 6900.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new QTemporaryDir;
        QDir(root->path()).mkpath(QStringLiteral("library/media"));
        const QString lib = root->filePath(QStringLiteral("library"));
        if (!makeClip(lib + QStringLiteral("/media/a.mkv"), 20) ||
            !QFile::copy(lib + QStringLiteral("/media/a.mkv"),
                         lib + QStringLiteral("/media/b.mkv")))
            return;
        // A file of our own to attach, and one the service names beside b.mkv.
        for (const QString& file : {root->filePath(QStringLiteral("extra.srt")),
                                    lib + QStringLiteral("/media/b.zho.srt")}) {
            QFile srt(file);
            srt.open(QIODevice::WriteOnly);
            srt.write("1\n00:00:00,000 --> 00:00:30,000\nextra\n\n");
        }

        QRandomGenerator* rng = QRandomGenerator::global();
        host = QStringLiteral("127.%1.%2.%3")
                   .arg(rng->bounded(1, 250))
                   .arg(rng->bounded(1, 250))
                   .arg(rng->bounded(2, 250));
        service = new QProcess;
        service->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service->start(QStringLiteral(DZ_MEDIA_BIN),
                       {QStringLiteral("--library"), lib, QStringLiteral("--host"), host,
                        QStringLiteral("--port"), QStringLiteral("6900"),
                        QStringLiteral("--file-port"), QStringLiteral("0"),
                        QStringLiteral("--test-control")});
        QByteArray out;
        waitUntil(
            [&] {
                out += service->readAllStandardOutput();
                return out.contains('\n') || service->state() == QProcess::NotRunning;
            },
            30000);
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
        writePlaylist({QStringLiteral("a.mkv")});
        window = std::make_unique<SimplePlayer>(nullptr);
        window->resize(800, 450);
        window->show();
    }

    void TearDown() override { window.reset(); }

    // The named files of the service's library, in this order.
    void writePlaylist(const QStringList& names)
    {
        QFile f(home.filePath(QStringLiteral("playlist.conf")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString& name : names)
            f.write(
                QStringLiteral("%1,http://%2:%3/media\n").arg(name, host).arg(filePort).toUtf8());
    }

    static QByteArray serviceGet(const QString& pathAndQuery)
    {
        QNetworkAccessManager net;
        QNetworkReply* reply = net.get(
            QNetworkRequest(QUrl(QStringLiteral("http://%1:6900").arg(host) + pathAndQuery)));
        waitUntil([&] { return reply->isFinished(); }, 30000);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }

    // Raw paths of the play-address and switch requests received so far
    // (libVLC's stream requests to the same port left out).
    static QStringList serviceRequests()
    {
        QStringList out;
        for (const QJsonValue& v :
             QJsonDocument::fromJson(serviceGet(QStringLiteral("/_requests"))).array()) {
            const QJsonObject o = v.toObject();
            const QString path = o.value(QStringLiteral("path")).toString();
            if (o.value(QStringLiteral("server")).toString() == QLatin1String("service") &&
                (path == QLatin1String("/transcode/playaddr") ||
                 path == QLatin1String("/transcode/switchtrack")))
                out << o.value(QStringLiteral("raw")).toString();
        }
        return out;
    }

    // Paths asked of the file port so far.
    static QStringList fileRequests()
    {
        QStringList out;
        for (const QJsonValue& v :
             QJsonDocument::fromJson(serviceGet(QStringLiteral("/_requests"))).array()) {
            const QJsonObject o = v.toObject();
            if (o.value(QStringLiteral("server")).toString() == QLatin1String("file"))
                out << o.value(QStringLiteral("path")).toString();
        }
        return out;
    }

    // The query of a raw request path, by name.
    static QString queryValue(const QString& raw, const QString& name)
    {
        return QUrlQuery(QUrl(raw).query()).queryItemValue(name);
    }

    // libVLC's name of the audio track it plays ("Track 1 - [English]"),
    // empty before it knows the stream's tracks.
    QString playingAudioName() const
    {
        const int id = player()->audioTrack();
        for (const VlcTrack& t : player()->audioTracks())
            if (id >= 0 && t.id == id)
                return t.name;
        return QString();
    }

    // The information panel's labels by object name, as it opens from the window.
    QMap<QString, QString> readInfoPanel(const QString& screenshot = QString())
    {
        QMap<QString, QString> shown;
        QTimer read;
        QObject::connect(&read, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* panel = qobject_cast<PlayInfoDlg*>(w);
                if (!panel || !panel->isVisible() || !shown.isEmpty())
                    continue;
                for (QLabel* l : panel->findChildren<QLabel*>())
                    shown.insert(l->objectName(), l->text());
                if (!screenshot.isEmpty()) {
                    const QRect r = panel->frameGeometry();
                    const QImage shot = QGuiApplication::primaryScreen()
                                            ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                                            .toImage();
                    QDir().mkpath(QStringLiteral(DZ_SCREENSHOT_DIR));
                    shot.save(QStringLiteral(DZ_SCREENSHOT_DIR "/") + screenshot);
                }
                panel->close();
            }
        });
        read.start(50);
        QMetaObject::invokeMethod(window.get(), "on_playinfo_btn_clicked");
        return shown;
    }

    VlcMediaPlayer* player() const { return Probe::player(*window); }
    VideoWidget* surface() const
    {
        return window->findChild<KivWidgetVideo*>(QStringLiteral("video"))->videoWindow();
    }
    QString qualityLabel() const
    {
        return surface()
            ->controlBar()
            ->findChild<QPushButton*>(QStringLiteral("pushButton_mod"))
            ->text();
    }
    QString tipText() const
    {
        return Probe::tooltip(*window)->findChild<QLabel*>(QStringLiteral("label_tip"))->text();
    }
    bool tipShown(const char* text) const
    {
        return Probe::tooltip(*window)->isVisible() && tipText() == QString::fromUtf8(text);
    }

    // Started, described by the service, and playing.
    void startEntry()
    {
        window->openStartup(home.path(), QString());
        ASSERT_TRUE(waitUntil(
            [&] { return Probe::info(*window).videoSize > 0 && !Probe::busy(*window); }, 30000));
        ASSERT_TRUE(waitUntil(
            [&] { return player()->state() == Vlc::Playing && player()->time() > 1500; }, 30000));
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
        chooseInPanel(page, row, [id] { return id; });
    }

    // As above, with the id decided once the panel shows (opening it brings
    // the selected rows up to date from libVLC).
    void chooseInPanel(int page, int row, const std::function<int()>& id)
    {
        bool picked = false;
        // Timers of this call only: they end with it.
        QTimer pick;
        QObject::connect(&pick, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* panel = qobject_cast<PlaySettingDlg*>(w);
                if (panel && panel->isVisible() && !picked) {
                    picked = true;
                    emit panel->settingChanged(row, id());
                }
            }
        });
        pick.start(50);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [] {
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        });
        giveUp.start(15000);
        QMetaObject::invokeMethod(window.get(), page == 0 ? "on_pushButton_mod_clicked"
                                                          : "on_pushButton_setting_clicked");
        ASSERT_TRUE(picked);
    }

    inline static QTemporaryDir* root = nullptr;
    inline static QProcess* service = nullptr;
    inline static QString host;
    inline static int filePort = 0;
    QTemporaryDir home;
    std::unique_ptr<SimplePlayer> window;
};
