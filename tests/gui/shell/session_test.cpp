// Whole sessions against the media service: the GUI thread keeps
// coming back to its event loop through everything a user does.
#include "service_fixture.h"
#include "stall_watchdog.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Googletest takes ownership of the environment and deletes it, so nothing here may. Its SetUp
// runs before the fixture's SetUpTestSuite, which therefore already has a QApplication whose event
// loop it can turn while it waits for the service.
const auto* const env = ::testing::AddGlobalTestEnvironment(
    new PlayerAppEnvironment("shell_session_test"));

class SessionTest : public ServiceTest {
protected:
    // Matches the whole text, then stays until the tip has gone, so that a following step
    // expecting the same words cannot be satisfied by this one.
    void waitForTip(const char* text, int timeoutMs = 30000)
    {
        ASSERT_TRUE(waitUntil([&] { return tipShown(text); }, timeoutMs))
            << "wanted " << text << ", shown " << tipText().toStdString();
        waitForTipGone();
    }

    // The same slot serves both directions, so wanted does not choose one. It only says which
    // state to wait for, and a call for the state already in force would toggle away from it and
    // time out.
    void toggleFullscreen(bool wanted)
    {
        auto* area = window->findChild<KivWidgetVideo*>(QStringLiteral("video"));
        QMetaObject::invokeMethod(window.get(), "on_fullscreen_clicked");
        ASSERT_TRUE(waitUntil([&] {
            // The top-level widget around the video is looked up again at each poll because it can
            // change with the toggle. With wanted true it must be full screen while the main
            // window is hidden, and with false the reverse.
            return area->window()->isFullScreen() == wanted && window->isVisible() != wanted;
        }));
    }

    // With two entries, next and previous both lead to the other one.
    void step(const char* slot)
    {
        // Decided before the slot runs, since afterwards the location may already be the new one.
        // From /a.mkv it waits for /b.mkv; the Playing state alone could still be that of the old
        // entry.
        const QString entry = Probe::mediaLocation(*window).endsWith(QLatin1String("/a.mkv"))
                                  ? QStringLiteral("/b.mkv")
                                  : QStringLiteral("/a.mkv");
        QMetaObject::invokeMethod(window.get(), slot);
        ASSERT_TRUE(waitUntil([&] {
            return Probe::mediaLocation(*window).endsWith(entry) &&
                   player()->state() == Vlc::Playing;
        }));
    }
};

// Each step is named to the watchdog before it begins, so the worst stall can be traced to an
// action. The limit is checked once, at the end, for the whole session.
TEST_F(SessionTest, GuiThreadNeverStallsThroughAScriptedSession)
{
    // Replaces the single entry written by SetUp, before startEntry opens the home directory. With
    // only one entry, step() would have no other file to wait for.
    writePlaylist({QStringLiteral("a.mkv"), QStringLiteral("b.mkv")});
    const QString srt = QStringLiteral("file://") + root->filePath(QStringLiteral("extra.srt"));

    StallWatchdog dog;
    dog.start();
    dog.setStep(QStringLiteral("open"));
    startEntry();

    dog.setStep(QStringLiteral("quality FHD"));
    chooseInPanel(0, 0, 1);
    waitForTip("码流切换成功");

    dog.setStep(QStringLiteral("audio, slow service"));
    // Armed before the choice so that the request it causes meets it. The stream is at FHD by now,
    // and away from quality 0 an audio change is put to the service.
    serviceGet(QStringLiteral("/_control?mode=slow&delay=2&count=1"));
    chooseInPanel(1, 1, 1);
    waitForTip("音轨切换成功");

    // A subtitle libVLC cannot show goes to the service, which fails.
    dog.setStep(QStringLiteral("subtitle, failing service"));
    // Changes the window's own list in place, in the same row 1 that the choice below picks, so
    // the list must hold at least two rows.
    Probe::info(*window).subtitleTracks[1].id = 4242;
    serviceGet(QStringLiteral("/_control?mode=error&count=1"));
    chooseInPanel(2, 2, 1);
    waitForTip("字幕切换失败");

    dog.setStep(QStringLiteral("quality HD, failing service"));
    serviceGet(QStringLiteral("/_control?mode=error&count=1"));
    chooseInPanel(0, 0, 2);
    waitForTip("码流切换失败");

    dog.setStep(QStringLiteral("decoding"));
    chooseInPanel(3, 3, 1);
    waitForTip("当前为软解码");

    dog.setStep(QStringLiteral("local subtitle"));
    // The list's size is the index just past its last row: with 2 rows the added subtitle is
    // passed as row 2.
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished",
                              Q_ARG(int, Probe::info(*window).subtitleTracks.size()),
                              Q_ARG(QString, srt));
    waitForTip("字幕切换成功");

    dog.setStep(QStringLiteral("local subtitle that never appears"));
    // The size is read afresh because the previous addition may have lengthened the list.
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished",
                              Q_ARG(int, Probe::info(*window).subtitleTracks.size()),
                              Q_ARG(QString, QStringLiteral("file:///nonexistent/none.srt")));
    waitForTip("字幕切换失败");

    dog.setStep(QStringLiteral("fullscreen in"));
    toggleFullscreen(true);
    dog.setStep(QStringLiteral("fullscreen out"));
    toggleFullscreen(false);

    // Early in the clip, so that it does not end and move on by itself meanwhile.
    player()->setTime(500);
    ASSERT_TRUE(waitUntil([&] { return player()->time() < 5000; }));
    dog.setStep(QStringLiteral("next"));
    step("on_next_clicked");
    dog.setStep(QStringLiteral("previous"));
    step("on_previous_clicked");
    // Stopped before its figures are read, so that closing the window in TearDown is not measured.
    dog.stop();

    std::printf(
        "watchdog: worst stall %lld ms (%lld ms before taking out run-queue waits) during \"%s\", %d ticks\n",
        static_cast<long long>(dog.worstMs()), static_cast<long long>(dog.worstRawMs()),
        qPrintable(dog.worstStep()), dog.tickCount());
    // The limit applies to the figure without run-queue waits, so a busy machine that merely
    // withholds the processor does not fail the test. The raw figure is only printed.
    EXPECT_LE(dog.worstMs(), 100) << "during " << dog.worstStep().toStdString();
}

// One switch of the random run: what was asked and what the user then sees.
struct Outcome {
    int messages = 0;
    QString text;
    // Time on the clock of the whole run, not of this switch; -1 until a message comes.
    qint64 shownAtMs = -1;
};

class RandomSwitchTest : public SessionTest {
protected:
    // KindCount must stay last, as it is the exclusive bound of the random draw. A new kind placed
    // before it also needs its own case, or the default branch would treat it as a local subtitle.
    enum Kind { QualityChange, Audio, Subtitle, Decoding, LocalSubtitle, KindCount };

    QString label(int q) const
    {
        static const char* const names[] = {"原画", "超清", "高清", "标清"};
        return QString::fromUtf8(names[q]);
    }

    // Stream, label and lists tell the same story.
    void expectConsistent()
    {
        const int q = Probe::quality(*window);
        EXPECT_EQ(qualityLabel(), label(q));
        const QString at = Probe::media(*window)->currentLocation();
        if (q == 0) {
            EXPECT_EQ(at, Probe::mediaLocation(*window));
        } else {
            // The first element only keeps the indexes in line with the quality numbers, as 0 was
            // handled above. Quality 2, for instance, must give a location containing
            // /transcode/stream/HD/.
            const QString format = QStringList {QString(), QStringLiteral("FHD"),
                                                QStringLiteral("HD"), QStringLiteral("SD")}[q];
            EXPECT_TRUE(at.contains(QStringLiteral("/transcode/stream/%1/").arg(format)))
                << at.toStdString();
        }
        const PlayInfo& info = Probe::info(*window);
        EXPECT_EQ(info.audioTracks.size(), 2);
        // A lower bound, unlike the exact audio count, because local subtitles join the list
        // during the run.
        EXPECT_GE(info.subtitleTracks.size(), 2);
        EXPECT_GE(Probe::audioRow(*window), 0);
        EXPECT_LT(Probe::audioRow(*window), info.audioTracks.size());
        EXPECT_GE(Probe::subtitleRow(*window), 0);
        EXPECT_LT(Probe::subtitleRow(*window), info.subtitleTracks.size());
    }
};

TEST_F(RandomSwitchTest, FiftySwitchesKeepPlaceTracksAndOneMessageEach)
{
    const QString srt = QStringLiteral("file://") + root->filePath(QStringLiteral("extra.srt"));
    const char* seedText = std::getenv("DZ_SWITCH_SEED");
    // The seed repeats the draws, but playback times still differ from run to run. The variable is
    // read as decimal, and text that is no number gives seed 0.
    const quint32 seed = seedText ? quint32(std::strtoul(seedText, nullptr, 10))
                                  : QRandomGenerator::global()->generate();
    std::printf("random switches: seed %u (DZ_SWITCH_SEED repeats a run)\n", seed);
    QRandomGenerator rng(seed);
    startEntry();

    Outcome now;
    QElapsedTimer clock;
    clock.start();
    // The place the player was at when the media was replaced: its last
    // time in the media that played before, from a running sample.
    VlcMedia* before = nullptr;
    int lastBefore = 0;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        const int t = player()->time();
        // While before is null nothing is recorded. Once the window holds other media the
        // comparison fails, and lastBefore keeps the last time of the replaced one.
        if (player()->state() == Vlc::Playing && t > 0 && Probe::media(*window) == before)
            lastBefore = t;
    });
    sample.start(20);
    // Connected only after startEntry, so messages from opening the clip are not counted as those
    // of a switch.
    QObject::connect(window.get(), &SimplePlayer::messageShown, window.get(),
                     [&](QString text, int) {
                         ++now.messages;
                         now.text = text;
                         now.shownAtMs = clock.elapsed();
                     });

    int switches = 0, succeeded = 0, failed = 0, positionChecks = 0;
    int worstErrorMs = 0;
    for (int i = 0; i < 50; ++i) {
        // The clip is short: each switch starts early in it, so that it cannot end under the switch.
        // At a transcoded quality the seek is a new stream from the service:
        // it has played once libVLC counts time in it.
        if (player()->time() > 4000) {
            player()->setTime(500);
            ASSERT_TRUE(waitUntil(
                [&] {
                    return !Probe::busy(*window) && player()->streamTime() > 0 &&
                           player()->time() < 3000 && player()->state() == Vlc::Playing;
                },
                30000));
        }
        const int kind = rng.bounded(int(KindCount));
        const int q = Probe::quality(*window);
        const bool toService = kind == QualityChange || (kind == Audio && q != 0);
        // Slowness and failures only where the service is asked, so none is left over.
        const int fault = toService ? rng.bounded(5) : 0;  // 0-2 none, 3 slow, 4 error
        if (fault == 3)
            serviceGet(
                QStringLiteral("/_control?mode=slow&delay=%1&count=1").arg(1 + rng.bounded(3)));
        else if (fault == 4)
            serviceGet(QStringLiteral("/_control?mode=error&count=1"));
        before = Probe::media(*window);
        // Given a value here in case the media is replaced before the sampling timer next fires.
        lastBefore = player()->time();
        const int clickAt = player()->time();
        const int subs = Probe::info(*window).subtitleTracks.size();
        // Reset after the control requests, whose waits run the event loop, so that an earlier
        // message cannot count for this switch.
        now = Outcome();
        QString what;
        int expectedAt = -1;
        switch (kind) {
        case QualityChange: {
            // Adds 1 to 3 modulo 4, which never yields the present quality: from 2 the draws 0, 1
            // and 2 lead to 3, 0 and 1.
            const int to = (q + 1 + rng.bounded(3)) % 4;
            what = QStringLiteral("quality %1 -> %2").arg(q).arg(to);
            chooseInPanel(0, 0, to);
            break;
        }
        // The rows the panel shows are the player's own: the other row is what a user picks.
        case Audio:
            what = QStringLiteral("audio");
            chooseInPanel(1, 1, [&] { return 1 - Probe::audioRow(*window); });
            break;
        case Subtitle: {
            // A step from 1 to subs - 1 never lands on the same row. With 3 rows, row 2 and step 2
            // give (2 + 2) % 3 = 1.
            const int step = 1 + rng.bounded(subs - 1);
            what = QStringLiteral("subtitle, %1 rows on").arg(step);
            chooseInPanel(2, 2, [&] { return (Probe::subtitleRow(*window) + step) % subs; });
            break;
        }
        case Decoding:
            what = QStringLiteral("decoding %1").arg(1 - Probe::decodingMode(*window));
            chooseInPanel(3, 3, 1 - Probe::decodingMode(*window));
            break;
        default:
            what = QStringLiteral("local subtitle");
            QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished", Q_ARG(int, subs),
                                      Q_ARG(QString, srt));
            break;
        }
        SCOPED_TRACE(QStringLiteral("switch %1: %2").arg(i).arg(what).toStdString());
        ++switches;
        // Both conditions are needed, since the message may appear while the worker is still busy.
        ASSERT_TRUE(waitUntil([&] { return now.messages > 0 && !Probe::busy(*window); }, 30000))
            << "no message";
        // Failure is recognised by the ending 失败 ("failed") alone, so a new failure text has to
        // keep it.
        const bool ok = !now.text.endsWith(QStringLiteral("失败"));
        ok ? ++succeeded : ++failed;

        const bool serviceStream = Probe::quality(*window) != 0;
        if (ok && serviceStream && Probe::media(*window) != before) {
            // The service's new stream begins where the user was when asking
            // (in the whole seconds the request carries).
            ++positionChecks;
            // Cutting to whole seconds stays within the limit: asked at 7340 ms, a stream from
            // 7000 is off by 340.
            const int error = qAbs(player()->clock().startMs - clickAt);
            worstErrorMs = qMax(worstErrorMs, error);
            EXPECT_LE(error, 1000)
                << "stream from " << player()->clock().startMs << ", asked at " << clickAt;
        } else if (ok && (kind == QualityChange || kind == Decoding)) {
            // The original opened again at the place it was replaced.
            EXPECT_NE(Probe::media(*window), before) << "the stream was not opened again";
            // Not clickAt, because the old stream plays on until it is replaced, which a slow
            // service can delay by seconds.
            expectedAt = lastBefore;
            int seen = -1;
            QMetaObject::Connection c = QObject::connect(
                player(), &VlcMediaPlayer::timeChanged, window.get(), [&](int t) {
                    if (t <= 0 || Probe::media(*window)->state() != Vlc::Playing)
                        return;
                    if (seen < 0)
                        seen = t;
                });
            const bool landed = waitUntil([&] { return seen >= 0; }, 30000);
            // The handler writes to seen, a local of this block, so it is cut off before the block
            // can be left, even by the assertion below.
            QObject::disconnect(c);
            ASSERT_TRUE(landed) << "playback did not come back near " << expectedAt;
            const int error = qAbs(seen - expectedAt);
            worstErrorMs = qMax(worstErrorMs, error);
            ++positionChecks;
            EXPECT_LE(error, 1000) << "at " << seen << ", expected " << expectedAt;
        }
        // The message stays its full time and no second one comes.
        ASSERT_TRUE(waitUntil([&] { return !Probe::tooltip(*window)->isVisible(); }));
        // The tip lasts 3 s; the 100 ms allow for timer and polling inaccuracy.
        EXPECT_GE(clock.elapsed() - now.shownAtMs, 2900) << now.text.toStdString();
        EXPECT_EQ(now.messages, 1) << now.text.toStdString();
        serviceGet(QStringLiteral("/_control?mode=ok"));
        ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Playing; }, 30000))
            << player()->state();
        expectConsistent();
    }
    EXPECT_EQ(player()->state(), Vlc::Playing);
    std::printf("random switches: %d switches, %d succeeded, %d failed, one message each; "
                "%d position checks, worst position error %d ms\n",
                switches, succeeded, failed, positionChecks, worstErrorMs);
}

}  // namespace
