#ifndef VIDEOWIDGET_H
#define VIDEOWIDGET_H

#include <QWidget>

class PlayControlDlg;
class PlayTitleDlg;
class QMovie;

namespace Ui {
class VideoWidget;
}

// Native surface libVLC draws into. Keeps the floating title and control
// bars glued to its edges and shows the loading overlay at its centre.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(QWidget* parent = nullptr);
    ~VideoWidget() override;

    void setLoading(bool on);
    bool isLoading() const { return loading; }
    void placeLoading();
    void showControlBar(bool show);
    void showTitleBar(bool show);
    // Hides both bars and the loading animation, hovered or not (the window
    // went away).
    void hideOverlays();
    void setTitle(const QString& text);
    void setMaximizedIcon(bool maximized);
    void setQualityText(const QString& text);
    void setQualityHint(const QString& text);
    void setLoadingText(const QString& text);

    PlayTitleDlg* titleBar() const { return title; }
    PlayControlDlg* controlBar() const { return control; }
    QWidget* loadingWidget() const;
    QMovie* loadingMovie() const { return movie; }

signals:
    void playChanged();
    void playFaster();
    void playSlower();
    void minimizeRequested();
    void maximizeRequested();
    void closeRequested();

protected:
    bool event(QEvent* event) override;

private:
    PlayTitleDlg* title;
    PlayControlDlg* control;
    bool loading = false;
    Ui::VideoWidget* ui;
    QMovie* movie;
};

#endif
