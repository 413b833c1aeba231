#ifndef KIVWIDGETVIDEO_H
#define KIVWIDGETVIDEO_H

#include "vlcvideodelegate.h"

#include <QFrame>
#include <QList>
#include <QPoint>
#include <QUrl>

class FullscreenWidget;
class QHBoxLayout;
class QTimer;
class VideoWidget;
class VlcMediaPlayer;

// Video area of the main window: offers libVLC its render window, shows and
// auto-hides the overlays, turns edge drags into move/resize requests and
// fans the player's state out to both control surfaces.
class KivWidgetVideo : public QFrame, public VlcVideoDelegate {
    Q_OBJECT

public:
    explicit KivWidgetVideo(QWidget* parent = nullptr);
    ~KivWidgetVideo() override;

    WId request() override;
    void release() override;

    void attachPlayer(VlcMediaPlayer* p);
    void showFullscreenPanel(int screenLeft, const QPoint& screenSize);
    void hideFullscreenPanel();
    void restartHideTimer();

    void setMuteIcon(bool muted);
    void setVolumeLevel(int volume);
    void setSpeedText(const QString& text);
    QPoint speedButtonGlobalPos(const QPoint& p) const;
    QPoint fullscreenSpeedButtonGlobalPos(const QPoint& p) const;
    int fullscreenVolume() const;

    VideoWidget* videoWindow() const { return video; }
    FullscreenWidget* fullscreenWidget() const { return fullscreenPanel; }
    // Region code of a point in this widget; 0 while maximised or fullscreen.
    int hitTest(const QPoint& p) const;

signals:
    void defullscreen();
    void playChanged();
    void multiPlay();
    void playFaster();
    void playSlower();
    void videoWidgetMove(QPoint pos);
    void videoWidgetResize(int region, QPoint pos);
    // Habits of other players: F, M, Up/Down and the wheel, files dropped on the video.
    void fullscreenRequested();
    void muteRequested();
    void volumeStepRequested(int step);
    void filesDropped(const QList<QUrl>& urls);
    // More keys of common players: N/P and PageDown/PageUp, [ and ], V, B,
    // Ctrl+O, Ctrl+Q.
    void nextRequested();
    void previousRequested();
    void speedStepRequested(int direction);
    void subtitleCycleRequested();
    void audioCycleRequested();
    void openRequested();
    void quitRequested();
    // Right click on the video: where the main window may pop up its menu.
    void contextMenuRequested(QPoint globalPos);

private slots:
    void fullscreenChanged();
    void videoPlayChanged();
    void multiPlayClicked();
    void videoPaused();
    void videoPlaying();
    void hideOverlays();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    FullscreenWidget* fullscreenPanel;
    VideoWidget* video;
    QHBoxLayout* layout;
    QTimer* hideTimer;
    VlcMediaPlayer* player = nullptr;
    bool fullscreen = false;
    bool pressed = false;
    int region = 22;
    QPoint lastGlobal;
    QPoint pressOffset;
    QPoint lastHover {-1, -1};
    int wheelRest = 0;  // part of a wheel notch not yet turned into a step
};

#endif
