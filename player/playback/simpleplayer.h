#pragma once

#include "playinfo.h"
#include "streamclock.h"

#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QStringList>
#include <QString>
#include <QUrl>

#include <functional>

class GetConf;
class QAction;
class QMenu;
class QTimer;
class ResumeStore;
class ThreadTest;
class TooltipDlg;
class VlcInstance;
class VlcMedia;
class VlcMediaPlayer;

// Rows of the settings panel, as settingChanged numbers them.
enum class SettingRow { Quality = 0, Audio = 1, Subtitle = 2, Decoding = 3 };
// Kinds of the short messages: the icon they show.
enum class TipKind { Failure = 0, Success = 1 };
// What a service request asks for, as updateView's type numbers it.
enum class SwitchType { Stream = 0, Audio = 1, Subtitle = 2, Decoding = 3 };
// Stream qualities, as the settings panel and the service number them.
enum class Quality { Original = 0, FHD = 1, HD = 2, SD = 3 };

namespace Ui {
class SimplePlayer;
}

// The main window: owns the libVLC engine and the playlist, takes every
// request of the widgets and drives them back through their setters.
class SimplePlayer : public QMainWindow {
    Q_OBJECT
public:
    explicit SimplePlayer(QWidget* parent = nullptr);
    ~SimplePlayer() override;

    // Reloads volume and lists, finds or appends path, plays it. Also
    // invoked by name for paths forwarded from another instance.
    Q_INVOKABLE void openStartup(QString homeDir, QString path);
    // Several files at once (command line, desktop, drop): the first plays,
    // the others follow it in the playlist in the order given.
    Q_INVOKABLE void openFiles(QString homeDir, QStringList paths);
    // The Open dialog (Ctrl+O, the context menu); not modal, so that the
    // video plays on behind it.
    void showOpenDialog();
    void playIndex(int i);
    void showTip(QString text, int kind);
    void showTip(const QString& text, TipKind kind) { showTip(text, static_cast<int>(kind)); }

    // Service requests and track switches.
    void requestPlayAddress(int mod, int startTimeMs, int subtitleIndex);
    void refreshTracksFromPlayer();
    void openSettingsPanel(int page);
    // false when nothing was asked (a request is out, or the original plays).
    bool requestTrackSwitch(int type);
    // Attaches a subtitle file and reports on done(true) once libVLC has added
    // a stream for it, done(false) when none came within 3 s. Timers wait, the
    // GUI thread does not.
    void addSlaveSubtitle(QString uri, std::function<void(bool)> done);

signals:
    void settingClosed();
    // Every short message as it is shown (also for people reading the log).
    void messageShown(QString text, int kind);
    void startGetPlayaddr(QWidget* window, int mod);
    void startSwitchSubtitle(QWidget* window, int type);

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
    void on_multiply_triggered(QAction* action);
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
    void onVolumeStep(int step);
    void onFilesDropped(const QList<QUrl>& urls);
    void checkSubtitleAttached();
    void onPlaybackError();
    void showContextMenu(QPoint globalPos);

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    friend struct SimplePlayerProbe;

    // Construction steps.
    void setUpWindow();
    void createEngine();
    void connectVideoArea();
    void startSupervision();
    void createSpeedMenu();
    void connectWorker();

    // Window states (simpleplayerwindow.cpp).
    void enterFullscreen();
    void leaveFullscreen();
    void fitVideoArea();
    QWidget* createFullscreenWindow();
    bool videoInFullscreen() const;

    int addEntry(const QString& homeDir, QString path);
    void attachSubtitleFile(const QString& file);
    void connectKeys();
    void stepSpeed(int direction);
    void cycleSubtitle();
    void cycleAudio();
    void syncRowsFromPlayer();
    void rememberRecent(const QString& location);
    QStringList recentFiles() const;

    void readVolume();
    void writeVolume();
    void loadLists(const QString& homeDir);
    int playlistCount() const;
    void showMissingFile(const QString& path);
    void openMedia();
    void replaceMedia(const QString& location);
    void reopenAt(const QString& location, float position);
    // Plays a stream of the service from its start, placed in the film by clock.
    void openServiceStream(const QString& location, StreamClock clock);
    // Where the stream of the reply just taken over lies in the film.
    StreamClock replyClock() const;
    // A switch's success message, told once the new stream plays.
    void announceSwitch(const QString& text);
    void onStreamTime();
    // A seek in a transcoded stream: the service makes one from there.
    void onSeekRequested(int filmMs);
    QString decodingOption() const;
    void rememberPosition();
    bool workerBusy() const;
    int currentSubtitleIndex() const;
    void applyQualityResult(int state, int mod);
    void applyTrackResult(int state, SwitchType type, bool newStream);
    void chooseSubtitle(int row);
    void finishSubtitleChoice(bool ok);
    void finishAttach(bool ok);

    Ui::SimplePlayer* ui = nullptr;
    ThreadTest* worker = nullptr;
    VlcInstance* instance = nullptr;
    VlcMedia* media = nullptr;
    VlcMediaPlayer* player = nullptr;
    QTimer* clockTimer = nullptr;
    // Holds the video area while fullscreen, null otherwise.
    QWidget* fullscreenHost = nullptr;
    QMenu* speedMenu = nullptr;
    QMap<int, QString> slaveSubtitles;
    TooltipDlg* tooltip = nullptr;
    QString serverFilePath;
    QString serviceBaseUrl;
    QString fileBaseUrl;
    QString mediaLocation;
    QString requestUrl;
    // The time the request out asked for.
    int requestStartMs = 0;
    // A switch's success message waiting for the new stream's first frames:
    // under the loading spinner nobody would see it.
    QString switchTip;
    // The stream request out is a seek: it says nothing when it succeeds.
    bool seekPending = false;
    int currentIndex = 0;
    int audioRow = 0;
    int quality = 0;
    int subtitleRow = 0;
    int decodingMode = 0;
    int savedAudioRow = 0;
    int savedSubtitleRow = 0;
    int lastTime = 0;
    bool ignoreWorkerResult = true;
    QString settingsDir;
    GetConf* playlistFile = nullptr;
    GetConf* subtitleFile = nullptr;
    PlayInfo playInfo;
    // Set from the emit of a request until its updateView arrives: the
    // worker's own busy flag is only raised once its thread picks it up.
    bool requestPending = false;

    // One 3 s display for whichever message is shown last.
    QTimer* tipTimer = nullptr;
    // A message asked for before the window is on screen waits for it.
    QString pendingTip;
    int pendingTipKind = 0;

    // A subtitle attachment waiting for libVLC's new stream.
    QTimer* attachTimer = nullptr;
    QElapsedTimer attachClock;
    QString attachUri;  // not handed to libVLC yet
    int attachBaseId = -1;
    int attachEntry = 0;
    std::function<void(bool)> attachDone;

    // Counts entries started, so that late answers for an earlier entry are told apart.
    int entrySerial = 0;
    int requestEntry = 0;

    ResumeStore* resume = nullptr;

    // Streams libVLC found in the media opened last, and whether its failure was told.
    void markOpened();
    // Selects the chosen audio and subtitle rows in libVLC after the service
    // restarted the stream.
    void applyChosenTracks();
    void reattachChosenFile();
    bool tracksToApply = false;
    int streamsSinceOpen = 0;
    bool openFailureShown = false;
    QElapsedTimer openClock;
};
