#pragma once

#include "playinfo.h"

#include <QMainWindow>
#include <QMap>
#include <QString>

#include <atomic>

class GetConf;
class QAction;
class QMenu;
class QTimer;
class ThreadTest;
class TooltipDlg;
class VlcInstance;
class VlcMedia;
class VlcMediaPlayer;
struct libvlc_event_t;

namespace Ui {
class SimplePlayer;
}

// The main window: owns the libVLC engine and the playlist, takes every
// request of the widgets and drives them back through their setters.
class SimplePlayer : public QMainWindow
{
    Q_OBJECT
public:
    explicit SimplePlayer(QWidget *parent = nullptr);
    ~SimplePlayer() override;

    // Reloads volume and lists, finds or appends path, plays it. Also
    // invoked by name for paths forwarded from another instance.
    Q_INVOKABLE void openStartup(QString homeDir, QString path);
    void playIndex(int i);
    void showTip(QString text, int kind);

    // Service requests and track switches.
    void requestPlayAddress(int mod, int startTimeMs, int subtitleIndex);
    void refreshTracksFromPlayer();
    void openSettingsPanel(int page);
    void requestTrackSwitch(int type);
    int addSlaveSubtitle(QString uri);

signals:
    void settingClosed();
    void startGetPlayaddr(QWidget *window, int mod);
    void startSwitchSubtitle(QWidget *window, int type);

private slots:
    void on_playlist_btn_clicked();
    void on_play_clicked();
    void on_fullscreen_clicked();
    void playEnd();
    void onVideoWidgetMove(QPoint pos);
    void onVideoWidgetResize(int region, QPoint offset);
    void clockTimeout();
    void updateCtrl(int state, int mod, int type);
    void on_next_clicked();
    void on_previous_clicked();
    void fullscreenChanged();
    void on_inner_multiply_clicked();
    void on_pushButton_multiply_clicked();
    void on_multiply_triggered(QAction *action);
    void on_volume_changed(int vol);
    void on_item_doubleclicked(int index);
    void on_slower_btn_clicked();
    void on_faster_btn_clicked();
    void on_pushButton_setting_clicked();
    void on_pushButton_mod_clicked();
    void on_playsetting_changed(int row, int id);
    void on_playinfo_btn_clicked();
    void on_label_hide_finished();
    void on_localsub_add_finished(int num, QString path);
    void on_pushButton_volume_clicked();
    void onMaximizeRequested();

protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    friend struct SimplePlayerProbe;

    static void esCallback(const libvlc_event_t *event, void *data);
    void enterFullscreen();
    void leaveFullscreen();
    int playlistCount() const;
    void openMedia();
    void reopenAt(const QString &location, float position, const QString &hwOption);
    bool workerBusy() const;
    int currentSubtitleIndex() const;

    Ui::SimplePlayer *ui = nullptr;
    ThreadTest *worker = nullptr;
    VlcInstance *instance = nullptr;
    VlcMedia *media = nullptr;
    VlcMediaPlayer *player = nullptr;
    QTimer *clockTimer = nullptr;
    QMenu *speedMenu = nullptr;
    QMap<int, QString> slaveSubtitles;
    TooltipDlg *tooltip = nullptr;
    QString serverFilePath;
    QString serviceBaseUrl;
    QString fileBaseUrl;
    QString mediaLocation;
    QString requestUrl;
    int currentIndex = 0;
    int audioRow = 0;
    int quality = 0;
    int subtitleRow = 0;
    int decodingMode = 0;
    int savedQuality = 0;
    int savedAudioRow = 0;
    int savedSubtitleRow = 0;
    int lastTime = 0;
    std::atomic<int> lastEsId{-1};
    bool ignoreWorkerResult = true;
    QString settingsDir;
    GetConf *playlistFile = nullptr;
    GetConf *subtitleFile = nullptr;
    PlayInfo playInfo;
    // Set from the emit of a request until its updateView arrives: the
    // worker's own busy flag is only raised once its thread picks it up.
    bool requestPending = false;
};
