#ifndef RESIZEWIDGET_H
#define RESIZEWIDGET_H

#include <QPoint>
#include <QWidget>

// Base of the floating title and control bars. It never moves itself: drags
// become widgetMove/widgetResize requests for whoever owns the main window.
class ResizeWidget : public QWidget {
    Q_OBJECT

public:
    enum Mode { TopBar = 1, BottomBar = 3 };

    explicit ResizeWidget(QWidget* parent = nullptr);

    void setResizeMode(int mode);
    bool isHovered() const;
    // Region code of a point in widget coordinates, with the inert bands of the mode.
    int hitTest(const QPoint& p) const;

signals:
    void widgetMove(QPoint pos);
    void widgetResize(int region, QPoint pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered = false;
    bool pressed = false;
    int mode = 0;
    int region = 22;
    QPoint pressPos;
    QPoint lastGlobal;
};

#endif
