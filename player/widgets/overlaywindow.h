#pragma once

#include <QWidget>

// Floating pieces drawn over the native video surface (bars, loading
// animation) are windows of their own, since a child widget would be covered
// by the surface libVLC paints. The window manager must neither list them
// nor give them keyboard focus, so that keys stay with the main window.
inline void makeOverlayWindow(QWidget* w)
{
    w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint |
                      Qt::WindowDoesNotAcceptFocus);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
}
