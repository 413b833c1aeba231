// Video area: overlays and their auto-hide, drags, keys, fullscreen panel and loading overlay.
#include "fullscreenwidget.h"
#include "kivwidgetvideo.h"
#include "playcontroldlg.h"
#include "playtitledlg.h"
#include "videowidget.h"
#include "vlcinstance.h"
#include "vlcmediaplayer.h"
#include "widget_test_util.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Puts a KivWidgetVideo on screen, feeds it synthetic mouse and key events, and checks the
// overlays, cursor and signals that result. The fixture rebuilds the widget for each of its tests
// and starts with both bars hidden and the auto-hide timer stopped, so whatever is visible or
// running later was caused by the test. Move and resize signals are only spied on, never acted
// upon, so expected positions can be worked out from where the window already stands. The last two
// tests build their own widget because they need layout margins or full screen.
class VideoArea : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but TearDown still runs, so video has to be
    // assigned before the first ASSERT.
    void SetUp() override
    {
        host.resize(800, 450);
        host.move(100, 100);
        auto* layout = new QHBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        video = new KivWidgetVideo(&host);
        layout->addWidget(video);
        ASSERT_TRUE(showAndWait(&host));
        // The lookup goes by object name among direct children only, so renaming the timer or
        // moving it under another object fails the setup.
        hideTimer = video->findChild<QTimer*>("hideTimer", Qt::FindDirectChildrenOnly);
        ASSERT_NE(hideTimer, nullptr);
        window = video->videoWindow();
        ASSERT_NE(window, nullptr);
        // Start from hidden overlays and no pending auto-hide.
        window->showTitleBar(false);
        window->showControlBar(false);
        hideTimer->stop();
    }

    // The panel is reached through video, so this must run while host, which owns video, still
    // exists. As a fixture member, host is destroyed only after TearDown.
    void TearDown() override { video->fullscreenWidget()->deleteLater(); }

    PlayTitleDlg* title() const { return window->titleBar(); }
    PlayControlDlg* control() const { return window->controlBar(); }

    // Held by value, so its destruction also deletes video, its child. The pointers below are
    // borrowed and must not be deleted by a test.
    QWidget host;
    KivWidgetVideo* video = nullptr;
    VideoWidget* window = nullptr;
    QTimer* hideTimer = nullptr;
};

TEST_F(VideoArea, HoverShowsTheBarsAndTheTimerHidesThemAgain)
{
    hover(video, {400, 200});
    EXPECT_TRUE(title()->isVisible());
    EXPECT_TRUE(control()->isVisible());
    ASSERT_TRUE(hideTimer->isActive());
    // In milliseconds. Tests that need the bars to stay put for longer have to stop this timer or
    // mark a bar as hovered.
    EXPECT_EQ(hideTimer->interval(), 3000);

    // The bars sit on the video window's edges.
    const QPoint g = window->mapToGlobal(QPoint(0, 0));
    // Bar geometry is in screen coordinates, hence the mapped origin g. The title bar covers the
    // top 40 px over the full width.
    EXPECT_EQ(title()->geometry(), QRect(g, QSize(window->width(), 40)));
    // The control bar is aligned by its bottom edge: with a window 450 high and a bar 50 high, its
    // top would be 400 px below g.
    EXPECT_EQ(control()->pos(), QPoint(g.x(), g.y() + window->height() - control()->height()));
    EXPECT_EQ(control()->width(), window->width());

    // wait() runs the event loop, without which the timer could not fire, and returns at the first
    // timeout. The 15 s is only a ceiling for slow machines.
    QSignalSpy expired(hideTimer, &QTimer::timeout);
    ASSERT_TRUE(expired.wait(15000));
    EXPECT_FALSE(title()->isVisible());
    EXPECT_FALSE(control()->isVisible());
    EXPECT_EQ(video->cursor().shape(), Qt::BlankCursor);

    // Any movement in windowed playback brings the pointer back.
    hover(video, {402, 201});
    // The pointer moved just 2 px and 1 px from the last hover, inside the jitter box, so the
    // cursor must return even for movement too small to restart the timer.
    EXPECT_EQ(video->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(VideoArea, AHoveredBarIsNeverHidden)
{
    hover(video, {400, 200});
    // Hovering is tracked per bar: the timeout still hides the title bar, which received no enter
    // event.
    sendEnter(control());
    QSignalSpy expired(hideTimer, &QTimer::timeout);
    ASSERT_TRUE(expired.wait(15000));
    EXPECT_TRUE(control()->isVisible());
    EXPECT_FALSE(title()->isVisible());
    sendLeave(control());
}

TEST_F(VideoArea, JitterBoxAndBarBandsDoNotRestartTheTimer)
{
    // Each limit is tried from both sides: 10 px against 11 px of movement, y 40 against 41 below
    // the title bar, and y 400 against 399 above the control bar.
    const struct {
        QPoint first, second;
        bool restarts;
    } cases[] = {
        {{400, 200}, {410, 210}, false},  // within 10 px on both axes
        {{400, 200}, {390, 190}, false}, {{400, 200}, {411, 200}, true},  // 11 px on one axis
        {{400, 200}, {400, 189}, true},  {{400, 200}, {600, 40}, false},  // under the title bar
        {{400, 200}, {600, 400}, false},  // under the control bar (height - 50)
        {{400, 200}, {600, 41}, true},   {{400, 200}, {600, 399}, true},
    };
    // The control bar band depends on the height, 450 - 50 = 400, so the y values in the table
    // hold only for this size.
    ASSERT_EQ(video->height(), 450);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.second.x() << "," << c.second.y());
        // Without this step, the previous case could leave its last-shown point within 10 px of
        // c.first, and the hover on c.first would then not start the timer.
        hover(video, {50, 300});  // move the last-shown point away first
        hover(video, c.first);
        ASSERT_TRUE(hideTimer->isActive());
        // Clears what the first hover caused, while the widget keeps its last-shown point.
        // Anything active or visible afterwards comes from the second hover alone.
        hideTimer->stop();
        window->showTitleBar(false);
        window->showControlBar(false);
        hover(video, c.second);
        EXPECT_EQ(hideTimer->isActive(), c.restarts);
        EXPECT_EQ(title()->isVisible(), c.restarts);
    }
}

TEST_F(VideoArea, ReleaseRestartsTheTimer)
{
    // No move is sent between press and release, so hovering cannot be what starts the timer.
    press(video, {400, 200}, video->mapToGlobal(QPoint(400, 200)));
    release(video, {400, 200}, video->mapToGlobal(QPoint(400, 200)));
    EXPECT_TRUE(hideTimer->isActive());
    EXPECT_EQ(video->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(VideoArea, CentreDragMovesTheWindowEdgeDragResizesIt)
{
    QSignalSpy moves(video, &KivWidgetVideo::videoWidgetMove);
    QSignalSpy resizes(video, &KivWidgetVideo::videoWidgetResize);
    const QPoint origin = host.pos();
    const QPoint p(400, 200);
    press(video, p, video->mapToGlobal(p));
    // The moves carry no held button, yet the drag goes on: it has to be remembered from the
    // press, not read from the button state of each move.
    dragTo(video, p + QPoint(15, 7), video->mapToGlobal(p + QPoint(15, 7)), Qt::NoButton);
    dragTo(video, p + QPoint(40, -20), video->mapToGlobal(p + QPoint(40, -20)), Qt::NoButton);
    release(video, p + QPoint(40, -20), video->mapToGlobal(p + QPoint(40, -20)));
    ASSERT_EQ(moves.count(), 2);
    EXPECT_EQ(moves.at(0).at(0).toPoint(), origin + QPoint(15, 7));
    // Move requests are absolute window positions measured from the press point. The second is
    // origin + (40, -20), not the first result plus another step.
    EXPECT_EQ(moves.at(1).at(0).toPoint(), origin + QPoint(40, -20));
    EXPECT_EQ(resizes.count(), 0);

    // 2 px inside the right and bottom edges of the 800 x 450 area, so the press starts a resize
    // instead of a move.
    const QPoint corner(798, 448);
    press(video, corner, video->mapToGlobal(corner));
    dragTo(video, corner + QPoint(4, 2), video->mapToGlobal(corner + QPoint(4, 2)));
    dragTo(video, corner + QPoint(9, 2), video->mapToGlobal(corner + QPoint(9, 2)));
    release(video, corner, video->mapToGlobal(corner));
    ASSERT_EQ(resizes.count(), 2);
    EXPECT_EQ(resizes.at(0), (QList<QVariant> {33, QPoint(4, 2)}));
    // Resize requests carry the step since the previous event, unlike moves: (9, 2) - (4, 2) = (5,
    // 0).
    EXPECT_EQ(resizes.at(1), (QList<QVariant> {33, QPoint(5, 0)}));
    EXPECT_EQ(moves.count(), 2);

    // Within the jitter box of the last shown point the edge cursor stays.
    hover(video, {8, 200});
    // 6 px from the previous hover, so the edge cursor must not depend on the timer being
    // restarted.
    hover(video, {2, 200});
    EXPECT_EQ(video->cursor().shape(), Qt::SizeHorCursor);
}

TEST_F(VideoArea, BarsRequestMovesOfTheWindowsTopLeft)
{
    QSignalSpy moves(video, &KivWidgetVideo::videoWidgetMove);
    QSignalSpy resizes(video, &KivWidgetVideo::videoWidgetResize);
    window->showControlBar(true);
    PlayControlDlg* bar = control();
    const QPoint start = bar->pos();
    // 5 px above the bar's bottom still counts as a move. With a bar 50 high and a video area 450
    // high, the expected y below is start.y + 4 + 50 - 450, which is 396 px above the bar's
    // starting top.
    const QPoint p(300, bar->height() - 5);
    press(bar, p, start + p);
    dragTo(bar, p + QPoint(10, 4), start + p + QPoint(10, 4));
    ASSERT_EQ(moves.count(), 1);
    // The bar reports its bottom-left; the video area turns that into the top-left.
    EXPECT_EQ(moves.at(0).at(0).toPoint(),
              start + QPoint(10, 4) + QPoint(0, bar->height() - video->height()));

    // 1 px from the left and 2 px from the bottom, which makes this a resize. The offset is passed
    // on unchanged, since a step needs no conversion from bar to window.
    const QPoint left(1, bar->height() - 2);
    press(bar, left, start + left);
    dragTo(bar, left + QPoint(-6, 3), start + left + QPoint(-6, 3));
    ASSERT_EQ(resizes.count(), 1);
    EXPECT_EQ(resizes.at(0), (QList<QVariant> {31, QPoint(-6, 3)}));
}

TEST_F(VideoArea, PlaybackKeys)
{
    QSignalSpy play(video, &KivWidgetVideo::playChanged);
    QSignalSpy slower(video, &KivWidgetVideo::playSlower);
    QSignalSpy faster(video, &KivWidgetVideo::playFaster);
    // Six keys are clicked but each signal may fire just once, so the remaining keys must not
    // trigger any of the three.
    const Qt::Key keys[] = {Qt::Key_Space, Qt::Key_Left,   Qt::Key_Right,
                            Qt::Key_Up,    Qt::Key_Escape, Qt::Key_A};
    for (Qt::Key k : keys)
        QTest::keyClick(video, k);
    EXPECT_EQ(play.count(), 1);
    EXPECT_EQ(slower.count(), 1);
    EXPECT_EQ(faster.count(), 1);
}

TEST_F(VideoArea, RequestsOfTheBarsAndPanelAreForwarded)
{
    QSignalSpy closeReq(window, &VideoWidget::closeRequested);
    QSignalSpy minReq(window, &VideoWidget::minimizeRequested);
    QSignalSpy maxReq(window, &VideoWidget::maximizeRequested);
    QSignalSpy windowPlay(window, &VideoWidget::playChanged);
    QSignalSpy areaPlay(video, &KivWidgetVideo::playChanged);
    QSignalSpy defullscreen(video, &KivWidgetVideo::defullscreen);
    QSignalSpy multi(video, &KivWidgetVideo::multiPlay);

    // Buttons are found by object name, so renaming one in a bar or the panel needs the same
    // change here.
    title()->findChild<QPushButton*>("pushButton_4")->click();
    title()->findChild<QPushButton*>("pushButton_2")->click();
    title()->findChild<QPushButton*>("pushButton_3")->click();
    QTest::keyClick(control(), Qt::Key_Space);
    FullscreenWidget* panel = video->fullscreenWidget();
    panel->findChild<QPushButton*>("pushButton_defullscreen")->click();
    panel->findChild<QPushButton*>("pushButton_play")->click();
    panel->findChild<QPushButton*>("pushButton_multiply")->click();

    EXPECT_EQ(closeReq.count(), 1);
    EXPECT_EQ(minReq.count(), 1);
    EXPECT_EQ(maxReq.count(), 1);
    // Play is requested twice, by a key on the control bar and by the panel's button. Each of the
    // two play signals must count one, so neither may report both requests.
    EXPECT_EQ(windowPlay.count(), 1);
    EXPECT_EQ(areaPlay.count(), 1);
    EXPECT_EQ(defullscreen.count(), 1);
    EXPECT_EQ(multi.count(), 1);
}

TEST_F(VideoArea, FullscreenModeShowsTitleAndPanelButNotTheControlBar)
{
    FullscreenWidget* panel = video->fullscreenWidget();
    // The panel is placed from the size passed in, not from the real screen: a panel 600 x 60
    // would land at x = (1920 - 600) / 2 = 660 and y = 1080 - 120 = 960.
    video->showFullscreenPanel(0, QPoint(1920, 1080));
    // Its 3 s would run out during a slow exposure and hide the panel.
    EXPECT_TRUE(hideTimer->isActive());
    hideTimer->stop();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 20000));
    EXPECT_EQ(panel->pos(), QPoint((1920 - panel->width()) / 2, 1080 - 2 * panel->height()));

    // Hides the panel directly, which leaves fullscreen mode armed. The next hover must therefore
    // bring it back along with the title bar.
    panel->hide();
    window->showControlBar(false);
    hover(video, {400, 200});
    EXPECT_TRUE(title()->isVisible());
    EXPECT_FALSE(control()->isVisible());
    EXPECT_TRUE(panel->isVisible());

    video->hideFullscreenPanel();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(hideTimer->isActive());
    // Disarmed: hovering no longer brings the panel back.
    hover(video, {200, 300});
    // The hover was 200 px away from the previous one, well outside the jitter box, so it does
    // take effect; the control bar showing up confirms that.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(control()->isVisible());
}

TEST_F(VideoArea, LoadingOverlayStartsOnceAndHides)
{
    QMovie* movie = window->loadingMovie();
    // The running state and the started count below mean nothing if the animation failed to load,
    // so stop here in that case.
    ASSERT_TRUE(movie->isValid());
    QSignalSpy started(movie, &QMovie::started);
    QWidget* overlay = window->loadingWidget();

    window->setLoading(true);
    // A repeated request must leave the running animation alone; restarting it would emit started
    // a second time.
    window->setLoading(true);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(movie->state(), QMovie::Running);
    EXPECT_TRUE(overlay->isVisible());
    const QPoint g = window->mapToGlobal(QPoint(0, 0));
    // The offsets from the window's centre are fixed and do not follow the overlay's size. For a
    // window of 800 x 450 the overlay sits at (332, 163) from its top-left.
    EXPECT_EQ(overlay->pos(),
              QPoint(g.x() + window->width() / 2 - 68, g.y() + window->height() / 2 - 62));

    window->setLoadingText("获取播放地址...");
    EXPECT_EQ(overlay->findChild<QLabel*>("label_tip")->text(), "获取播放地址...");

    // Loading is a plain flag, not a counter: one false ends it after two trues.
    window->setLoading(false);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(movie->state(), QMovie::NotRunning);
}

TEST_F(VideoArea, RenderWindowIsOfferedUntilReleased)
{
    const WId id = video->request();
    EXPECT_NE(id, WId(0));
    EXPECT_EQ(window->winId(), id);
    // From here on the area offers no render window, and the fixture's window pointer must not be
    // used any more.
    video->release();
    EXPECT_EQ(video->videoWindow(), nullptr);
    EXPECT_EQ(video->request(), WId(0));
}

TEST_F(VideoArea, PlayerStateAndSettersReachBothSurfaces)
{
    // Dummy interface and outputs let the player exist without a real sound device or video
    // output. Nothing is played; the test emits the player's signals itself.
    VlcInstance instance(
        QStringList {"--intf=dummy", "--no-media-library", "--aout=dummy", "--vout=dummy"});
    // Declared after the instance it uses, so it is destroyed first.
    VlcMediaPlayer player(&instance);
    video->attachPlayer(&player);
    FullscreenWidget* panel = video->fullscreenWidget();

    emit player.playing();
    QCoreApplication::processEvents();
    EXPECT_EQ(control()->playIconPath(), ":/toolbar/pixmaps/pause.svg");
    EXPECT_EQ(panel->playIconPath(), ":/toolbar/pixmaps/pause.svg");
    emit player.end();
    // Checked without running the event loop, unlike the playing case above, so end() has to be
    // handled within the emit itself.
    EXPECT_EQ(control()->playIconPath(), ":/toolbar/pixmaps/play.svg");
    EXPECT_EQ(panel->playIconPath(), ":/toolbar/pixmaps/play.svg");

    video->setSpeedText("1.5x");
    EXPECT_EQ(control()->findChild<QPushButton*>("pushButton_multiply")->text(), "1.5x");
    EXPECT_EQ(panel->findChild<QPushButton*>("pushButton_multiply")->text(), "1.5x");

    video->setVolumeLevel(20);
    EXPECT_EQ(video->fullscreenVolume(), 20);
    EXPECT_EQ(control()->volumeIconPath(), ":/toolbar/pixmaps/volume-low.svg");
    EXPECT_EQ(panel->volumeIconPath(), ":/toolbar/pixmaps/volume-low.svg");
    // The mute icon replaces the level icon although the volume was left at 20.
    video->setMuteIcon(true);
    EXPECT_EQ(control()->volumeIconPath(), ":/toolbar/pixmaps/volume-muted.svg");
    EXPECT_EQ(panel->volumeIconPath(), ":/toolbar/pixmaps/volume-muted.svg");

    // The speed menu opens relative to the speed button of the surface in use.
    const QPoint above(0, -30);
    // The offset is in the button's own coordinates, so (0, -30) means 30 px above its top-left
    // corner, wherever the surface currently is.
    EXPECT_EQ(video->speedButtonGlobalPos(above),
              control()->findChild<QPushButton*>("pushButton_multiply")->mapToGlobal(above));
    EXPECT_EQ(video->fullscreenSpeedButtonGlobalPos(above),
              panel->findChild<QPushButton*>("pushButton_multiply")->mapToGlobal(above));

    window->setQualityText("高清");
    EXPECT_EQ(control()->findChild<QPushButton*>("pushButton_mod")->text(), "高清");
    // Done while the player is still alive: both player and instance are destroyed when the test
    // body ends, before TearDown.
    video->release();
}

TEST(VideoAreaInset, CentreDragMovesTheWindowByTheMouseMovementOnly)
{
    // The video area need not sit at the window's origin; the window must
    // still follow the mouse without a jump.
    QWidget host;
    host.resize(640, 360);
    host.move(200, 150);
    auto* layout = new QHBoxLayout(&host);
    layout->setContentsMargins(10, 20, 10, 20);
    auto* video = new KivWidgetVideo(&host);
    layout->addWidget(video);
    ASSERT_TRUE(showAndWait(&host));
    // Confirms that the inset is real. The fixture has no margins, so its drag test could not tell
    // the video area's origin from the window's.
    ASSERT_EQ(video->pos(), QPoint(10, 20));

    QSignalSpy moves(video, &KivWidgetVideo::videoWidgetMove);
    const QPoint p(300, 150);
    press(video, p, video->mapToGlobal(p));
    dragTo(video, p + QPoint(25, -12), video->mapToGlobal(p + QPoint(25, -12)));
    release(video, p, video->mapToGlobal(p));
    ASSERT_EQ(moves.count(), 1);
    // A position based on the video area's origin would be off by the inset: with the window at
    // (200, 150) the request must be (225, 138), not (235, 158).
    EXPECT_EQ(moves.at(0).at(0).toPoint(), host.pos() + QPoint(25, -12));
    video->fullscreenWidget()->deleteLater();
}

TEST(VideoAreaFullScreen, EdgesAndCentreAreInert)
{
    KivWidgetVideo video;
    // The video area is itself the top-level window here, with no host around it.
    video.showFullScreen();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&video));
    ASSERT_TRUE(video.isFullScreen());
    for (const QPoint& p :
         {QPoint(0, 0), QPoint(2, 300), QPoint(video.width() / 2, video.height() / 2),
          QPoint(video.width() - 1, video.height() - 1)}) {
        SCOPED_TRACE(testing::Message() << p.x() << "," << p.y());
        // Full screen turns off every region tried, including corners and edges that would start a
        // resize in a window.
        EXPECT_EQ(video.hitTest(p), 0);
    }

    QSignalSpy moves(&video, &KivWidgetVideo::videoWidgetMove);
    QSignalSpy resizes(&video, &KivWidgetVideo::videoWidgetResize);
    // Centre and edge drags alike only report region 0, which the owner ignores.
    const QPoint centre(video.width() / 2, video.height() / 2);
    press(&video, centre, video.mapToGlobal(centre));
    dragTo(&video, centre + QPoint(20, 0), video.mapToGlobal(centre + QPoint(20, 0)));
    release(&video, centre, video.mapToGlobal(centre));
    press(&video, {1, 1}, video.mapToGlobal(QPoint(1, 1)));
    dragTo(&video, {4, 1}, video.mapToGlobal(QPoint(4, 1)));
    release(&video, {4, 1}, video.mapToGlobal(QPoint(4, 1)));
    EXPECT_EQ(moves.count(), 0);
    // One drag step from the centre and one from the corner. Even the centre drag arrives as a
    // resize with region 0, and no move is requested.
    ASSERT_EQ(resizes.count(), 2);
    for (const auto& args : resizes)
        EXPECT_EQ(args.at(0).toInt(), 0);
    // No fixture cleans up here, so the panel is scheduled for deletion while video, a local, can
    // still be asked for it.
    video.fullscreenWidget()->deleteLater();
}

}  // namespace
