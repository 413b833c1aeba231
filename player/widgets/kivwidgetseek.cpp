/*
 * Maps the mouse's x to a media time and hands it to both the player and the bar. From press to
 * release the pressed flag holds back the base class's time updates, so they cannot pull the bar
 * away from the drag.
 */
#include "kivwidgetseek.h"

#include "kivprogressbar.h"
#include "vlcmediaplayer.h"

#include <QMouseEvent>

KivWidgetSeek::KivWidgetSeek(QWidget* parent) : VlcWidgetSeek(new KivProgressBar, true, parent)
{
    bar = static_cast<KivProgressBar*>(slider());
    bar->setMaximumHeight(6);
    bar->setAttribute(Qt::WA_MouseTracking);
}

int KivWidgetSeek::timeAt(int x, int barX, int barWidth, int maximum)
{
    if (barWidth <= 0 || x < barX || x > barX + barWidth)
        return -1;
    // Truncating per pixel first is what makes the last pixel fall short of the length.
    const int msPerPixel = maximum / barWidth;
    // With maximum 100000 and width 300 the scale is 333, so the right edge gives 99900 ms.
    return static_cast<int>(static_cast<float>(x - barX) * static_cast<float>(msPerPixel));
}

void KivWidgetSeek::seekTo(int x)
{
    VlcMediaPlayer* player = mediaPlayer();
    if (!player)
        return;
    const int t = timeAt(x, bar->x(), bar->width(), bar->maximum());
    if (t < 0)
        return;
    player->setTime(t);
    // Set directly, because updateCurrentTime passes nothing on while the button is held.
    bar->setValue(t);
}

void KivWidgetSeek::mousePressEvent(QMouseEvent* event)
{
    // An ignored event travels on to the parent widget, which can still react to it.
    event->ignore();
    pressed = true;
}

void KivWidgetSeek::mouseMoveEvent(QMouseEvent* event)
{
    event->ignore();
    if (pressed)
        seekTo(event->pos().x());
}

void KivWidgetSeek::mouseReleaseEvent(QMouseEvent* event)
{
    event->ignore();
    // A press alone does not seek, so a plain click takes effect here. The flag is cleared
    // afterwards, keeping player updates out until the seek is done.
    seekTo(event->pos().x());
    pressed = false;
}

void KivWidgetSeek::updateCurrentTime(int time)
{
    if (!pressed)
        VlcWidgetSeek::updateCurrentTime(time);
}

void KivWidgetSeek::updateFullTime(int time)
{
    if (!pressed)
        VlcWidgetSeek::updateFullTime(time);
}
