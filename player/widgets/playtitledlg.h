/*
 * A thin layer over ResizeWidget, which supplies dragging and the hover state: this class adds the
 * title text, an icon switch and three request signals, and leaves the window itself to whoever
 * receives them.
 */
#ifndef PLAYTITLEDLG_H
#define PLAYTITLEDLG_H

#include "resizewidget.h"

namespace Ui {
class PlayTitleDlg;
}

// Floating title bar over the video: icon, title and the caption buttons.
class PlayTitleDlg : public ResizeWidget {
    Q_OBJECT

public:
    explicit PlayTitleDlg(QWidget* parent = nullptr);
    ~PlayTitleDlg() override;

    void setTitle(const QString& text);
    void setMaximizedIcon(bool maximized);

signals:
    void minimizeRequested();
    void maximizeRequested();
    void closeRequested();

private slots:
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked(bool checked);
    void on_pushButton_4_clicked();

private:
    Ui::PlayTitleDlg* ui;
};

#endif
