/*
 * Declares a caption widget that reports its window buttons through four signals, each paired with
 * a private slot of matching name. The owner supplies the caption text and picks the set of
 * buttons, and the mouse handlers share the press state kept in the private fields.
 */
#ifndef CUSTOMTITLEBAR_H
#define CUSTOMTITLEBAR_H

#include <QPoint>
#include <QWidget>

class QLabel;
class QPushButton;

// In-window caption of the frameless side dialogs: drags its parent and
// offers a close button (and optionally minimise/maximise/restore).
class CustomTitleBar : public QWidget {
    Q_OBJECT

public:
    explicit CustomTitleBar(QWidget* parent = nullptr);

    void setTitleText(const QString& text, int pointSize);
    // 0: min + close, 1: min + max + close, 2: close only.
    void setButtonLayout(int kind);

signals:
    void signalButtonMinClicked();
    void signalButtonRestoreClicked();
    void signalButtonMaxClicked();
    void signalButtonCloseClicked();

private slots:
    void onButtonMinClicked();
    void onButtonRestoreClicked();
    void onButtonMaxClicked();
    void onButtonCloseClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* iconLabel;
    QLabel* titleLabel;
    QPushButton* minButton;
    QPushButton* restoreButton;
    QPushButton* maxButton;
    QPushButton* closeButton;
    int colorR = 27;
    int colorG = 27;
    int colorB = 27;
    bool pressed = false;
    // Starts as (0, 0), which is also a real screen position, so it cannot tell by itself whether
    // a press has been recorded.
    QPoint lastGlobal;
    // Starts at 1, which in the numbering of setButtonLayout is min + max + close.
    int buttonLayout = 1;
    int borderWidth = 0;
    bool transparent = false;
};

#endif
