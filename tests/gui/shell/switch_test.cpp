// The main window against the test transcoding service: the request made when
// an entry starts, and the quality, audio, subtitle and decoding switches.
#include "service_fixture.h"

#include <QElapsedTimer>

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new PlayerAppEnvironment("shell_switch_test"));

using SwitchTest = ServiceTest;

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
    // The window keeps handling events while libVLC adds the stream.
    ASSERT_TRUE(waitUntil([&] { return tipShown("字幕切换成功") || tipShown("字幕切换失败"); }));
    EXPECT_TRUE(tipShown("字幕切换成功")) << tipText().toStdString();
    const auto &subs = Probe::info(*window).subtitleTracks;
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

} // namespace
