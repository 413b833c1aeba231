#include "resizewidget.h"

#include "overlaywindow.h"
#include "regioncode.h"

#include <QMouseEvent>

ResizeWidget::ResizeWidget(QWidget* parent) : QWidget(parent)
{
    makeOverlayWindow(this);
    setWindowOpacity(0.8);
    setAttribute(Qt::WA_MouseTracking);
}

void ResizeWidget::setResizeMode(int m)
{
    mode = m;
}

bool ResizeWidget::isHovered() const
{
    return hovered;
}

int ResizeWidget::hitTest(const QPoint& p) const
{
    // The title bar's lowest band lies over the video; only the control
    // bar's lowest band may grab the window's bottom edge.
    if (mode == TopBar && p.y() > height() - 10)
        return RegionCode::None;
    if (mode == BottomBar && p.y() < height() - RegionCode::Border)
        return RegionCode::None;
    return RegionCode::classify(p, size());
}

void ResizeWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->buttons() != Qt::LeftButton)
        return;
    pressPos = pos();
    pressed = true;
    lastGlobal = event->globalPos();
    region = hitTest(event->pos());
}

void ResizeWidget::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(RegionCode::cursorFor(hitTest(event->pos())));
    QPoint delta = event->globalPos() - lastGlobal;
    if (event->buttons() != Qt::LeftButton || !pressed)
        return;

    if (region == RegionCode::Move) {
        // A bottom bar reports its bottom-left; the owner turns it into the
        // window's top-left. Moves stay relative to the press.
        if (mode == BottomBar)
            delta.ry() += height();
        emit widgetMove(pressPos + delta);
        return;
    }
    emit widgetResize(region, delta);
    lastGlobal = event->globalPos();
}

void ResizeWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    pressed = false;
    setCursor(Qt::ArrowCursor);
}

void ResizeWidget::enterEvent(QEvent* event)
{
    hovered = true;
    event->accept();
}

void ResizeWidget::leaveEvent(QEvent* event)
{
    hovered = false;
    setCursor(Qt::ArrowCursor);
    event->accept();
}
