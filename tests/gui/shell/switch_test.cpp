// The main window against the media service: the request made when an entry
// starts, and the quality, audio, subtitle and decoding switches.
#include "service_fixture.h"

#include "playinfodlg.h"

#include "resumestore.h"
#include "vlcwidgetseek.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>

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

    // At a transcoded quality an audio change goes to the service with the
    // stream indexes, and the stream it names, which carries that track, is
    // played. Its message comes once the new stream plays, not under the spinner.
    waitForTipGone();
    ASSERT_TRUE(waitUntil([&] { return playingAudioName().contains(QLatin1String("Chinese")); }))
        << playingAudioName().toStdString();
    VlcMedia* before_audio = Probe::media(*window);
    chooseInPanel(1, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("音轨切换成功"); }, 30000))
        << tipText().toStdString();
    EXPECT_FALSE(surface()->loadingWidget()->isVisible());
    EXPECT_GT(player()->streamTime(), 0);
    requests = serviceRequests();
    EXPECT_TRUE(
        requests.last().endsWith(QStringLiteral("&subtitle_index=-1&audio_index=%1&dest_format=FHD")
                                     .arg(Probe::info(*window).audioTracks[1].index)))
        << requests.last().toStdString();
    EXPECT_NE(Probe::media(*window), before_audio);
    EXPECT_TRUE(
        Probe::media(*window)->currentLocation().contains(QLatin1String("/transcode/stream/FHD/")));
    EXPECT_TRUE(
        waitUntil([&] { return playingAudioName().contains(QLatin1String("English")); }, 20000))
        << playingAudioName().toStdString();
    EXPECT_EQ(Probe::audioRow(*window), 1);

    // FHD to HD: the HD stream is opened.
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

TEST_F(SwitchTest, DecodingChangeAtATranscodedQualityAsksForTheStreamAgain)
{
    startEntry();
    chooseInPanel(0, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000))
        << tipText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing && player()->time() > 0; },
                          60000));
    const PlayInfo described = Probe::info(*window);
    VlcMedia* fhd = Probe::media(*window);
    waitForTipGone();

    // The stream that plays cannot go back to our time: a new one is asked for from there.
    serviceGet(QStringLiteral("/_requests?clear=1"));
    const int t = player()->time();
    chooseInPanel(3, 3, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("当前为软解码"); }, 30000))
        << tipText().toStdString();
    const QStringList asked = serviceRequests();
    ASSERT_EQ(asked.size(), 1) << asked.join(' ').toStdString();
    EXPECT_TRUE(asked[0].endsWith(QLatin1String("&dest_format=FHD"))) << asked[0].toStdString();
    EXPECT_GE(queryValue(asked[0], QStringLiteral("start_time")).toInt() * 1000, t - 1000);
    EXPECT_EQ(Probe::decodingMode(*window), 1);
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
    ASSERT_TRUE(waitUntil([&] { return tipShown("音轨切换成功"); }, 30000))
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
    const QMap<QString, QString> shown = readInfoPanel(QStringLiteral("media-information.png"));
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

// A switch keeps the choices it does not change: each request carries them,
// the panel names the subtitle, and the stream plays the chosen audio.
TEST_F(SwitchTest, SwitchesKeepTheChoicesTheyDoNotChange)
{
    startEntry();
    const PlayInfo& info = Probe::info(*window);
    ASSERT_EQ(info.subtitleTracks.size(), 2);
    const int subtitleIndex = info.subtitleTracks[1].index;
    chooseInPanel(2, 2, 1);
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功"); })) << tipText().toStdString();
    waitForTipGone();
    chooseInPanel(1, 1, 1);
    ASSERT_TRUE(tipShown("音轨切换成功"));
    waitForTipGone();

    // Each switch changes one thing; the request carries the rest.
    struct Step {
        const char* what;
        int page;  // of the panel, and its row
        int id;
        const char* tip;
        const char* format;  // dest_format asked for
        int audioRow;        // the choices after the switch
        int subtitleRow;
        const char* label;
    };
    const Step steps[] = {
        {"to FHD", 0, 1, "码流切换成功", "FHD", 1, 1, "超清"},
        {"to HD", 0, 2, "码流切换成功", "HD", 1, 1, "高清"},
        {"audio at HD", 1, 0, "音轨切换成功", "HD", 0, 1, "高清"},
        {"subtitle off at HD", 2, 0, "字幕切换成功", "HD", 0, 0, "高清"},
        {"subtitle on at HD", 2, 1, "字幕切换成功", "HD", 0, 1, "高清"},
        {"to SD", 0, 3, "码流切换成功", "SD", 0, 1, "标清"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        serviceGet(QStringLiteral("/_requests?clear=1"));
        VlcMedia* before = Probe::media(*window);
        chooseInPanel(step.page, step.page, step.id);
        ASSERT_TRUE(waitUntil([&] { return tipShown(step.tip); }, 30000))
            << tipText().toStdString();
        EXPECT_NE(Probe::media(*window), before);
        const QStringList asked = serviceRequests();
        ASSERT_EQ(asked.size(), 1) << asked.join(' ').toStdString();
        EXPECT_EQ(queryValue(asked[0], QStringLiteral("dest_format")), step.format);
        EXPECT_EQ(queryValue(asked[0], QStringLiteral("subtitle_index")).toInt(),
                  step.subtitleRow == 0 ? -1 : subtitleIndex);
        EXPECT_EQ(queryValue(asked[0], QStringLiteral("audio_index")).toInt(),
                  info.audioTracks[step.audioRow].index);
        EXPECT_EQ(qualityLabel(), QString::fromUtf8(step.label));
        EXPECT_EQ(Probe::subtitleRow(*window), step.subtitleRow);
        EXPECT_EQ(Probe::audioRow(*window), step.audioRow);
        // libVLC lists the new stream's tracks once it has read them.
        const char* language = step.audioRow == 1 ? "English" : "Chinese";
        EXPECT_TRUE(
            waitUntil([&] { return playingAudioName().contains(QLatin1String(language)); }, 20000))
            << playingAudioName().toStdString();
        const QMap<QString, QString> shown = readInfoPanel();
        ASSERT_FALSE(shown.isEmpty()) << "the panel was not shown";
        EXPECT_EQ(shown.value(QStringLiteral("label_subtitle")),
                  QStringLiteral("字幕: ") + info.subtitleTracks[step.subtitleRow].name);
        waitForTipGone();
    }
}

// A subtitle file attached here is a choice too: a quality switch keeps it
// chosen and attaches it to the new stream, without asking the service for it.
TEST_F(SwitchTest, QualitySwitchKeepsAnAttachedSubtitleFile)
{
    startEntry();
    const int rows = Probe::info(*window).subtitleTracks.size();
    const QString file = QStringLiteral("file://") + root->filePath(QStringLiteral("extra.srt"));
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, rows),
                              Q_ARG(QString, file));
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功"); })) << tipText().toStdString();
    ASSERT_EQ(Probe::subtitleRow(*window), rows);
    waitForTipGone();
    serviceGet(QStringLiteral("/_requests?clear=1"));

    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000))
        << tipText().toStdString();
    const QStringList asked = serviceRequests();
    ASSERT_EQ(asked.size(), 1) << asked.join(' ').toStdString();
    EXPECT_EQ(queryValue(asked[0], QStringLiteral("subtitle_index")), QStringLiteral("-1"));
    EXPECT_EQ(Probe::subtitleRow(*window), rows);
    ASSERT_EQ(Probe::info(*window).subtitleTracks.size(), rows + 1);
    // libVLC shows it in the new stream.
    EXPECT_TRUE(waitUntil([&] { return libvlc_video_get_spu(player()->core()) >= 0; }, 20000));
    const QMap<QString, QString> shown = readInfoPanel();
    ASSERT_FALSE(shown.isEmpty()) << "the panel was not shown";
    EXPECT_EQ(shown.value(QStringLiteral("label_subtitle")),
              QStringLiteral("字幕: [外挂]extra.srt"));
}

// The film's time across a switch: a stream made from the middle of a long
// film is shown, saved and resumed at the film's time, not the stream's.
TEST_F(SwitchTest, QualitySwitchHalfWayIntoALongFilmKeepsItsTime)
{
    const QString film = root->filePath(QStringLiteral("library/media/long.mkv"));
    if (!QFile::exists(film)) {
        QProcess ff;
        ff.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"),
                  QStringLiteral("-loglevel"),
                  QStringLiteral("error"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("testsrc=size=160x120:rate=10:duration=600"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=22050:duration=600"),
                  QStringLiteral("-c:v"),
                  QStringLiteral("libx264"),
                  QStringLiteral("-preset"),
                  QStringLiteral("ultrafast"),
                  QStringLiteral("-g"),
                  QStringLiteral("20"),
                  QStringLiteral("-c:a"),
                  QStringLiteral("aac"),
                  QStringLiteral("-b:a"),
                  QStringLiteral("32k"),
                  film});
        ASSERT_TRUE(ff.waitForFinished(300000) && ff.exitCode() == 0)
            << ff.readAllStandardError().toStdString();
    }
    writePlaylist({QStringLiteral("long.mkv")});
    startEntry();
    ASSERT_NEAR(player()->length(), 600000, 500);
    player()->setTime(300000);
    ASSERT_TRUE(waitUntil(
        [&] { return player()->state() == Vlc::Playing && player()->time() > 300500; }, 30000));
    serviceGet(QStringLiteral("/_requests?clear=1"));

    QElapsedTimer sinceClick;
    sinceClick.start();
    const int at = player()->time();
    chooseInPanel(0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return tipShown("码流切换成功"); }, 30000))
        << tipText().toStdString();
    ASSERT_GT(player()->streamTime(), 0);
    // Within a second of the place at its first frames (the request carries whole seconds).
    const int shown = player()->time() - player()->streamTime();
    EXPECT_LE(std::abs(shown - at), 1000) << shown << " vs " << at;
    EXPECT_EQ(player()->clock().startMs,
              queryValue(serviceRequests().value(0), QStringLiteral("start_time")).toInt() * 1000);
    RecordProperty("switch_to_frames_ms", int(sinceClick.elapsed()));
    EXPECT_NEAR(player()->length(), 600000, 500);

    // The seek bar says the film's time and length.
    auto* seek = surface()->controlBar()->findChild<VlcWidgetSeek*>();
    ASSERT_NE(seek, nullptr);
    ASSERT_TRUE(waitUntil([&] { return seek->labelTotal()->text() == QLatin1String("10:00"); }))
        << seek->labelTotal()->text().toStdString();
    const QTime elapsed = QTime::fromString(seek->labelElapsed()->text(), QStringLiteral("mm:ss"));
    ASSERT_TRUE(elapsed.isValid()) << seek->labelElapsed()->text().toStdString();
    EXPECT_LE(std::abs(QTime(0, 0).msecsTo(elapsed) - player()->time()), 2000)
        << seek->labelElapsed()->text().toStdString();

    // A seek in the stream (as the seek bar makes it): the service makes one
    // from there, and no message says so.
    waitForTipGone();
    serviceGet(QStringLiteral("/_requests?clear=1"));
    QSignalSpy messages(window.get(), &SimplePlayer::messageShown);
    VlcMedia* half = Probe::media(*window);
    player()->setTime(450000);
    ASSERT_TRUE(waitUntil(
        [&] { return Probe::media(*window) != half && player()->streamTime() > 0; }, 30000));
    const QStringList asked = serviceRequests();
    ASSERT_EQ(asked.size(), 1) << asked.join(' ').toStdString();
    EXPECT_EQ(queryValue(asked[0], QStringLiteral("start_time")), QStringLiteral("450"));
    EXPECT_EQ(queryValue(asked[0], QStringLiteral("dest_format")), QStringLiteral("HD"));
    EXPECT_LE(std::abs(player()->time() - player()->streamTime() - 450000), 1000);
    EXPECT_EQ(Probe::quality(*window), 2);
    EXPECT_TRUE(messages.isEmpty()) << messages.value(0).value(0).toString().toStdString();

    // Closing saves the film's place for the next start.
    const QString location = Probe::mediaLocation(*window);
    const int leftAt = player()->time();
    window.reset();
    ResumeStore saved(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                      QStringLiteral("/resume.json"));
    EXPECT_GE(saved.positionFor(location), 449000);
    EXPECT_LE(saved.positionFor(location), leftAt + 1000);
}

}  // namespace
