#ifndef KIVWIDGETSEEK_H
#define KIVWIDGETSEEK_H

// The base header returns a QPointer to the player inline, which needs the full type.
#include "vlcmediaplayer.h"
#include "vlcwidgetseek.h"

class KivProgressBar;

// Seek widget on a thin progress bar: seeks where the user clicks or
// drags, and freezes the time display while the button is held.
class KivWidgetSeek : public VlcWidgetSeek {
    Q_OBJECT

public:
    explicit KivWidgetSeek(QWidget* parent = nullptr);

    KivProgressBar* progressBar() const { return bar; }

    // Time in ms for x on a bar starting at barX, barWidth wide, with the
    // given maximum; -1 when x is off the bar.
    static int timeAt(int x, int barX, int barWidth, int maximum);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

protected slots:
    void updateCurrentTime(int time) override;
    void updateFullTime(int time) override;

private:
    void seekTo(int x);

    KivProgressBar* bar;
    bool pressed = false;
};

#endif
