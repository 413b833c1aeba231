/*
 * Converts the mouse position over the bar into a time and shows it as a tool tip at the cursor.
 */
#include "kivprogressbar.h"

#include <QCursor>
#include <QMouseEvent>
#include <QTime>
#include <QToolTip>

KivProgressBar::KivProgressBar(QWidget* parent) : QProgressBar(parent) { }

QString KivProgressBar::timeTipText(int x, int maximum, int width)
{
    // A bar not laid out yet has no width to divide by.
    const int msPerPixel = width > 0 ? maximum / width : 0;
    // The scale is already a whole number: with maximum 100000 and width 300 it is 333, so x = 150
    // gives 49950 ms, shown as 00:00:49.
    const int t = static_cast<int>(static_cast<float>(x) * static_cast<float>(msPerPixel));
    return QTime(0, 0, 0, 0).addMSecs(t).toString(QStringLiteral("HH:mm:ss"));
}

void KivProgressBar::mouseMoveEvent(QMouseEvent* event)
{
    QToolTip::showText(QCursor::pos(), timeTipText(event->pos().x(), maximum(), width()));
}
