#pragma once

#include <QWidget>

// Implemented by the widget that offers libVLC a native window to draw into.
class VlcVideoDelegate {
public:
    virtual ~VlcVideoDelegate() = default;

    // Native handle of the render window (makes that window native).
    virtual WId request() = 0;
    // Gives the render window up.
    virtual void release() = 0;
};
