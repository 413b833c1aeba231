#ifndef FULLSCREENWIDGET_H
#define FULLSCREENWIDGET_H

#include <QDialog>

class QTimer;
class VlcMediaPlayer;

namespace Ui {
class FullscreenWidget;
}

// Floating control panel of fullscreen playback. It never takes focus, can
// be dragged within its screen and hides itself a second after the mouse leaves.
class FullscreenWidget : public QDialog {
    Q_OBJECT

public:
    explicit FullscreenWidget(QWidget* parent = nullptr);
    ~FullscreenWidget() override;

    void setPanelActive(bool on);
    bool isPanelActive() const { return active; }
    void attachPlayer(VlcMediaPlayer* player);
    void setPlayIcon(bool paused);
    void setMuteIcon(bool muted);
    void setVolumeLevel(int volume);
    void setSpeedText(const QString& text);
    QPoint speedButtonGlobalPos(const QPoint& point) const;
    int volume() const;

    // Resource paths of the icons now shown on the play and volume buttons.
    QString playIconPath() const { return playIcon; }
    QString volumeIconPath() const { return volumeIcon; }

signals:
    void defullscreen();
    void playChanged();
    void muteChanged();
    void multiPlay();
    void volumeCanged(int volume);
    void playPrevious();
    void playNext();

public slots:
    void showFSC();
    void hideFSC();

private slots:
    void on_pushButton_defullscreen_clicked();
    void on_pushButton_play_clicked();
    void on_pushButton_multiply_clicked();
    void on_volume_changed(int volume);
    void on_pushButton_previous_clicked();
    void on_pushButton_next_clicked();
    void on_pushButton_volume_clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void setVolumeIcon(const QString& path);

    Ui::FullscreenWidget* ui;
    int lastPressX = -1;
    int lastPressY = -1;
    bool hovered = false;
    bool active = false;
    QTimer* hideTimer;
    QString playIcon;
    QString volumeIcon;
};

#endif
