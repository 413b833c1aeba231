// The main window's own states: fullscreen, maximize, frameless moving and
// resizing, and the events that keep the floating bars in step with it.
#include "simpleplayer.h"
#include "ui_simpleplayer.h"

#include "kivwidgetvideo.h"
#include "regioncode.h"
#include "videowidget.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QtDebug>

#include <utility>

void SimplePlayer::on_fullscreen_clicked()
{
    // Detached means fullscreen here: the window state can still say
    // fullscreen for a moment after leaving, and a quick second key then
    // left it again instead of entering.
    if (ui->video->isWindow())
        leaveFullscreen();
    else
        enterFullscreen();
}

void SimplePlayer::fullscreenChanged()
{
    leaveFullscreen();
}

void SimplePlayer::enterFullscreen()
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::screens().value(0);
    const QRect r = screen ? screen->geometry() : QRect();
    KivWidgetVideo* video = ui->video;
    video->showFullscreenPanel(r.left(), QPoint(r.width(), r.height()));
    video->setWindowFlags(Qt::Window);
    // Covering the screen ourselves also puts the window on the cursor's
    // screen for window managers that fullscreen where the window already is,
    // and is all there is under X servers without a window manager.
    video->setGeometry(r);
    video->showFullScreen();
    video->move(r.topLeft());
    hide();
}

void SimplePlayer::leaveFullscreen()
{
    show();
    KivWidgetVideo* video = ui->video;
    video->hideFullscreenPanel();
    // Under a window manager the fullscreen state outlives the flags: cleared
    // first, else the area keeps the screen's size inside the window.
    video->setWindowState(video->windowState() & ~Qt::WindowFullScreen);
    video->setWindowFlags(Qt::SubWindow);
    video->showNormal();
    fitVideoArea();
}

// Puts the video area back into its cell of the window's layout.
void SimplePlayer::fitVideoArea()
{
    KivWidgetVideo* video = ui->video;
    if (video->isWindow())
        return;
    ui->horizontalLayout_2->invalidate();
    ui->horizontalLayout_2->activate();
    // The native window may still have the screen's size from the window
    // manager while Qt believes it has the cell's: a real change makes Qt
    // tell the X server again.
    const QRect cell = video->geometry();
    video->setGeometry(cell.adjusted(0, 0, 0, -1));
    video->setGeometry(cell);
    video->videoWindow()->showTitleBar(true);
    video->videoWindow()->showControlBar(true);
}

void SimplePlayer::onMaximizeRequested()
{
    if (!ui->video->isFullScreen() && !isHidden()) {
        if (isMaximized())
            showNormal();
        else
            showMaximized();
    } else {
        leaveFullscreen();
    }
}

void SimplePlayer::onVideoWidgetMove(QPoint pos)
{
    if (isMaximized() || isFullScreen())
        return;
    move(pos);
}

void SimplePlayer::onVideoWidgetResize(int region, QPoint offset)
{
    if (isMaximized() || isFullScreen())
        return;
    QRect g = geometry();
    switch (static_cast<RegionCode::Code>(region)) {
    case RegionCode::TopLeft:
        g.setTopLeft(g.topLeft() + offset);
        break;
    case RegionCode::Top:
        g.setTop(g.top() + offset.y());
        break;
    case RegionCode::TopRight:
        g.setTopRight(g.topRight() + offset);
        break;
    case RegionCode::Left:
        g.setLeft(g.left() + offset.x());
        break;
    case RegionCode::Right:
        g.setRight(g.right() + offset.x());
        break;
    case RegionCode::BottomLeft:
        g.setBottomLeft(g.bottomLeft() + offset);
        break;
    case RegionCode::Bottom:
        g.setBottom(g.bottom() + offset.y());
        break;
    case RegionCode::BottomRight:
        g.setBottomRight(g.bottomRight() + offset);
        break;
    default:
        break;
    }
    setGeometry(g);
}

bool SimplePlayer::event(QEvent* e)
{
    KivWidgetVideo* video = ui ? ui->video : nullptr;
    if (video) {
        VideoWidget* videoWindow = video->videoWindow();
        switch (e->type()) {
        case QEvent::Show:
            video->restartHideTimer();
            // A message asked for before the window was up, placed once it has its geometry.
            if (!pendingTip.isEmpty())
                QTimer::singleShot(0, this, [this] {
                    const QString text = std::exchange(pendingTip, QString());
                    if (!text.isEmpty())
                        showTip(text, pendingTipKind);
                });
            Q_FALLTHROUGH();
        case QEvent::WindowStateChange: {
            // Minimised: the bars go with the window at once, hovered or not.
            if (isMinimized())
                videoWindow->hideOverlays();
            video->setFocus(Qt::OtherFocusReason);
            const Qt::WindowStates s = windowState();
            const bool big = s == Qt::WindowMaximized || s == Qt::WindowFullScreen ||
                             s == (Qt::WindowMaximized | Qt::WindowFullScreen);
            videoWindow->setMaximizedIcon(big);
            break;
        }
        case QEvent::Hide:
            videoWindow->setMaximizedIcon(true);
            break;
        case QEvent::Move:
            videoWindow->placeLoading();
            videoWindow->showTitleBar(true);
            videoWindow->showControlBar(true);
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
                e->accept();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QMainWindow::event(e);
}

bool SimplePlayer::eventFilter(QObject* watched, QEvent* e)
{
    // A window manager that lets go of the former fullscreen window late
    // sizes it to the screen inside the window: it goes back to its cell.
    if (e->type() == QEvent::Resize && watched == ui->video && !ui->video->isWindow() &&
        !ui->widget->rect().contains(ui->video->geometry()))
        QTimer::singleShot(0, this, &SimplePlayer::fitVideoArea);
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Escape && ui->video->isFullScreen()) {
            leaveFullscreen();
            return true;
        }
        if (key == Qt::Key_Space)
            qDebug() << "eventFilter";
    } else if (e->type() == QEvent::MouseButtonDblClick && watched == ui->video &&
               static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        if (ui->video->isFullScreen())
            leaveFullscreen();
        else
            enterFullscreen();
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

void SimplePlayer::mouseReleaseEvent(QMouseEvent* e)
{
    setCursor(Qt::ArrowCursor);
    QMainWindow::mouseReleaseEvent(e);
}
