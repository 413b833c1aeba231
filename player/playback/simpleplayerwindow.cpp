// The main window's own states: fullscreen, maximize, frameless moving and
// resizing, and the events that keep the floating bars in step with it.
#include "simpleplayer.h"
#include "ui_simpleplayer.h"

#include "kivwidgetvideo.h"
#include "regioncode.h"
#include "videowidget.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QtDebug>

#include <utility>

void SimplePlayer::on_fullscreen_clicked()
{
    // Decided by where the area is: the window state can still say
    // fullscreen for a moment after leaving, and a quick second key then
    // left it again instead of entering.
    if (videoInFullscreen())
        leaveFullscreen();
    else
        enterFullscreen();
}

void SimplePlayer::fullscreenChanged()
{
    leaveFullscreen();
}

bool SimplePlayer::videoInFullscreen() const
{
    return fullscreenHost && ui->video->window() == fullscreenHost;
}

// The area moves between two windows of ours as a child and never becomes a
// top-level window itself: a window manager letting go of such a window late
// unmapped it, or framed it as a window of its own, after it had gone back
// into the main window, and the picture stayed black. A new window each time:
// one shown again soon after it was hidden could be asked for the keyboard
// before the X server had it on screen again, and was refused.
QWidget* SimplePlayer::createFullscreenWindow()
{
    auto* host = new QWidget(this, Qt::Window | Qt::FramelessWindowHint);
    host->setObjectName(QStringLiteral("fullscreenHost"));
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, Qt::black);
    host->setPalette(pal);
    host->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    // Named as the main window in task lists, also when the file changes.
    host->setWindowTitle(windowTitle());
    connect(this, &QWidget::windowTitleChanged, host, &QWidget::setWindowTitle);
    return host;
}

void SimplePlayer::enterFullscreen()
{
    if (videoInFullscreen())
        return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::screens().value(0);
    const QRect r = screen ? screen->geometry() : QRect();
    KivWidgetVideo* video = ui->video;
    QWidget* host = fullscreenHost = createFullscreenWindow();
    video->showFullscreenPanel(r.left(), QPoint(r.width(), r.height()));
    host->layout()->addWidget(video);
    video->show();
    // Covering the screen ourselves also puts the window on the cursor's
    // screen for window managers that fullscreen where the window already is,
    // and is all there is under X servers without a window manager.
    host->setGeometry(r);
    host->showFullScreen();
    host->move(r.topLeft());
    host->activateWindow();
    video->setFocus(Qt::OtherFocusReason);
    hide();
}

void SimplePlayer::leaveFullscreen()
{
    if (!videoInFullscreen())
        return;
    show();
    KivWidgetVideo* video = ui->video;
    video->hideFullscreenPanel();
    ui->horizontalLayout_2->insertWidget(0, video, 3);
    video->show();
    fullscreenHost->hide();
    fullscreenHost->deleteLater();
    fullscreenHost = nullptr;
    activateWindow();
    video->setFocus(Qt::OtherFocusReason);
    fitVideoArea();
}

// Puts the video area back into its cell of the window's layout.
void SimplePlayer::fitVideoArea()
{
    KivWidgetVideo* video = ui->video;
    if (video->window() != this)
        return;
    ui->horizontalLayout_2->invalidate();
    ui->horizontalLayout_2->activate();
    video->videoWindow()->showTitleBar(true);
    video->videoWindow()->showControlBar(true);
}

void SimplePlayer::onMaximizeRequested()
{
    if (!videoInFullscreen() && !isHidden()) {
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
    if (isMaximized() || isFullScreen() || videoInFullscreen())
        return;
    move(pos);
}

void SimplePlayer::onVideoWidgetResize(int region, QPoint offset)
{
    if (isMaximized() || isFullScreen() || videoInFullscreen())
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
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Escape && videoInFullscreen()) {
            leaveFullscreen();
            return true;
        }
        if (key == Qt::Key_Space)
            qDebug() << "eventFilter";
    } else if (e->type() == QEvent::MouseButtonDblClick && watched == ui->video &&
               static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        if (videoInFullscreen())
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
