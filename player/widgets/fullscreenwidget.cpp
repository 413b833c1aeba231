/*
 * Runs a floating panel whose clicks and slider changes leave as signals, while setters bring the
 * player's state back to its icons and texts. Two flags decide whether it is visible: showFSC
 * needs the panel to be active, and hideFSC gives way while the mouse is over it. Leaving the
 * panel starts a one-shot timer that ends in hideFSC, and entering it again cancels that timer.
 * Dragging works on the distance since the last mouse event, kept within one screen.
 */
#include "fullscreenwidget.h"

#include "ui_fullscreenwidget.h"
#include "volumeicon.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

namespace {

// Grace period after the mouse leaves the panel before it hides.
constexpr int kLeaveDelayMs = 1000;

}  // namespace

FullscreenWidget::FullscreenWidget(QWidget* parent)
    : QDialog(parent), ui(new Ui::FullscreenWidget),
      playIcon(QStringLiteral(":/toolbar/pixmaps/play.svg")),
      volumeIcon(QStringLiteral(":/toolbar/pixmaps/volume-medium.svg"))
{
    ui->setupUi(this);
    // With the window manager bypassed nobody else places or moves this window, so the mouse
    // handlers below do the dragging and clamping themselves.
    setWindowFlags(Qt::Tool | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint |
                   Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setWindowOpacity(0.8);

    // The slider gets its starting level before newVolume is connected below, so this setup does
    // not go out as a volume request.
    ui->widget_volume->setOrientation(Qt::Horizontal);
    ui->widget_volume->setVolume(50);
    ui->widget_volume->setMaximum(130);

    hideTimer = new QTimer(this);
    hideTimer->setObjectName(QStringLiteral("hideTimer"));
    hideTimer->setSingleShot(true);
    connect(hideTimer, &QTimer::timeout, this, &FullscreenWidget::hideFSC);
    connect(ui->widget_volume, SIGNAL(newVolume(int)), this, SLOT(on_volume_changed(int)));
}

FullscreenWidget::~FullscreenWidget()
{
    delete ui;
}

void FullscreenWidget::setPanelActive(bool on)
{
    active = on;
    // leaveEvent does nothing while the panel is inactive, so a panel switched off under the mouse
    // keeps hovered set. Without this reset, hideFSC would refuse to hide it in the next session.
    if (on)
        hovered = false;
}

void FullscreenWidget::attachPlayer(VlcMediaPlayer* player)
{
    // The slider stays unbound: its value reaches the player through volumeCanged.
    ui->widget_seek->setMediaPlayer(player);
}

void FullscreenWidget::setPlayIcon(bool paused)
{
    playIcon = paused ? QStringLiteral(":/toolbar/pixmaps/play.svg")
                      : QStringLiteral(":/toolbar/pixmaps/pause.svg");
    ui->pushButton_play->setIcon(QIcon(playIcon));
}

void FullscreenWidget::setVolumeIcon(const QString& path)
{
    volumeIcon = path;
    ui->pushButton_volume->setIcon(QIcon(path));
}

void FullscreenWidget::setMuteIcon(bool muted)
{
    if (muted) {
        setVolumeIcon(mutedIconPath());
        ui->widget_volume->setDisabled(true);
        return;
    }
    // Unmuting with the slider at 0 asks for the icon of level 1, not that of 0. The leading :: is
    // needed because the member volumeIconPath() hides the free function.
    setVolumeIcon(::volumeIconPath(qMax(ui->widget_volume->volume(), 1)));
    ui->widget_volume->setDisabled(false);
}

void FullscreenWidget::setVolumeLevel(int volume)
{
    setVolumeIcon(::volumeIconPath(volume));
    ui->widget_volume->setVolume(volume);
}

void FullscreenWidget::setSpeedText(const QString& text)
{
    ui->pushButton_multiply->setText(text);
}

QPoint FullscreenWidget::speedButtonGlobalPos(const QPoint& point) const
{
    return ui->pushButton_multiply->mapToGlobal(point);
}

int FullscreenWidget::volume() const
{
    return ui->widget_volume->volume();
}

void FullscreenWidget::showFSC()
{
    // Callers may ask on every hover; outside fullscreen the request simply has no effect.
    if (active)
        show();
}

void FullscreenWidget::hideFSC()
{
    // Both the panel's own timer and KivWidgetVideo::hideOverlays end up here, so the hover test
    // protects against either. The stop below drops a leave delay that may still be running when
    // the other caller hides the panel.
    if (hovered)
        return;
    hideTimer->stop();
    hide();
}

void FullscreenWidget::on_pushButton_defullscreen_clicked()
{
    emit defullscreen();
}

void FullscreenWidget::on_pushButton_play_clicked()
{
    emit playChanged();
}

void FullscreenWidget::on_pushButton_multiply_clicked()
{
    emit multiPlay();
}

void FullscreenWidget::on_volume_changed(int volume)
{
    emit volumeCanged(volume);
}

void FullscreenWidget::on_pushButton_previous_clicked()
{
    emit playPrevious();
}

void FullscreenWidget::on_pushButton_next_clicked()
{
    emit playNext();
}

void FullscreenWidget::on_pushButton_volume_clicked()
{
    emit muteChanged();
}

void FullscreenWidget::enterEvent(QEvent* event)
{
    if (!active)
        return;
    hovered = true;
    hideTimer->stop();
    event->accept();
}

void FullscreenWidget::leaveEvent(QEvent* event)
{
    if (!active)
        return;
    // The timeout arrives through the event loop, so hovered is already false when hideFSC runs.
    // Coming back within the delay stops the timer in enterEvent.
    hideTimer->start(kLeaveDelayMs);
    hovered = false;
    event->accept();
}

void FullscreenWidget::mousePressEvent(QMouseEvent* event)
{
    lastPressX = event->globalX();
    lastPressY = event->globalY();
    event->accept();
}

void FullscreenWidget::mouseMoveEvent(QMouseEvent* event)
{
    // Exact comparison: a drag with a second button held is ignored. The -1 values mean that no
    // press has been recorded yet.
    if (event->buttons() != Qt::LeftButton || lastPressX == -1 || lastPressY == -1)
        return;
    const int dx = event->globalX() - lastPressX;
    const int dy = event->globalY() - lastPressY;

    // Clamp to the screen under the cursor; off every screen, the first one.
    QScreen* screen = QGuiApplication::screenAt(event->globalPos());
    if (!screen && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    if (!screen)
        return;
    const QRect r = screen->geometry();

    // On a screen spanning x 0 to 1919, a panel 600 wide can have its left edge anywhere from 0 to
    // 1319. If the panel is larger than the screen, the outer qMax wins and it sticks to the left
    // or top edge.
    const int nx = qMax(r.left(), qMin(r.right() - width(), x() + dx));
    const int ny = qMax(r.top(), qMin(r.bottom() - height(), y() + dy));
    move(nx, ny);
    // The reference point advances even when the clamp held the panel back, so the next move is
    // measured from the cursor's current place.
    lastPressX = event->globalX();
    lastPressY = event->globalY();
}
