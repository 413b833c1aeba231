#ifndef KIVPROGRESSBAR_H
#define KIVPROGRESSBAR_H

#include <QProgressBar>

// Seek bar whose maximum and value are the media length and time in ms.
// Hovering shows the time under the cursor as a tool tip.
class KivProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit KivProgressBar(QWidget* parent = nullptr);

    // "HH:mm:ss" of the time at x on a bar of the given width and maximum.
    static QString timeTipText(int x, int maximum, int width);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
};

#endif
