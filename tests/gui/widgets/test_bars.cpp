// Region codes, the floating bars' drag requests and the dialogs' caption bar.
#include "customtitlebar.h"
#include "playtitledlg.h"
#include "regioncode.h"
#include "resizewidget.h"
#include "widget_test_util.h"

#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Feeds hand-picked points and synthetic mouse events to the bars and compares region codes,
// cursors and emitted signals with fixed numbers. A region code is a row digit followed by a
// column digit, so 11 is top left, 22 the centre and 33 bottom right, while 0 stands for a spot
// that grabs nothing. The drag tests build on those codes: the region under the press decides
// whether later moves come out as widgetMove or widgetResize. The caption bar tests show their
// dialog first, because the visibility of its buttons means nothing before that.
struct RegionCase {
    QPoint p;
    int code;
};

TEST(RegionCode, ClassifiesCornersEdgesCentreAndOutside)
{
    const QSize size(100, 60);
    // The rows sit on both sides of each boundary. For 100x60 the near bands cover 0 to 4, and the
    // far bands start above width - 5 = 95 and height - 5 = 55. So x = 95 is still the middle
    // column and x = 96 the right one.
    const RegionCase cases[] = {
        {{0, 0}, 11},
        {{4, 4}, 11},
        {{5, 5}, 22},
        {{50, 0}, 12},
        {{99, 0}, 13},
        {{95, 30}, 22},
        {{96, 30}, 23},
        {{0, 30}, 21},
        {{4, 55}, 21},
        {{0, 59}, 31},
        {{50, 55}, 22},
        {{50, 56}, 32},
        {{99, 59}, 33},
        {{95, 4}, 12},
        {{96, 56}, 33},
        // Outside the widget (a grabbed mouse), points fall into the nearest band.
        {{-10, -10}, 11},
        {{200, 30}, 23},
        {{50, 100}, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "point " << c.p.x() << "," << c.p.y());
        EXPECT_EQ(RegionCode::classify(c.p, size), c.code);
    }
}

TEST(RegionCode, CursorPerRegion)
{
    // Opposite corners share a diagonal cursor: 11 with 33, and 13 with 31. The centre, the inert
    // code 0 and a code outside the grid (45) fall back to the arrow.
    const struct {
        int code;
        Qt::CursorShape shape;
    } cases[] = {
        {11, Qt::SizeFDiagCursor}, {33, Qt::SizeFDiagCursor}, {13, Qt::SizeBDiagCursor},
        {31, Qt::SizeBDiagCursor}, {12, Qt::SizeVerCursor},   {32, Qt::SizeVerCursor},
        {21, Qt::SizeHorCursor},   {23, Qt::SizeHorCursor},   {22, Qt::ArrowCursor},
        {0, Qt::ArrowCursor},      {45, Qt::ArrowCursor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RegionCode::cursorFor(c.code), c.shape);
    }
}

TEST(ResizeWidgetHitTest, InertBandsOfTitleAndControlBars)
{
    ResizeWidget title;
    title.setResizeMode(ResizeWidget::TopBar);
    title.resize(200, 40);
    ResizeWidget control;
    control.setResizeMode(ResizeWidget::BottomBar);
    control.resize(200, 49);

    // The mode's inert zone wins over the edge bands: {2, 35} on the title bar would otherwise be
    // 21. On the control bar height - 5 = 44, and the bottom row starts above 44, so y = 44 is the
    // single line that yields middle-row codes and with them the centre code 22.
    const struct {
        ResizeWidget* w;
        QPoint p;
        int code;
    } cases[] = {
        // Title bar: the lowest 10 pixels (y > 30) never grab.
        {&title, {2, 2}, 11},
        {&title, {100, 0}, 12},
        {&title, {198, 20}, 23},
        {&title, {100, 30}, 22},
        {&title, {100, 31}, 0},
        {&title, {2, 35}, 0},
        {&title, {199, 39}, 0},
        // Control bar: only its lowest band (y >= height - 5) reacts.
        {&control, {2, 43}, 0},
        {&control, {100, 0}, 0},
        {&control, {2, 44}, 21},
        {&control, {100, 44}, 22},
        {&control, {198, 44}, 23},
        {&control, {2, 45}, 31},
        {&control, {100, 48}, 32},
        {&control, {198, 46}, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.w == &title ? "title " : "control ") << c.p.x() << "," << c.p.y());
        EXPECT_EQ(c.w->hitTest(c.p), c.code);
    }
}

class ResizeWidgetDrag : public ::testing::Test {
protected:
    void SetUp() override
    {
        bar.setResizeMode(ResizeWidget::TopBar);
        bar.resize(200, 40);
        // global() repeats this position as a constant, so the two must change together.
        bar.move(300, 200);
    }

    QPoint global(const QPoint& local) const { return QPoint(300, 200) + local; }

    ResizeWidget bar;
    // The spies are declared after the bar, so they are built after it and destroyed before it.
    // They also record during SetUp, and the exact counts in the tests rely on the setup emitting
    // nothing.
    QSignalSpy moves {&bar, &ResizeWidget::widgetMove};
    QSignalSpy resizes {&bar, &ResizeWidget::widgetResize};
};

TEST_F(ResizeWidgetDrag, CentreDragMovesRelativeToThePress)
{
    const QPoint start = bar.pos();
    // {100, 15} lies in the centre region of the 200x40 bar, which makes the drag a move and not a
    // resize.
    press(&bar, {100, 15}, global({100, 15}));
    const QPoint steps[] = {{10, 5}, {30, 35}, {25, 45}};
    for (const QPoint& d : steps)
        dragTo(&bar, QPoint(100, 15) + d, global(QPoint(100, 15) + d));

    ASSERT_EQ(moves.count(), 3);
    // Each report is the starting position plus the whole travel since the press, not since the
    // last event: step 1 gives (300, 200) + (30, 35) = (330, 235). The last step reaches local y =
    // 15 + 45 = 60, below the 40-pixel bar, and is still reported as a move.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(moves.at(i).at(0).toPoint(), start + steps[i]) << "step " << i;
    EXPECT_EQ(resizes.count(), 0);
}

TEST_F(ResizeWidgetDrag, EdgeDragReportsMovementSinceThePreviousEvent)
{
    // x = 198 is above 200 - 5 = 195, so the press lands in the right edge, region 23.
    press(&bar, {198, 20}, global({198, 20}));
    dragTo(&bar, {201, 20}, global({201, 20}));
    dragTo(&bar, {209, 22}, global({209, 22}));
    dragTo(&bar, {209, 22}, global({209, 22}));

    ASSERT_EQ(resizes.count(), 3);
    // Unlike a move, a resize reports the difference to the previous event: 201 - 198 = 3, then
    // 209 - 201 = 8 and 22 - 20 = 2. The repeated position gives a zero step that is still
    // emitted.
    const QPoint expected[] = {{3, 0}, {8, 2}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(resizes.at(i).at(0).toInt(), 23);
        EXPECT_EQ(resizes.at(i).at(1).toPoint(), expected[i]) << "step " << i;
    }
    EXPECT_EQ(moves.count(), 0);
}

TEST_F(ResizeWidgetDrag, PressInTheInertBandReportsRegionZero)
{
    press(&bar, {100, 35}, global({100, 35}));
    dragTo(&bar, {120, 35}, global({120, 35}));
    // A drag from the inert band is not swallowed: it arrives as a resize with code 0, so a
    // receiver has to cope with a region that names no edge.
    ASSERT_EQ(resizes.count(), 1);
    EXPECT_EQ(resizes.at(0).at(0).toInt(), 0);
    EXPECT_EQ(moves.count(), 0);
}

TEST_F(ResizeWidgetDrag, OnlyALeftPressStartsADragAndReleaseEndsIt)
{
    // The same spot drags after a left press, so the button alone makes the difference here.
    press(&bar, {100, 15}, global({100, 15}), Qt::RightButton);
    dragTo(&bar, {110, 15}, global({110, 15}));
    EXPECT_EQ(moves.count(), 0);

    press(&bar, {100, 15}, global({100, 15}));
    release(&bar, {100, 15}, global({100, 15}));
    // This move follows a complete press and release, so it shows that the release forgets the
    // press.
    dragTo(&bar, {110, 15}, global({110, 15}));
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(resizes.count(), 0);
}

TEST_F(ResizeWidgetDrag, HoverOnlyChangesTheCursor)
{
    hover(&bar, {198, 20});
    EXPECT_EQ(bar.cursor().shape(), Qt::SizeHorCursor);
    hover(&bar, {2, 2});
    EXPECT_EQ(bar.cursor().shape(), Qt::SizeFDiagCursor);
    // The pointer comes from a corner with a diagonal cursor, so this also shows that the inert
    // band sets the arrow again and does not keep the last shape.
    hover(&bar, {100, 35});
    EXPECT_EQ(bar.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(resizes.count(), 0);
}

TEST(ResizeWidgetBottomBar, MoveReportsTheBottomLeft)
{
    ResizeWidget bar;
    bar.setResizeMode(ResizeWidget::BottomBar);
    bar.resize(200, 49);
    bar.move(300, 600);
    QSignalSpy moves(&bar, &ResizeWidget::widgetMove);

    // y = 44 is the one line of a 49-pixel bottom bar that gives region 22 and so starts a move.
    press(&bar, {100, 44}, {400, 644});
    dragTo(&bar, {107, 47}, {407, 647});
    ASSERT_EQ(moves.count(), 1);
    // The bar's new top left would be (307, 603). In this mode the height is added, 603 + 49 =
    // 652, so a receiver gets the lower left corner and must not use it as a plain position.
    EXPECT_EQ(moves.at(0).at(0).toPoint(), QPoint(300 + 7, 600 + 3 + 49));
}

TEST(ResizeWidgetHover, EnterAndLeaveTrackHovering)
{
    ResizeWidget bar;
    EXPECT_FALSE(bar.isHovered());
    sendEnter(&bar);
    EXPECT_TRUE(bar.isHovered());
    sendLeave(&bar);
    EXPECT_FALSE(bar.isHovered());
}

TEST(PlayTitleDlg, CaptionButtonsRequestWindowActions)
{
    PlayTitleDlg title;
    ASSERT_TRUE(showAndWait(&title));
    QSignalSpy minimize(&title, &PlayTitleDlg::minimizeRequested);
    QSignalSpy maximize(&title, &PlayTitleDlg::maximizeRequested);
    QSignalSpy close(&title, &PlayTitleDlg::closeRequested);

    const struct {
        const char* button;
        QSignalSpy* spy;
    } cases[] = {{"pushButton_2", &minimize},
                 {"pushButton_3", &maximize},
                 {"pushButton_4", &close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = title.findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        // The spies are not cleared between rows, so the total before the click is kept. A click
        // that also set off another button's signal would raise the total by more than one.
        const int before = minimize.count() + maximize.count() + close.count();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(c.spy->count(), 1);
        EXPECT_EQ(minimize.count() + maximize.count() + close.count(), before + 1);
    }
    // The checkable maximise button requests again whatever its checked state.
    QTest::mouseClick(title.findChild<QPushButton*>("pushButton_3"), Qt::LeftButton);
    // One request comes from the loop and one from the click above.
    EXPECT_EQ(maximize.count(), 2);
}

class CaptionBar : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog.resize(400, 300);
        dialog.move(100, 100);
        // The dialog is the bar's parent and deletes it, so the fixture keeps a plain pointer and
        // must not delete it.
        bar = new CustomTitleBar(&dialog);
        bar->move(0, 0);
        bar->setTitleText("播放设置", 12);
        bar->setFixedWidth(dialog.width());
    }

    QPushButton* button(const char* name) { return bar->findChild<QPushButton*>(name); }

    QDialog dialog;
    CustomTitleBar* bar = nullptr;
};

TEST_F(CaptionBar, CloseOnlyLayoutStillDragsButNeverToggles)
{
    bar->setButtonLayout(2);
    // The dialog has to be shown before the checks below, since isVisible() is false for any child
    // of a hidden window and the three negative checks would then prove nothing.
    ASSERT_TRUE(showAndWait(&dialog));
    EXPECT_FALSE(button("minButton")->isVisible());
    EXPECT_FALSE(button("restoreButton")->isVisible());
    EXPECT_FALSE(button("maxButton")->isVisible());
    EXPECT_TRUE(button("closeButton")->isVisible());

    const QPoint start = dialog.pos();
    press(bar, {50, 10}, {250, 120});
    dragTo(bar, {80, 30}, {280, 140});
    dragTo(bar, {90, 30}, {290, 140});
    release(bar, {90, 30}, {290, 140});
    // The dialog moves by the travel from the press to the last move, 290 - 250 = 40 and 140 - 120
    // = 20. Adding up the offsets of both moves would give (70, 40).
    EXPECT_EQ(dialog.pos(), start + QPoint(40, 20));

    QSignalSpy maxSpy(bar, &CustomTitleBar::signalButtonMaxClicked);
    QSignalSpy restoreSpy(bar, &CustomTitleBar::signalButtonRestoreClicked);
    QTest::mouseDClick(bar, Qt::LeftButton, {}, {50, 10});
    EXPECT_EQ(maxSpy.count() + restoreSpy.count(), 0);

    QSignalSpy closeSpy(bar, &CustomTitleBar::signalButtonCloseClicked);
    QTest::mouseClick(button("closeButton"), Qt::LeftButton);
    EXPECT_EQ(closeSpy.count(), 1);
}

TEST_F(CaptionBar, DoubleClickTogglesMaximiseAndMaximisedBarDoesNotDrag)
{
    bar->setButtonLayout(1);
    ASSERT_TRUE(showAndWait(&dialog));
    QSignalSpy maxSpy(bar, &CustomTitleBar::signalButtonMaxClicked);
    QSignalSpy restoreSpy(bar, &CustomTitleBar::signalButtonRestoreClicked);

    // Nothing is connected to the signals, so the dialog itself is never maximised. The bar swaps
    // its two buttons on its own, and that state decides what the next double click asks for.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, {50, 10});
    EXPECT_EQ(maxSpy.count(), 1);
    EXPECT_FALSE(button("maxButton")->isVisible());
    EXPECT_TRUE(button("restoreButton")->isVisible());

    // Shown maximised: a drag leaves the parent where it is.
    const QPoint start = dialog.pos();
    press(bar, {50, 10}, {250, 120});
    dragTo(bar, {80, 30}, {280, 140});
    release(bar, {80, 30}, {280, 140});
    EXPECT_EQ(dialog.pos(), start);

    QTest::mouseDClick(bar, Qt::LeftButton, {}, {50, 10});
    EXPECT_EQ(restoreSpy.count(), 1);
    EXPECT_TRUE(button("maxButton")->isVisible());
    EXPECT_FALSE(button("restoreButton")->isVisible());
}

}  // namespace
