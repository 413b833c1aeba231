/*
 * Hosts the video surface and turns keyboard, mouse, wheel and drop input into signals for its
 * owner. Hovering shows the overlays and restarts a one-shot timer, whose timeout hides them
 * together with the cursor. Player state goes to two control surfaces, the bar inside the video
 * widget and the separate fullscreen panel. The video widget disappears on release() while this
 * object lives on, so code that uses it later has to test the pointer first.
 */
#include "kivwidgetvideo.h"

#include "fullscreenwidget.h"
#include "playbackkeys.h"
#include "playcontroldlg.h"
#include "playtitledlg.h"
#include "regioncode.h"
#include "videowidget.h"
#include "vlcmediaplayer.h"

#include <QContextMenuEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QWheelEvent>
#include <QMouseEvent>
#include <QTimer>

namespace {

constexpr int kHideDelayMs = 3000;
// Small mouse jitter does not count as the user reaching for the controls.
constexpr int kJitter = 10;
// Hovering where the bars sit does not bring them back.
constexpr int kTitleBand = 40;
constexpr int kControlBand = 50;
constexpr int kVolumeStep = 5;
// One notch of a common wheel; touchpads send fractions of it.
constexpr int kWheelNotch = 120;

// One local file among the URLs is enough; the others are not filtered out.
bool hasLocalFile(const QMimeData* data)
{
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

}  // namespace

KivWidgetVideo::KivWidgetVideo(QWidget* parent) : QFrame(parent)
{
    // Moves must arrive with no button held, or hovering could not bring the overlays back. The
    // video child fills the whole frame, so it gets the same attribute below.
    setAttribute(Qt::WA_MouseTracking);
    // Key presses reach keyPressEvent only with focus, which this policy lets the widget take by
    // click or Tab.
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);

    video = new VideoWidget;
    QPalette pal = video->palette();
    pal.setColor(QPalette::Window, Qt::black);
    video->setPalette(pal);
    video->setAutoFillBackground(true);
    video->setAttribute(Qt::WA_MouseTracking);

    layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(video);

    fullscreenPanel = new FullscreenWidget;
    hideTimer = new QTimer(this);
    hideTimer->setObjectName(QStringLiteral("hideTimer"));
    hideTimer->setSingleShot(true);

    connect(hideTimer, &QTimer::timeout, this, &KivWidgetVideo::hideOverlays);
    // Three of the panel's signals are relayed here. For the rest, such as playNext or
    // volumeCanged, an owner can connect through fullscreenWidget().
    connect(fullscreenPanel, &FullscreenWidget::defullscreen, this,
            &KivWidgetVideo::fullscreenChanged);
    connect(fullscreenPanel, &FullscreenWidget::playChanged, this,
            &KivWidgetVideo::videoPlayChanged);
    connect(fullscreenPanel, &FullscreenWidget::multiPlay, this, &KivWidgetVideo::multiPlayClicked);
    connect(video->titleBar(), &ResizeWidget::widgetMove, this, &KivWidgetVideo::videoWidgetMove);
    connect(video->titleBar(), &ResizeWidget::widgetResize, this,
            &KivWidgetVideo::videoWidgetResize);
    // The control bar reports its own position, so the height is taken off to get that of the area
    // above it. With a height of 480, a bar at (100, 700) asks for (100, 220).
    connect(video->controlBar(), &ResizeWidget::widgetMove, this,
            [this](QPoint p) { emit videoWidgetMove(QPoint(p.x(), p.y() - height())); });
    connect(video->controlBar(), &ResizeWidget::widgetResize, this,
            &KivWidgetVideo::videoWidgetResize);
}

KivWidgetVideo::~KivWidgetVideo()
{
    release();
}

WId KivWidgetVideo::request()
{
    // The render window is gone after release(); there is nothing to offer.
    if (!video)
        return 0;
    // winId() creates the native window if the widget does not have one yet.
    return video->winId();
}

void KivWidgetVideo::release()
{
    // Safe to repeat: the destructor calls this too, and a second call finds a null pointer.
    // deleteLater leaves the deletion to the event loop, while clearing the pointer at once keeps
    // the other methods off the widget.
    if (video) {
        layout->removeWidget(video);
        video->deleteLater();
        video = nullptr;
    }
    updateGeometry();
}

void KivWidgetVideo::attachPlayer(VlcMediaPlayer* p)
{
    player = p;
    fullscreenPanel->attachPlayer(p);
    if (video)
        video->controlBar()->attachPlayer(p);
    // Meant to be called once per player: these connections are not unique, so attaching the same
    // player again would run each slot twice. The end of the media counts as paused, which brings
    // back the play icon.
    connect(p, &VlcMediaPlayer::paused, this, &KivWidgetVideo::videoPaused);
    connect(p, &VlcMediaPlayer::playing, this, &KivWidgetVideo::videoPlaying);
    connect(p, &VlcMediaPlayer::end, this, &KivWidgetVideo::videoPaused);
}

void KivWidgetVideo::showFullscreenPanel(int screenLeft, const QPoint& screenSize)
{
    qDebug() << "show fullscreen,pos:" << screenSize;
    fullscreen = true;
    // Activated before it is shown, since the panel ignores enter and leave events while inactive
    // and may appear right under the mouse.
    fullscreenPanel->setPanelActive(true);
    // Centred, with its top two panel heights above the bottom. For screenLeft 1920, a size of
    // 1920 x 1080 and a panel of 600 x 60 this is (2580, 960).
    fullscreenPanel->move(screenLeft + (screenSize.x() - fullscreenPanel->width()) / 2,
                          screenSize.y() - 2 * fullscreenPanel->height());
    fullscreenPanel->show();
    hideTimer->start(kHideDelayMs);
}

void KivWidgetVideo::hideFullscreenPanel()
{
    qDebug() << "hide fullscreen";
    fullscreen = false;
    // Once inactive, the showFSC call in mouseMoveEvent can no longer bring the panel back. The
    // direct hide() skips the hover test in hideFSC, so the panel goes even with the mouse on it.
    fullscreenPanel->setPanelActive(false);
    fullscreenPanel->hide();
    hideTimer->stop();
}

void KivWidgetVideo::restartHideTimer()
{
    hideTimer->start(kHideDelayMs);
}

void KivWidgetVideo::setMuteIcon(bool muted)
{
    fullscreenPanel->setMuteIcon(muted);
    if (video)
        video->controlBar()->setMuteIcon(muted);
}

void KivWidgetVideo::setVolumeLevel(int volume)
{
    fullscreenPanel->setVolumeLevel(volume);
    if (video)
        video->controlBar()->setVolumeLevel(volume);
}

void KivWidgetVideo::setSpeedText(const QString& text)
{
    fullscreenPanel->setSpeedText(text);
    if (video)
        video->controlBar()->setSpeedText(text);
}

QPoint KivWidgetVideo::speedButtonGlobalPos(const QPoint& p) const
{
    // Once the video widget is released there is no button to measure from, so the point is mapped
    // from this area instead.
    return video ? video->controlBar()->speedButtonGlobalPos(p) : mapToGlobal(p);
}

QPoint KivWidgetVideo::fullscreenSpeedButtonGlobalPos(const QPoint& p) const
{
    return fullscreenPanel->speedButtonGlobalPos(p);
}

int KivWidgetVideo::fullscreenVolume() const
{
    return fullscreenPanel->volume();
}

int KivWidgetVideo::hitTest(const QPoint& p) const
{
    // The window's state: the area is a child of the main window or, while
    // fullscreen, of the window that holds it then.
    if (window()->isMaximized() || window()->isFullScreen())
        return RegionCode::None;
    return RegionCode::classify(p, size());
}

void KivWidgetVideo::fullscreenChanged()
{
    emit defullscreen();
}

void KivWidgetVideo::videoPlayChanged()
{
    emit playChanged();
}

void KivWidgetVideo::multiPlayClicked()
{
    emit multiPlay();
}

void KivWidgetVideo::videoPaused()
{
    fullscreenPanel->setPlayIcon(true);
    if (video)
        video->controlBar()->setPlayIcon(true);
}

void KivWidgetVideo::videoPlaying()
{
    fullscreenPanel->setPlayIcon(false);
    if (video)
        video->controlBar()->setPlayIcon(false);
}

void KivWidgetVideo::hideOverlays()
{
    setCursor(Qt::BlankCursor);
    raise();
    if (video) {
        video->showControlBar(false);
        video->showTitleBar(false);
    }
    // The panel may stay visible: hideFSC leaves it alone while the mouse is on it.
    fullscreenPanel->hideFSC();
    hideTimer->stop();
}

void KivWidgetVideo::keyPressEvent(QKeyEvent* event)
{
    // Tested before the modifiers, so Space and the arrow keys work the same with Ctrl held.
    if (emitPlaybackKey(this, event))
        return;
    if (event->modifiers() & Qt::ControlModifier) {
        if (event->key() == Qt::Key_O)
            emit openRequested();
        else if (event->key() == Qt::Key_Q)
            emit quitRequested();
        // Every Ctrl combination ends here, which keeps Ctrl+F or Ctrl+M from triggering the
        // plain-letter actions below.
        return;
    }
    switch (event->key()) {
    case Qt::Key_F:
        emit fullscreenRequested();
        break;
    case Qt::Key_M:
        emit muteRequested();
        break;
    case Qt::Key_Up:
        emit volumeStepRequested(kVolumeStep);
        break;
    case Qt::Key_Down:
        emit volumeStepRequested(-kVolumeStep);
        break;
    case Qt::Key_N:
    case Qt::Key_PageDown:
        emit nextRequested();
        break;
    case Qt::Key_P:
    case Qt::Key_PageUp:
        emit previousRequested();
        break;
    case Qt::Key_BracketLeft:
        emit speedStepRequested(-1);
        break;
    case Qt::Key_BracketRight:
        emit speedStepRequested(1);
        break;
    case Qt::Key_V:
        emit subtitleCycleRequested();
        break;
    case Qt::Key_B:
        emit audioCycleRequested();
        break;
    default:
        break;
    }
}

void KivWidgetVideo::mousePressEvent(QMouseEvent* event)
{
    if (event->buttons() == Qt::LeftButton) {
        pressed = true;
        lastGlobal = event->globalPos();
        // The region is fixed at the press, so a resize keeps its edge even when the cursor drifts
        // off it during the drag.
        region = hitTest(event->pos());
        // Offset from the top-level window, which is what a move request moves.
        pressOffset = event->globalPos() - window()->pos();
    }
    QFrame::mousePressEvent(event);
}

void KivWidgetVideo::mouseMoveEvent(QMouseEvent* event)
{
    const bool windowed = !window()->isMaximized() && !window()->isFullScreen();
    if (windowed)
        setCursor(RegionCode::cursorFor(hitTest(event->pos())));

    if (pressed) {
        // A move sends an absolute window position, a resize the step since the previous event.
        // Pressing at (500, 400) with the window at (300, 300) stores the offset (200, 100);
        // dragging to (520, 410) then asks for (320, 310).
        if (region == RegionCode::Move) {
            if (windowed)
                emit videoWidgetMove(event->globalPos() - pressOffset);
        } else {
            emit videoWidgetResize(region, event->globalPos() - lastGlobal);
            // Without this update each resize step would include all the earlier ones again.
            lastGlobal = event->globalPos();
        }
        return;
    }

    const QPoint global = event->globalPos();
    // Measured from the last point that showed the overlays, not from the previous event, so slow
    // movement adds up: three moves of 4 pixels make 12 and pass the limit of 10. The (-1, -1)
    // start lets the first hover through.
    if (lastHover.x() != -1 && lastHover.y() != -1 && qAbs(global.x() - lastHover.x()) <= kJitter &&
        qAbs(global.y() - lastHover.y()) <= kJitter)
        return;
    // In an area 480 high, y from 41 to 429 counts. A hover in the bands leaves lastHover
    // unchanged and does not restart the timer.
    if (event->pos().y() <= kTitleBand || event->pos().y() >= height() - kControlBand)
        return;

    lastHover = global;
    setCursor(Qt::ArrowCursor);
    if (video) {
        // In fullscreen the floating panel takes the place of the control bar, while the title bar
        // is shown in both modes.
        if (!fullscreen)
            video->showControlBar(true);
        video->showTitleBar(true);
    }
    fullscreenPanel->showFSC();
    hideTimer->start(kHideDelayMs);
}

void KivWidgetVideo::mouseReleaseEvent(QMouseEvent* event)
{
    pressed = false;
    setCursor(Qt::ArrowCursor);
    hideTimer->start(kHideDelayMs);
    QFrame::mouseReleaseEvent(event);
}

void KivWidgetVideo::wheelEvent(QWheelEvent* event)
{
    // Fractions collect until a full notch is reached: two deltas of 80 make 160, which sends one
    // step of 5 and keeps 40. The sign makes scrolling down work the same way.
    wheelRest += event->angleDelta().y();
    while (qAbs(wheelRest) >= kWheelNotch) {
        const int sign = wheelRest > 0 ? 1 : -1;
        wheelRest -= sign * kWheelNotch;
        emit volumeStepRequested(sign * kVolumeStep);
    }
    event->accept();
}

void KivWidgetVideo::dragEnterEvent(QDragEnterEvent* event)
{
    // A drag that is not accepted here does not lead to a drop event.
    if (hasLocalFile(event->mimeData()))
        event->acceptProposedAction();
}

void KivWidgetVideo::dropEvent(QDropEvent* event)
{
    if (!hasLocalFile(event->mimeData()))
        return;
    event->acceptProposedAction();
    // The whole list is passed on, including entries that are not local files, so the receiver has
    // to sort them itself.
    emit filesDropped(event->mimeData()->urls());
}

void KivWidgetVideo::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    emit contextMenuRequested(event->globalPos());
}
