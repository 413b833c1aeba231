#ifndef PLAYCONTROLDLG_H
#define PLAYCONTROLDLG_H

#include "resizewidget.h"

class VlcMediaPlayer;

namespace Ui {
class PlayControlDlg;
}

// Floating control bar under the video. Its buttons reach the main window's
// slots by object name; it only emits requests and offers setters.
class PlayControlDlg : public ResizeWidget {
    Q_OBJECT

public:
    explicit PlayControlDlg(QWidget* parent = nullptr);
    ~PlayControlDlg() override;

    void attachPlayer(VlcMediaPlayer* player);
    void setPlayIcon(bool paused);
    void setMuteIcon(bool muted);
    void setVolumeLevel(int volume);
    void setQualityText(const QString& text);
    void setSpeedText(const QString& text);
    // Why the quality button offers nothing (empty: it offers what it has).
    void setQualityHint(const QString& text);
    QPoint speedButtonGlobalPos(const QPoint& p) const;

    // Resource paths of the icons now shown on the play and volume buttons.
    QString playIconPath() const { return playIcon; }
    QString volumeIconPath() const { return volumeIcon; }

signals:
    void volumeCanged(int volume);
    void playChanged();
    void playFaster();
    void playSlower();

public slots:
    void on_volume_changed(int volume);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setVolumeIcon(const QString& path);

    Ui::PlayControlDlg* ui;
    QString playIcon;
    QString volumeIcon;
};

#endif
