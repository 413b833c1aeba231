// Control bar, seek bar and fullscreen panel: what each user action emits.
#include "fullscreenwidget.h"
#include "kivprogressbar.h"
#include "kivwidgetseek.h"
#include "playcontroldlg.h"
#include "vlcinstance.h"
#include "vlcmediaplayer.h"
#include "vlcwidgetvolumeslider.h"
#include "volumeicon.h"
#include "widget_test_util.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

// Stands in for the main window: slots bound to the bar's buttons by name.
class SlotRecorder : public QWidget {
    Q_OBJECT

public:
    // Holds the calls in order. The test compares the whole list, so a slot that runs twice or a
    // second slot that runs as well also fails.
    QStringList calls;

public slots:
    // connectSlotsByName looks for on_, the object name, an underscore and the signal name. Each
    // slot records exactly its button's object name, so renaming a button means changing the slot,
    // the recorded text and the test's list together.
    void on_previous_clicked() { calls << "previous"; }
    void on_slower_btn_clicked() { calls << "slower_btn"; }
    void on_play_clicked() { calls << "play"; }
    void on_faster_btn_clicked() { calls << "faster_btn"; }
    void on_next_clicked() { calls << "next"; }
    void on_playinfo_btn_clicked() { calls << "playinfo_btn"; }
    void on_pushButton_mod_clicked() { calls << "pushButton_mod"; }
    void on_pushButton_setting_clicked() { calls << "pushButton_setting"; }
    void on_pushButton_multiply_clicked() { calls << "pushButton_multiply"; }
    void on_pushButton_volume_clicked() { calls << "pushButton_volume"; }
    void on_playlist_btn_clicked() { calls << "playlist_btn"; }
    void on_fullscreen_clicked() { calls << "fullscreen"; }
};

// A libVLC player with no media: enough for the seek bar to act on.
class WithPlayer : public ::testing::Test {
protected:
    // Runs once for a whole suite, so its tests share one player and whatever state they leave in
    // it. GoogleTest runs it again for a suite derived from this fixture, such as SeekBar, which
    // gets an instance of its own.
    static void SetUpTestSuite()
    {
        // The dummy interface and outputs let libVLC start without a sound device or a video
        // window.
        instance = new VlcInstance(
            QStringList {"--intf=dummy", "--no-media-library", "--aout=dummy", "--vout=dummy"});
        player = new VlcMediaPlayer(instance);
    }
    static void TearDownTestSuite()
    {
        delete instance;
        instance = nullptr;
        player = nullptr;
    }

    static VlcInstance* instance;
    static VlcMediaPlayer* player;
};
VlcInstance* WithPlayer::instance = nullptr;
VlcMediaPlayer* WithPlayer::player = nullptr;

TEST(PlayControlDlg, EveryButtonReachesItsSlotByNameAndTakesNoFocus)
{
    SlotRecorder window;
    auto* bar = new PlayControlDlg(&window);
    // Connects the children that exist at this moment, so it must come after the bar has been
    // built as a child of the window.
    QMetaObject::connectSlotsByName(&window);
    bar->resize(1096, 49);
    ASSERT_TRUE(showAndWait(bar));

    const QStringList names = {"previous",
                               "slower_btn",
                               "play",
                               "faster_btn",
                               "next",
                               "playinfo_btn",
                               "pushButton_mod",
                               "pushButton_setting",
                               "pushButton_multiply",
                               "pushButton_volume",
                               "playlist_btn",
                               "fullscreen"};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        auto* button = bar->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        // Clearing before each click lets the check below expect a list of exactly one name.
        window.calls.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(window.calls, QStringList {name});
    }
    // Walks through the buttons that are really there and not through the list of names, so a
    // button added later is checked for its focus policy too.
    for (QAbstractButton* b : bar->findChildren<QAbstractButton*>())
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus) << b->objectName().toStdString();
}

TEST(PlayControlDlg, PlaybackKeys)
{
    PlayControlDlg bar;
    QSignalSpy play(&bar, &PlayControlDlg::playChanged);
    QSignalSpy slower(&bar, &PlayControlDlg::playSlower);
    QSignalSpy faster(&bar, &PlayControlDlg::playFaster);

    // Each row gives the expected count of the three signals. Up, Down and Escape must leave them
    // all at zero.
    const struct {
        Qt::Key key;
        int play, slower, faster;
    } cases[] = {
        {Qt::Key_Space, 1, 0, 0}, {Qt::Key_Left, 0, 1, 0}, {Qt::Key_Right, 0, 0, 1},
        {Qt::Key_Up, 0, 0, 0},    {Qt::Key_Down, 0, 0, 0}, {Qt::Key_Escape, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The spies live through the whole loop, so they are emptied to make each row's counts
        // independent of the rows before.
        play.clear();
        slower.clear();
        faster.clear();
        QTest::keyClick(&bar, c.key);
        EXPECT_EQ(play.count(), c.play);
        EXPECT_EQ(slower.count(), c.slower);
        EXPECT_EQ(faster.count(), c.faster);
    }
}

TEST(VolumeIcon, LevelBands)
{
    // The rows mark both ends of each band: 0 is muted, 1 to 30 low, 31 to 69 medium, and 70 up to
    // the slider's maximum of 130 high.
    const struct {
        int volume;
        const char* icon;
    } cases[] = {
        {0, "volume-muted"},   {1, "volume-low"},   {30, "volume-low"},   {31, "volume-medium"},
        {69, "volume-medium"}, {70, "volume-high"}, {130, "volume-high"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(volumeIconPath(c.volume), QString(":/toolbar/pixmaps/%1.svg").arg(c.icon));
    }
}

TEST_F(WithPlayer, ControlBarVolumeSliderWheelAndMute)
{
    PlayControlDlg bar;
    bar.attachPlayer(player);
    auto* slider = bar.findChild<VlcWidgetVolumeSlider*>("widget_volume");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->maximum(), 130);
    // The bar starts at 50 before anything has set a level. The wheel check below uses that as its
    // starting point.
    EXPECT_EQ(slider->volume(), 50);
    ASSERT_TRUE(showAndWait(&bar));
    QSignalSpy volume(&bar, &PlayControlDlg::volumeCanged);

    const QPoint centre = slider->rect().center();
    // An angle delta of 120 is one notch of an ordinary wheel, in eighths of a degree, and a
    // positive value turns away from the user.
    QWheelEvent up(centre, slider->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &up);
    // One notch may emit more than once, so the test looks at the last value alone and requires it
    // to match what the slider shows.
    ASSERT_GE(volume.count(), 1);
    EXPECT_GT(volume.last().at(0).toInt(), 50);
    EXPECT_EQ(volume.last().at(0).toInt(), slider->volume());

    bar.setVolumeLevel(0);
    EXPECT_EQ(bar.volumeIconPath(), volumeIconPath(0));
    // Unmuting at volume 0 shows the low icon; only a level of 0 means muted.
    bar.setMuteIcon(false);
    // volumeIconPath(1) stands for the low band. The level is still 0 here, so unmuting does not
    // simply look up the icon of the level.
    EXPECT_EQ(bar.volumeIconPath(), volumeIconPath(1));
    EXPECT_FALSE(slider->mute());
    bar.setVolumeLevel(70);
    bar.setMuteIcon(true);
    EXPECT_EQ(bar.volumeIconPath(), volumeIconPath(0));
    EXPECT_TRUE(slider->mute());
    bar.setMuteIcon(false);
    // Muting must not lose the level: the high icon for 70 comes back without setting the volume
    // again.
    EXPECT_EQ(bar.volumeIconPath(), volumeIconPath(70));
}

TEST(KivWidgetSeek, TimeAtTruncatesMillisecondsPerPixel)
{
    // The step is maximum / barWidth in whole milliseconds, multiplied by x - barX: 5000 / 900 = 5
    // and 5 * 900 = 4500. Both ends of the bar count, so x = 910 is valid for a bar from 10 with
    // width 900 and x = 911 is not. The result -1 means that there is no time here, which callers
    // must keep apart from 0, the start of the media.
    const struct {
        int x, barX, barWidth, maximum, expected;
    } cases[] = {
        {900, 0, 900, 5000, 4500},         // 5 ms per pixel: the right end falls short
        {910, 10, 900, 5000, 4500},        // measured from the bar's start
        {450, 0, 900, 5400000, 2700000},   // 6000 ms per pixel
        {460, 10, 900, 5400899, 2700000},  // remainder is dropped per pixel
        {300, 0, 900, 899, 0},             // shorter than the bar: always 0
        {0, 0, 900, 5000, 0},
        {9, 10, 900, 5000, -1},    // left of the bar
        {911, 10, 900, 5000, -1},  // right of the bar
        {5, 0, 0, 5000, -1},       // no width yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "x=" << c.x << " bar=" << c.barX << "+" << c.barWidth
                                        << " max=" << c.maximum);
        EXPECT_EQ(KivWidgetSeek::timeAt(c.x, c.barX, c.barWidth, c.maximum), c.expected);
    }
}

class SeekBar : public WithPlayer {
protected:
    void SetUp() override
    {
        bar.attachPlayer(player);
        bar.resize(1096, 49);
        // The layout gives the progress bar its width once the bar is shown, and the checks and
        // numbers below are derived from that width.
        ASSERT_TRUE(showAndWait(&bar));
        seek = bar.findChild<KivWidgetSeek*>("widget_seek");
        ASSERT_NE(seek, nullptr);
        progress = seek->progressBar();
        // The tests click at offsets up to 40 and at half the width, so the bar must be wide
        // enough for these to be different points on it.
        ASSERT_GT(progress->width(), 100);
        // 6000 ms per pixel, plus a remainder that truncation drops.
        QMetaObject::invokeMethod(seek, "updateFullTime", Q_ARG(int, progress->width() * 6000 + 5));
        // The slot is called by its name as text, which the compiler cannot check. This makes sure
        // that the call arrived before a test relies on the range.
        ASSERT_EQ(progress->maximum(), progress->width() * 6000 + 5);
    }

    // Position x (in bar coordinates) as seen by the seek widget.
    QPoint onBar(int x) const { return QPoint(x, progress->height() / 2); }

    // Each test gets a new bar whose position starts at 0. The two pointers below refer to
    // children of this bar and end with it.
    PlayControlDlg bar;
    KivWidgetSeek* seek = nullptr;
    KivProgressBar* progress = nullptr;
};

TEST_F(SeekBar, ClickOnTheBarSeeksOnceAtRelease)
{
    const int x = progress->width() / 2;
    press(progress, onBar(10), progress->mapToGlobal(onBar(10)));
    // Dragging with the button down only shows the tip; the seek happens at release.
    dragTo(progress, onBar(40), progress->mapToGlobal(onBar(40)));
    // Taking the position from the press or from the drag would show 10 * 6000 = 60000 or 40 *
    // 6000 = 240000 here.
    EXPECT_EQ(progress->value(), 0);
    release(progress, onBar(x), progress->mapToGlobal(onBar(x)));
    // The maximum is width * 6000 + 5, and dividing it by the width drops the 5. A 900-pixel bar
    // would give 450 * 6000 = 2700000.
    EXPECT_EQ(progress->value(), x * 6000);
}

TEST_F(SeekBar, TimeUpdatesAreFrozenWhileTheButtonIsHeld)
{
    QMetaObject::invokeMethod(seek, "updateCurrentTime", Q_ARG(int, 12000));
    EXPECT_EQ(progress->value(), 12000);

    press(progress, onBar(10), progress->mapToGlobal(onBar(10)));
    // Playback goes on while the user holds the button. An update let through now would pull the
    // position away from under the pointer.
    QMetaObject::invokeMethod(seek, "updateCurrentTime", Q_ARG(int, 600000));
    EXPECT_EQ(progress->value(), 12000);
    release(progress, onBar(20), progress->mapToGlobal(onBar(20)));
    // The release sets the position from its own place, 20 * 6000 = 120000, and the update that
    // came during the hold is not caught up.
    EXPECT_EQ(progress->value(), 20 * 6000);

    // The same value that was ignored before is accepted now, which shows that the release ends
    // the freeze.
    QMetaObject::invokeMethod(seek, "updateCurrentTime", Q_ARG(int, 600000));
    EXPECT_EQ(progress->value(), 600000);
}

TEST_F(SeekBar, ReleaseOffTheBarDoesNotSeek)
{
    QMetaObject::invokeMethod(seek, "updateCurrentTime", Q_ARG(int, 30000));
    // One pixel left of the bar in the seek widget's coordinates, the nearest point for which
    // timeAt gives -1.
    const int left = progress->x() - 1;
    ASSERT_GE(left, 0) << "the elapsed-time label sits left of the bar";
    press(seek, {left, 3}, seek->mapToGlobal(QPoint(left, 3)));
    release(seek, {left, 3}, seek->mapToGlobal(QPoint(left, 3)));
    // The position stays as it was. Passing the -1 on as a time would have changed it.
    EXPECT_EQ(progress->value(), 30000);
}

TEST(KivProgressBar, HoverShowsTheTimeUnderTheCursor)
{
    KivProgressBar bar;
    bar.setMouseTracking(true);  // the seek widget turns it on for its bar
    bar.resize(900, 6);
    ASSERT_TRUE(showAndWait(&bar));

    // On the 900-pixel bar a maximum of 5400000 makes 6000 ms per pixel, so x = 899 is 5394000 ms
    // or 01:29:54. With 5000 the right end is 5 * 900 = 4500 ms, and the tip drops the half
    // second.
    const struct {
        int maximum, x;
        const char* tip;
    } cases[] = {
        {5400000, 450, "00:45:00"}, {5400000, 0, "00:00:00"}, {5400000, 899, "01:29:54"},
        {5000, 900, "00:00:04"},    {899, 600, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tip);
        bar.setRange(0, c.maximum);
        hover(&bar, {c.x, 3});
        // Waits with the event loop running, as the tip may take a moment to appear. In later rows
        // it may still be visible from the row before, so the text is compared as well.
        EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 10000));
        EXPECT_EQ(QToolTip::text(), QString(c.tip));
    }
    // The tip belongs to the application and not to the bar, so it is removed here to keep it out
    // of the tests that follow.
    QToolTip::hideText();
}

class FullscreenPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The timer is found by its object name, so renaming it in the panel makes the whole
        // fixture fail here.
        hideTimer = panel.findChild<QTimer*>("hideTimer");
        ASSERT_NE(hideTimer, nullptr);
        panel.move(0, 0);  // away from the parked pointer
    }

    FullscreenWidget panel;
    QTimer* hideTimer = nullptr;
};

TEST_F(FullscreenPanel, StaysWhileHoveredAndHidesASecondAfterTheMouseLeaves)
{
    // The panel must be active before showFSC(), which does nothing on an inactive panel.
    panel.setPanelActive(true);
    panel.showFSC();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

    sendEnter(&panel);
    panel.hideFSC();  // the video area's 3000 ms timer expiring
    EXPECT_TRUE(panel.isVisible());

    // Leaving starts the one-second timer and does not hide the panel at once, so it is still
    // visible two checks further down.
    sendLeave(&panel);
    EXPECT_TRUE(hideTimer->isActive());
    EXPECT_EQ(hideTimer->interval(), 1000);
    EXPECT_TRUE(panel.isVisible());
    QSignalSpy expired(hideTimer, &QTimer::timeout);
    // The wait ends as soon as the timer fires. The 10 seconds are only an upper limit for a slow
    // machine.
    ASSERT_TRUE(expired.wait(10000));
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(FullscreenPanel, ComingBackWithinTheDelayKeepsItShown)
{
    panel.setPanelActive(true);
    panel.showFSC();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    sendEnter(&panel);
    sendLeave(&panel);
    ASSERT_TRUE(hideTimer->isActive());
    // Entering again has two effects, checked in turn: the running timer stops, and the panel
    // counts as hovered, so hideFSC() leaves it visible.
    sendEnter(&panel);
    EXPECT_FALSE(hideTimer->isActive());
    panel.hideFSC();
    EXPECT_TRUE(panel.isVisible());
}

TEST_F(FullscreenPanel, InactivePanelIgnoresShowAndHover)
{
    panel.showFSC();
    EXPECT_FALSE(panel.isVisible());
    sendEnter(&panel);
    sendLeave(&panel);
    // Leaving an inactive panel must not start the timer either.
    EXPECT_FALSE(hideTimer->isActive());
}

TEST_F(FullscreenPanel, ButtonsEmitRequests)
{
    panel.setPanelActive(true);
    panel.showFSC();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy defullscreen(&panel, &FullscreenWidget::defullscreen);
    QSignalSpy play(&panel, &FullscreenWidget::playChanged);
    QSignalSpy mute(&panel, &FullscreenWidget::muteChanged);
    QSignalSpy multi(&panel, &FullscreenWidget::multiPlay);
    QSignalSpy previous(&panel, &FullscreenWidget::playPrevious);
    QSignalSpy next(&panel, &FullscreenWidget::playNext);
    // With all six spies in one array, each click can be checked for its own signal and for the
    // silence of the other five.
    QSignalSpy* all[] = {&defullscreen, &play, &mute, &multi, &previous, &next};

    const struct {
        const char* button;
        QSignalSpy* spy;
    } cases[] = {
        {"pushButton_defullscreen", &defullscreen},
        {"pushButton_play", &play},
        {"pushButton_volume", &mute},
        {"pushButton_multiply", &multi},
        {"pushButton_previous", &previous},
        {"pushButton_next", &next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        for (QSignalSpy* s : all)
            s->clear();
        auto* b = panel.findChild<QPushButton*>(c.button);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        for (QSignalSpy* s : all)
            EXPECT_EQ(s->count(), s == c.spy ? 1 : 0);
    }
    // The mute button only asks; the icon follows the owner's setter.
    EXPECT_EQ(panel.volumeIconPath(), volumeIconPath(50));
}

TEST_F(FullscreenPanel, VolumeReachesTheOwnerOnlyThroughItsSignal)
{
    auto* slider = panel.findChild<VlcWidgetVolumeSlider*>("widget_volume");
    ASSERT_NE(slider, nullptr);
    QSignalSpy volume(&panel, &FullscreenWidget::volumeCanged);
    // Set from code and not by a mouse action, the value is still reported, and exactly once.
    slider->setValue(90);
    ASSERT_EQ(volume.count(), 1);
    EXPECT_EQ(volume.at(0).at(0).toInt(), 90);
    EXPECT_EQ(panel.volume(), 90);

    panel.setMuteIcon(true);
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_EQ(panel.volumeIconPath(), volumeIconPath(0));
    panel.setMuteIcon(false);
    EXPECT_TRUE(slider->isEnabled());
    // Muting disabled the slider but kept its value, so the icon for 90 returns.
    EXPECT_EQ(panel.volumeIconPath(), volumeIconPath(90));
}

TEST_F(FullscreenPanel, DragIsClampedToTheScreenUnderTheCursor)
{
    panel.setPanelActive(true);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect r = screen->geometry();
    // 100 pixels from the corner leaves room for the short drag below, so that it is not clamped.
    panel.move(r.left() + 100, r.top() + 100);
    panel.showFSC();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Read back once the window is exposed, because the window system may place it elsewhere than
    // requested.
    const QPoint start = panel.pos();

    // Without a press on the panel a held-button move does nothing.
    dragTo(&panel, {10, 10}, start + QPoint(60, 10));
    EXPECT_EQ(panel.pos(), start);

    press(&panel, {10, 10}, start + QPoint(10, 10));
    dragTo(&panel, {30, 25}, start + QPoint(30, 25));
    // The panel keeps the point that was grabbed under the cursor: start + (30, 25) - (10, 10) =
    // start + (20, 15).
    EXPECT_EQ(panel.pos(), start + QPoint(20, 15));

    // Far past the right and bottom edges: stops at right() - width(), bottom() - height().
    const QPoint far(r.right() - 5, r.bottom() - 5);
    dragTo(&panel, {0, 0}, far);
    // QRect::right() is the last column inside the rectangle, so one column stays free. On a
    // screen 1920 wide, right() is 1919 and a panel of 900 stops at 1019, covering up to 1918. The
    // bottom works the same way.
    EXPECT_EQ(panel.pos(), QPoint(r.right() - panel.width(), r.bottom() - panel.height()));
}

}  // namespace

#include "test_controls.moc"
