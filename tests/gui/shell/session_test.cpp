// Whole sessions against the test transcoding service: the GUI thread keeps
// coming back to its event loop through everything a user does.
#include "service_fixture.h"
#include "stall_watchdog.h"

#include <cstdio>

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new PlayerAppEnvironment("shell_session_test"));

class SessionTest : public ServiceTest
{
protected:
    void waitForTip(const char *text, int timeoutMs = 30000)
    {
        ASSERT_TRUE(waitUntil([&] { return tipShown(text); }, timeoutMs))
            << "wanted " << text << ", shown " << tipText().toStdString();
        waitForTipGone();
    }

    void toggleFullscreen(bool wanted)
    {
        auto *area = window->findChild<KivWidgetVideo *>(QStringLiteral("video"));
        QMetaObject::invokeMethod(window.get(), "on_fullscreen_clicked");
        ASSERT_TRUE(waitUntil([&] { return area->isFullScreen() == wanted && window->isVisible() != wanted; }));
    }

    void step(const char *slot, const char *entry)
    {
        QMetaObject::invokeMethod(window.get(), slot);
        ASSERT_TRUE(waitUntil([&] {
            return Probe::mediaLocation(*window).endsWith(QLatin1String(entry)) && player()->state() == Vlc::Playing;
        }));
    }
};

TEST_F(SessionTest, GuiThreadNeverStallsThroughAScriptedSession)
{
    ASSERT_TRUE(makeCopies({QStringLiteral("FHD")}));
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
    serviceGet(QStringLiteral("/_control?mode=slow&delay=2&count=1"));
    chooseInPanel(1, 1, 1);
    waitForTip("音轨切换成功");

    // A subtitle libVLC cannot show goes to the service, which fails.
    dog.setStep(QStringLiteral("subtitle, failing service"));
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
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished",
                              Q_ARG(int, Probe::info(*window).subtitleTracks.size()), Q_ARG(QString, srt));
    waitForTip("字幕切换成功");

    dog.setStep(QStringLiteral("local subtitle that never appears"));
    QMetaObject::invokeMethod(window.get(), "on_localsub_add_finished",
                              Q_ARG(int, Probe::info(*window).subtitleTracks.size()),
                              Q_ARG(QString, QStringLiteral("file:///nonexistent/none.srt")));
    waitForTip("字幕切换失败");

    dog.setStep(QStringLiteral("fullscreen in"));
    toggleFullscreen(true);
    dog.setStep(QStringLiteral("fullscreen out"));
    toggleFullscreen(false);

    dog.setStep(QStringLiteral("next"));
    step("on_next_clicked", "/b.mkv");
    dog.setStep(QStringLiteral("previous"));
    step("on_previous_clicked", "/a.mkv");
    dog.stop();

    std::printf("watchdog: worst stall %lld ms (%lld ms before taking out run-queue waits) during \"%s\", %d ticks\n",
                static_cast<long long>(dog.worstMs()), static_cast<long long>(dog.worstRawMs()),
                qPrintable(dog.worstStep()), dog.tickCount());
    EXPECT_LE(dog.worstMs(), 100) << "during " << dog.worstStep().toStdString();
}

} // namespace
