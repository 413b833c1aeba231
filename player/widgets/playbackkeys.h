#pragma once

#include <QKeyEvent>

// The three playback keys every control surface understands: Space toggles
// pause, Left steps back, Right steps forward. Emits the surface's request and
// says whether the key was one of them.
template <class Surface>
bool emitPlaybackKey(Surface* surface, const QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        emit surface->playChanged();
        return true;
    case Qt::Key_Left:
        emit surface->playSlower();
        return true;
    case Qt::Key_Right:
        emit surface->playFaster();
        return true;
    default:
        return false;
    }
}
