#ifndef WIDGET_TEST_UTIL_H
#define WIDGET_TEST_UTIL_H

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

// Synthetic mouse events with explicit global positions and button state,
// which QTest's helpers do not let us choose for moves.
inline void sendMouse(QWidget* w, QEvent::Type type, const QPoint& local, const QPoint& global,
                      Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, local, global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void press(QWidget* w, const QPoint& local, const QPoint& global,
                  Qt::MouseButton b = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseButtonPress, local, global, b, b);
}

inline void dragTo(QWidget* w, const QPoint& local, const QPoint& global,
                   Qt::MouseButtons held = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseMove, local, global, Qt::NoButton, held);
}

inline void hover(QWidget* w, const QPoint& local)
{
    sendMouse(w, QEvent::MouseMove, local, w->mapToGlobal(local), Qt::NoButton, Qt::NoButton);
}

inline void release(QWidget* w, const QPoint& local, const QPoint& global,
                    Qt::MouseButton b = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseButtonRelease, local, global, b, Qt::NoButton);
}

inline void sendEnter(QWidget* w)
{
    QEvent e(QEvent::Enter);
    QApplication::sendEvent(w, &e);
}

inline void sendLeave(QWidget* w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

// The deadline allows for an X server sharing the machine with other tests.
inline bool showAndWait(QWidget* w)
{
    w->show();
    return QTest::qWaitForWindowExposed(w, 20000);
}

#endif
