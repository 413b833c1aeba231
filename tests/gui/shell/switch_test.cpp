// The main window against the test transcoding service: the request made when
// an entry starts, and the quality, audio, subtitle and decoding switches.
#include "service_fixture.h"

#include "playinfodlg.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace {

const auto* const env = ::testing::AddGlobalTestEnvironment(
    new PlayerAppEnvironment("shell_switch_test"));

using SwitchTest = ServiceTest;

TEST_F(SwitchTest, EntryStartAsksForThePlayAddressAndPlaysTheOriginal)
{
    startEntry();
    const QStringList requests = serviceRequests();
    ASSERT_EQ(requests.size(), 1) << requests.join(' ').toStdString();
    EXPECT_EQ(requests[0], QStringLiteral("/transcode/playaddr?file_path=%2Fmnt%2Fmedia%2Fa.mkv"));
    PlayInfo& info = Probe::info(*window);
    ASSERT_EQ(info.audioTracks.size(), 2);
    ASSERT_EQ(info.subtitleTracks.size(), 2);
    EXPECT_EQ(info.subtitleTracks[0].name, QStringLiteral("禁用"));
    EXPECT_EQ(Probe::mediaLocation(*window),
              QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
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
    VlcMedia* original = Probe::media(*window);

    // Original to FHD: the transcoded stream is opened at the same place.
    const int before = player()->time();
    chooseInPanel(0, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000))
        << tipText().toStdString();
    EXPECT_EQ(Probe::quality(*window), 1);
    EXPECT_EQ(qualityLabel(), QStringLiteral("超清"));
    EXPECT_NE(Probe::media(*window), original);
    EXPECT_TRUE(
        Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/FHD/")));
    // A 1080-line stream decoded in software on a shared machine: give it time.
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; },
                          60000));
    EXPECT_GE(player()->time(), before - 1500);

    QStringList requests = serviceRequests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_TRUE(requests[1].startsWith(
        QLatin1String("/transcode/switchtrack?file_path=%2Fmnt%2Fmedia%2Fa.mkv&start_time=")));
    EXPECT_TRUE(requests[1].contains(QLatin1String("&dest_format=FHD&subtitle_index=")));

    // At a transcoded quality an audio change goes to the service with the stream indexes.
    waitForTipGone();
    chooseInPanel(1, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("音轨切换成功"); }, 20000))
        << tipText().toStdString();
    requests = serviceRequests();
    EXPECT_TRUE(
        requests.last().endsWith(QStringLiteral("&subtitle_index=-1&audio_index=%1&dest_format=FHD")
                                     .arg(Probe::info(*window).audioTracks[1].index)))
        << requests.last().toStdString();

    // FHD to HD: this service names another address for each quality, and
    // the label must not say HD over the FHD stream: the HD stream is opened.
    VlcMedia* fhd = Probe::media(*window);
    waitForTipGone();
    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(
        waitUntil([&] { return tipShown("码流切换成功") && Probe::quality(*window) == 2; }, 30000));
    EXPECT_EQ(qualityLabel(), QStringLiteral("高清"));
    EXPECT_NE(Probe::media(*window), fhd);
    EXPECT_TRUE(
        Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/HD/")));
    fhd = Probe::media(*window);

    // Back to the original: its own location again.
    chooseInPanel(0, 0, 0);
    ASSERT_TRUE(waitUntil(
        [&] { return Probe::quality(*window) == 0 && Probe::media(*window) != fhd; }, 30000));
    EXPECT_EQ(Probe::media(*window)->currentLocation(),
              QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
    EXPECT_EQ(qualityLabel(), QStringLiteral("原画"));
    EXPECT_TRUE(serviceRequests().last().startsWith(QLatin1String("/transcode/playaddr?")));
}

TEST_F(SwitchTest, FailedQualityChangeLeavesEverythingAsItWas)
{
    startEntry();
    VlcMedia* original = Probe::media(*window);
    serviceGet(QStringLiteral("/_control?mode=error&count=1"));
    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换失败"); }, 20000))
        << tipText().toStdString();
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
    VlcMedia* before = Probe::media(*window);
    const int t = player()->time();
    chooseInPanel(3, 3, 1);
    EXPECT_TRUE(tipShown("当前为软解码"));
    EXPECT_NE(Probe::media(*window), before);
    EXPECT_EQ(Probe::media(*window)->currentLocation(),
              QStringLiteral("http://%1:%2/media/a.mkv").arg(host).arg(filePort));
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; },
                          20000));
    EXPECT_GE(player()->time(), t - 1500);
}

TEST_F(SwitchTest, LocalSubtitleAttachesOrFailsAfterThreeSeconds)
{
    startEntry();
    const int rows = Probe::info(*window).subtitleTracks.size();
    const QString file = QStringLiteral("file://") + root->filePath(QStringLiteral("extra.srt"));
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, rows),
                              Q_ARG(QString, file));
    // The window keeps handling events while libVLC adds the stream.
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功") || tipShown("字幕切换失败"); }));
    EXPECT_TRUE(tipShown("字幕切换成功")) << tipText().toStdString();
    const auto& subs = Probe::info(*window).subtitleTracks;
    ASSERT_EQ(subs.size(), rows + 1);
    EXPECT_EQ(subs.last().name, QStringLiteral("[外挂]extra.srt"));
    EXPECT_EQ(subs.last().url, file);
    EXPECT_EQ(Probe::subtitleRow(*window), rows);

    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, rows + 1),
                              Q_ARG(QString, QStringLiteral("file:///nonexistent/none.srt")));
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换失败"); })) << tipText().toStdString();
    // Given up only after libVLC had its three seconds.
    EXPECT_GE(waited.elapsed(), 2900);
    EXPECT_EQ(Probe::info(*window).subtitleTracks.size(), rows + 1);
}

TEST_F(SwitchTest, DecodingChangeAtATranscodedQualityReopensThatStream)
{
    ASSERT_TRUE(makeCopies({QStringLiteral("FHD")}));
    startEntry();
    chooseInPanel(0, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000))
        << tipText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; },
                          60000));
    const PlayInfo described = Probe::info(*window);
    VlcMedia* fhd = Probe::media(*window);
    waitForTipGone();

    const int t = player()->time();
    chooseInPanel(3, 3, 1);
    EXPECT_TRUE(tipShown("当前为软解码"));
    EXPECT_NE(Probe::media(*window), fhd);
    EXPECT_TRUE(
        Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/FHD/")))
        << Probe::media(*window)->currentLocation().toStdString();
    EXPECT_EQ(Probe::quality(*window), 1);
    EXPECT_EQ(qualityLabel(), QStringLiteral("超清"));
    ASSERT_EQ(Probe::info(*window).audioTracks.size(), described.audioTracks.size());
    ASSERT_EQ(Probe::info(*window).subtitleTracks.size(), described.subtitleTracks.size());
    for (int i = 0; i < described.subtitleTracks.size(); ++i)
        EXPECT_EQ(Probe::info(*window).subtitleTracks[i].name, described.subtitleTracks[i].name);
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; },
                          60000));
    EXPECT_GE(player()->time(), t - 1500);

    // A later audio change is made by the service for the stream that plays.
    waitForTipGone();
    chooseInPanel(1, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("音轨切换成功"); }, 20000))
        << tipText().toStdString();
    EXPECT_TRUE(serviceRequests().last().endsWith(QLatin1String("&dest_format=FHD")));
    EXPECT_TRUE(
        Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/FHD/")));
}

struct SubtitleCase {
    const char* label;
    const char* entry;
    bool attachFirst;  // attach extra.srt, then choose it again after turning subtitles off
};

class SubtitlePanelTest : public SwitchTest, public ::testing::WithParamInterface<SubtitleCase> { };

TEST_P(SubtitlePanelTest, ChosenInTheSettingsPanel)
{
    const SubtitleCase& c = GetParam();
    writePlaylist({QString::fromLatin1(c.entry)});
    startEntry();
    serviceGet(QStringLiteral("/_requests?clear=1"));
    const auto& subs = Probe::info(*window).subtitleTracks;
    int row = subs.size() - 1;
    if (c.attachFirst) {
        const QString file = QStringLiteral("file://") +
                             root->filePath(QStringLiteral("extra.srt"));
        QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, subs.size()),
                                  Q_ARG(QString, file));
        ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功"); })) << tipText().toStdString();
        row = subs.size() - 1;
        waitForTipGone();
        chooseInPanel(2, 2, 0);
        ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功"); })) << tipText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return libvlc_video_get_spu(player()->core()) == -1; }));
        waitForTipGone();
    }
    if (subs[row].url.startsWith(QLatin1String("http"))) {
        // Files named by "path" are fetched from port 80 of the host; this
        // service's file port is the kernel's choice, so the entry names it.
        EXPECT_EQ(subs[row].url, QStringLiteral("http://%1:80/media/b.zho.srt").arg(host));
        Probe::info(*window).subtitleTracks[row].url =
            QStringLiteral("http://%1:%2/media/b.zho.srt").arg(host).arg(filePort);
    }
    const TrackEntry chosen = subs[row];
    chooseInPanel(2, 2, row);
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功") || tipShown("字幕切换失败"); }))
        << tipText().toStdString();
    EXPECT_TRUE(tipShown("字幕切换成功"));
    EXPECT_EQ(Probe::subtitleRow(*window), row);
    EXPECT_TRUE(waitUntil([&] { return libvlc_video_get_spu(player()->core()) != -1; }));
    // Nothing about a subtitle goes to the service at the original quality.
    EXPECT_TRUE(serviceRequests().isEmpty()) << serviceRequests().join(' ').toStdString();
    if (chosen.url.startsWith(QLatin1String("http"))) {
        EXPECT_TRUE(fileRequests().contains(QStringLiteral("/media/b.zho.srt")))
            << fileRequests().join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SubtitlePanelTest,
                         ::testing::Values(SubtitleCase {"embedded", "a.mkv", false},
                                           SubtitleCase {"service_address", "b.mkv", false},
                                           SubtitleCase {"attached_file", "a.mkv", true}),
                         [](const ::testing::TestParamInfo<SubtitleCase>& i) {
                             return std::string(i.param.label);
                         });

TEST_F(SwitchTest, TracksOfALocalFileComeFromLibVlc)
{
    // The library's clip opened from disk: no service, so libVLC names the
    // tracks. The playlist's a.mkv on the server is another file.
    window->openStartup(home.path(), root->filePath(QStringLiteral("library/media/a.mkv")));
    EXPECT_EQ(Probe::mediaLocation(*window),
              QStringLiteral("file://") + root->filePath(QStringLiteral("library/media/a.mkv")));
    ASSERT_TRUE(waitUntil(
        [&] {
            return player()->state() == Vlc::Playing && player()->audioTrackCount() == 3 &&
                   player()->subtitleCount() == 2;
        },
        30000));
    window->refreshTracksFromPlayer();
    const PlayInfo& info = Probe::info(*window);
    ASSERT_EQ(info.audioTracks.size(), 2);
    const QList<VlcTrack> fromVlc = player()->audioTracks();
    EXPECT_EQ(info.audioTracks[0].id, fromVlc[1].id);
    EXPECT_TRUE(info.audioTracks[0].name.contains(QStringLiteral("Director")))
        << info.audioTracks[0].name.toStdString();
    EXPECT_TRUE(info.audioTracks[0].name.contains(QStringLiteral("中文")))
        << info.audioTracks[0].name.toStdString();
    EXPECT_TRUE(info.audioTracks[1].name.startsWith(QStringLiteral("轨道")))
        << info.audioTracks[1].name.toStdString();
    EXPECT_TRUE(info.audioTracks[1].name.contains(QStringLiteral("英语")))
        << info.audioTracks[1].name.toStdString();
    ASSERT_EQ(info.subtitleTracks.size(), 2);
    EXPECT_EQ(info.subtitleTracks[0].name, QStringLiteral("禁用"));
    EXPECT_EQ(info.subtitleTracks[0].id, -1);
    EXPECT_TRUE(info.subtitleTracks[1].name.contains(QStringLiteral("中文")))
        << info.subtitleTracks[1].name.toStdString();
    // A second refresh adds nothing.
    window->refreshTracksFromPlayer();
    EXPECT_EQ(Probe::info(*window).audioTracks.size(), 2);
    EXPECT_EQ(Probe::info(*window).subtitleTracks.size(), 2);

    // The lists serve the panel: libVLC switches the audio itself.
    chooseInPanel(1, 1, 1);
    EXPECT_TRUE(tipShown("音轨切换成功"));
    EXPECT_TRUE(waitUntil([&] { return player()->audioTrack() == info.audioTracks[1].id; }));
    EXPECT_TRUE(serviceRequests().isEmpty());
}

TEST_F(SwitchTest, InformationPanelFromTheWindow)
{
    startEntry();
    QMap<QString, QString> shown;
    QTimer read;
    QObject::connect(&read, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* panel = qobject_cast<PlayInfoDlg*>(w);
            if (!panel || !panel->isVisible() || !shown.isEmpty())
                continue;
            for (QLabel* l : panel->findChildren<QLabel*>())
                shown.insert(l->objectName(), l->text());
            const QRect r = panel->frameGeometry();
            const QImage shot = QGuiApplication::primaryScreen()
                                    ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                                    .toImage();
            QDir().mkpath(QStringLiteral(DZ_SCREENSHOT_DIR));
            shot.save(QStringLiteral(DZ_SCREENSHOT_DIR "/media-information.png"));
            panel->close();
        }
    });
    read.start(50);
    QMetaObject::invokeMethod(window.get(), "on_playinfo_btn_clicked");
    ASSERT_FALSE(shown.isEmpty()) << "the panel was not shown";
    EXPECT_EQ(shown.value(QStringLiteral("label_filename")), QStringLiteral("文件名: a.mkv"));
    EXPECT_EQ(shown.value(QStringLiteral("label_resolution")), QStringLiteral("分辨率: 320x240"));
    EXPECT_EQ(shown.value(QStringLiteral("label_framerate")), QStringLiteral("帧率: 25.00"));
    EXPECT_EQ(shown.value(QStringLiteral("label_codec")), QStringLiteral("编码: h264"));
    EXPECT_TRUE(shown.value(QStringLiteral("label_filesize")).endsWith(QLatin1String(" MB")));
    // The subtitle libVLC shows now, by its name in the list.
    QStringList names;
    for (const TrackEntry& e : Probe::info(*window).subtitleTracks)
        names << QStringLiteral("字幕: ") + e.name;
    EXPECT_TRUE(names.contains(shown.value(QStringLiteral("label_subtitle"))))
        << shown.value(QStringLiteral("label_subtitle")).toStdString();
}

}  // namespace
