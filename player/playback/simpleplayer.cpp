/*
 * Runs the player window: it keeps the playlist, drives libVLC and asks a transcoding service for
 * streams of other qualities and tracks. playIndex starts an entry with its original file at once,
 * while the service's description is fetched by the worker. Requests leave through
 * requestPlayAddress or requestTrackSwitch, one at a time, and come back queued to updateCtrl,
 * which stores the description and opens the new stream. entrySerial ties answers and subtitle
 * attachments to the entry they were made for. The rows saved by syncRowsFromPlayer are what a
 * failed choice falls back to.
 */
#include "simpleplayer.h"
#include "ui_simpleplayer.h"

#include "dzresources.h"
#include "fullscreenwidget.h"
#include "getconf.h"
#include "kivwidgetvideo.h"
#include "medialocation.h"
#include "playcontroldlg.h"
#include "playinfodlg.h"
#include "playlistdialog.h"
#include "playsettingdlg.h"
#include "resumestore.h"
#include "threadtest.h"
#include "tooltipdlg.h"
#include "videowidget.h"
#include "vlcaudio.h"
#include "vlcinstance.h"
#include "vlcmedia.h"
#include "vlcmediaplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>
#include <QWidgetAction>
#include <QtDebug>

#include <utility>

namespace {
// Interval of clockTimeout. It is also the time playback may stand still before the loading sign
// appears.
constexpr int kClockMs = 2000;
constexpr int kTipMs = 3000;
// How far applyTrackResult steps back when a track changed without a new stream.
constexpr int kStepBackMs = 3000;
// libVLC usually adds the stream of an attached file well within this.
constexpr int kAttachWaitMs = 3000;
// How often checkSubtitleAttached looks; the two waits beside it are measured on attachClock, not
// by counting polls.
constexpr int kAttachPollMs = 100;
// How long an attachment waits for a service stream to start playing.
constexpr int kStreamStartWaitMs = 15000;
// Upper end for volume steps. A stored volume is accepted by readVolume up to 200.
constexpr int kMaxVolume = 130;
// A media that has not shown a single stream by then is taken as unplayable.
constexpr qint64 kNoStreamLimitMs = 8000;

// Indexed by quality number, 0 being the original. applyQualityResult checks the range before it
// reads a label.
const char* const kQualityLabels[] = {"原画", "超清", "高清", "标清"};
}  // namespace

// The order matters: the form must exist before the player is attached to its video area, and the
// player before the signals that use it are connected. The clock started on the way fires only
// once the event loop runs, when the worker exists too.
SimplePlayer::SimplePlayer(QWidget* parent) : QMainWindow(parent)
{
    setUpWindow();
    createEngine();
    connectVideoArea();
    startSupervision();
    createSpeedMenu();
    connectWorker();
}

void SimplePlayer::setUpWindow()
{
    dzInitResources();
    // Zeroed: events reach event() while the form is still being built.
    ui = new Ui::SimplePlayer();
    ui->setupUi(this);
    setAttribute(Qt::WA_MouseTracking);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);
    // Without the resource the window keeps the default style.
    QFile qss(QStringLiteral(":/qss/dark-style.qss"));
    if (qss.open(QIODevice::ReadOnly | QIODevice::Text))
        setStyleSheet(QString::fromUtf8(qss.readAll()));
    setWindowTitle(tr("Kiv播放器"));
    setWindowIcon(QIcon(QStringLiteral(":/dozizezir.ico")));
    ui->playlist->hide();

    // Has no parent, so the destructor deletes it.
    tooltip = new TooltipDlg(nullptr);
    tipTimer = new QTimer(this);
    tipTimer->setSingleShot(true);
    // A coarse timer may end a message up to 5 % early.
    tipTimer->setTimerType(Qt::PreciseTimer);
    connect(tipTimer, &QTimer::timeout, this, &SimplePlayer::on_label_hide_finished);
}

void SimplePlayer::createEngine()
{
    const QStringList args {
        QStringLiteral("--intf=dummy"), QStringLiteral("--no-media-library"),
        QStringLiteral("--no-stats"),   QStringLiteral("--no-osd"),
        QStringLiteral("--no-loop"),    QStringLiteral("--network-caching=1000")};
    // The player is built on this instance and media are too, so the destructor takes them down in
    // reverse: media, player, instance.
    instance = new VlcInstance(args, this);
    player = new VlcMediaPlayer(instance);
    connect(player, &VlcMediaPlayer::end, this, &SimplePlayer::playEnd);
    connect(player, &VlcMediaPlayer::error, this, &SimplePlayer::onPlaybackError);
    // The count lets clockTimeout tell a file that gives no stream at all. A new stream is also
    // the moment when a track refused earlier may be accepted.
    connect(player, &VlcMediaPlayer::streamAdded, this, [this] {
        ++streamsSinceOpen;
        applyChosenTracks();
    });
    connect(player, &VlcMediaPlayer::playing, this, &SimplePlayer::applyChosenTracks);
    connect(player, &VlcMediaPlayer::timeChanged, this, &SimplePlayer::onStreamTime);
    connect(player, &VlcMediaPlayer::seekRequested, this, &SimplePlayer::onSeekRequested);

    // Runs only while an attachment is under way: addSlaveSubtitle starts it and finishAttach
    // stops it.
    attachTimer = new QTimer(this);
    attachTimer->setInterval(kAttachPollMs);
    connect(attachTimer, &QTimer::timeout, this, &SimplePlayer::checkSubtitleAttached);
}

// The video area and the window inside it both send play and jump requests, so each pair ends in
// one slot. The player gets its output window here, before anything is opened.
void SimplePlayer::connectVideoArea()
{
    KivWidgetVideo* video = ui->video;
    VideoWidget* videoWindow = video->videoWindow();
    video->installEventFilter(this);
    videoWindow->installEventFilter(this);
    video->attachPlayer(player);
    // A zero id means there is no native window to draw into yet, and the player is left without
    // one.
    const WId window = video->request();
    if (window != 0)
        player->setVideoWindow(window);

    connect(video, &KivWidgetVideo::playChanged, this, &SimplePlayer::on_play_clicked);
    connect(videoWindow, &VideoWidget::playChanged, this, &SimplePlayer::on_play_clicked);
    connect(video, &KivWidgetVideo::playFaster, this, &SimplePlayer::on_faster_btn_clicked);
    connect(videoWindow, &VideoWidget::playFaster, this, &SimplePlayer::on_faster_btn_clicked);
    connect(video, &KivWidgetVideo::playSlower, this, &SimplePlayer::on_slower_btn_clicked);
    connect(videoWindow, &VideoWidget::playSlower, this, &SimplePlayer::on_slower_btn_clicked);
    connect(video, &KivWidgetVideo::videoWidgetMove, this, &SimplePlayer::onVideoWidgetMove);
    connect(video, &KivWidgetVideo::videoWidgetResize, this, &SimplePlayer::onVideoWidgetResize);
    connect(video, &KivWidgetVideo::defullscreen, this, &SimplePlayer::fullscreenChanged);
    connect(video, &KivWidgetVideo::multiPlay, this, &SimplePlayer::on_inner_multiply_clicked);
    connect(video, &KivWidgetVideo::fullscreenRequested, this,
            &SimplePlayer::on_fullscreen_clicked);
    connect(video, &KivWidgetVideo::muteRequested, this,
            &SimplePlayer::on_pushButton_volume_clicked);
    connect(video, &KivWidgetVideo::volumeStepRequested, this, &SimplePlayer::onVolumeStep);
    connect(video, &KivWidgetVideo::filesDropped, this, &SimplePlayer::onFilesDropped);
    connect(videoWindow, &VideoWidget::minimizeRequested, this, &QWidget::showMinimized);
    connect(videoWindow, &VideoWidget::closeRequested, this, &QWidget::close);
    connect(videoWindow, &VideoWidget::maximizeRequested, this, &SimplePlayer::onMaximizeRequested);
    FullscreenWidget* panel = video->fullscreenWidget();
    connect(panel, &FullscreenWidget::playNext, this, &SimplePlayer::on_next_clicked);
    connect(panel, &FullscreenWidget::playPrevious, this, &SimplePlayer::on_previous_clicked);
    connect(panel, &FullscreenWidget::volumeCanged, this, &SimplePlayer::on_volume_changed);
    connect(panel, &FullscreenWidget::muteChanged, this,
            &SimplePlayer::on_pushButton_volume_clicked);
    connect(videoWindow->controlBar(), &PlayControlDlg::volumeCanged, this,
            &SimplePlayer::on_volume_changed);
    connect(ui->playlist, &PlaylistDialog::itemClicked, this, &SimplePlayer::on_item_doubleclicked);
    connect(video, &KivWidgetVideo::contextMenuRequested, this, &SimplePlayer::showContextMenu);
    connectKeys();
}

void SimplePlayer::startSupervision()
{
    // Stopped while a request runs, so that clockTimeout does not take down the loading text;
    // updateCtrl starts it again.
    clockTimer = new QTimer(this);
    connect(clockTimer, &QTimer::timeout, this, &SimplePlayer::clockTimeout);
    clockTimer->start(kClockMs);
}

void SimplePlayer::createSpeedMenu()
{
    speedMenu = new QMenu(this);
    // These texts are also keys: on_multiply_triggered reads the label back and looks it up in its
    // rate table, so both lists have to change together.
    for (const char* text : {"2x", "1.5x", "1.25x", "1x", "0.75x"}) {
        auto* action = new QWidgetAction(speedMenu);
        auto* label = new QLabel(QString::fromLatin1(text));
        label->setStyleSheet(QStringLiteral("color:#FFFFFF"));
        label->setFixedHeight(30);
        label->setAlignment(Qt::AlignCenter);
        // The action takes ownership of the label.
        action->setDefaultWidget(label);
        speedMenu->addAction(action);
    }
    speedMenu->setFixedWidth(60);
    speedMenu->setStyleSheet(
        QStringLiteral("QLabel:hover {border-color: #3CA9FE;background: #3CA9FE;color:#FFFFFF;}"));
    connect(speedMenu, &QMenu::triggered, this, &SimplePlayer::on_multiply_triggered);
}

void SimplePlayer::connectWorker()
{
    // Both directions are queued: a request is handled from the worker's event loop and updateCtrl
    // from this object's, so neither runs inside the emit. The worker has no parent and is deleted
    // in the destructor.
    worker = new ThreadTest;
    connect(this, &SimplePlayer::startGetPlayaddr, worker, &ThreadTest::getPlayaddr,
            Qt::QueuedConnection);
    connect(this, &SimplePlayer::startSwitchSubtitle, worker, &ThreadTest::setSubtitleSwitch,
            Qt::QueuedConnection);
    connect(worker, &ThreadTest::updateView, this, &SimplePlayer::updateCtrl, Qt::QueuedConnection);
}

SimplePlayer::~SimplePlayer()
{
    // First, while the media and the player can still tell time and length.
    rememberPosition();
    clockTimer->stop();
    attachTimer->stop();
    // Playback ends before the media is deleted, and the player goes before the instance it was
    // built on.
    player->stop();
    delete media;
    media = nullptr;
    delete player;
    player = nullptr;
    delete instance;
    instance = nullptr;
    // Waits for a request that is running (at most the client's time-out).
    delete worker;
    worker = nullptr;
    delete playlistFile;
    delete subtitleFile;
    delete resume;
    delete tooltip;
    delete ui;
    ui = nullptr;
}

// ---- playlist and settings files

void SimplePlayer::openStartup(QString homeDir, QString path)
{
    // An empty result means that path is no local file, so it is not checked on disk. A missing
    // local file is reported and what plays now goes on; the lists are loaded only if there are
    // none yet, so that the playlist can still be used.
    const QString local = medialocation::localPath(path, homeDir, QDir::currentPath());
    if (!local.isEmpty() && !QFileInfo(local).isFile()) {
        if (!playlistFile)
            loadLists(homeDir);
        showMissingFile(local);
        return;
    }
    // Reads the playlist file anew and sets currentIndex to 0. If addEntry then gives -1, for a
    // path without a file name, the first entry plays.
    loadLists(homeDir);
    const int found = addEntry(homeDir, path);
    if (found >= 0)
        currentIndex = found;

    if (playlistCount() > 0) {
        ui->playlist->setItems(playlistFile->names());
        playIndex(currentIndex);
        ui->playlist->highlightItem(currentIndex);
    } else {
        showTip(tr("没有可播放的文件，请按 Ctrl+O 或右键打开文件"), TipKind::Failure);
    }
}

void SimplePlayer::openFiles(QString homeDir, QStringList paths)
{
    if (paths.isEmpty())
        return;
    // Loads the lists on each of its ways out, so playlistFile is set for the calls below.
    openStartup(homeDir, paths.first());
    // The others follow in the order given, each once.
    for (int i = 1; i < paths.size(); ++i) {
        const QString local = medialocation::localPath(paths[i], homeDir, QDir::currentPath());
        // Later files that do not exist are left out without a message; only the first one is
        // reported.
        if (!local.isEmpty() && !QFileInfo(local).isFile())
            continue;
        addEntry(homeDir, paths[i]);
    }
    ui->playlist->setItems(playlistFile->names());
    ui->playlist->highlightItem(currentIndex);
}

int SimplePlayer::addEntry(const QString& homeDir, QString path)
{
    // On this platform a path without a scheme names a local file; it plays
    // from its place on disk.
    const QString local = medialocation::localPath(path, homeDir, QDir::currentPath());
    if (!local.isEmpty())
        path = medialocation::fileLocation(local);

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash < 0 ? path : path.left(slash);
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    qDebug() << "url:" << dir << ", name:" << name;

    // Server entries are found by name alone; a local file is the entry only
    // when it is the same file, not one of the same name elsewhere.
    int found = playlistFile->names().indexOf(name);
    if (!local.isEmpty()) {
        found = -1;
        // Both sides go through localPath before they are compared, so two spellings that resolve
        // to one path count as one entry. The first match ends the loop.
        for (int i = 0; i < playlistCount() && found < 0; ++i) {
            const QString entry = playlistFile->values().value(i) + QLatin1Char('/') +
                                  playlistFile->names().value(i);
            if (!medialocation::isRemote(entry) &&
                medialocation::localPath(entry, homeDir, QDir::currentPath()) == local)
                found = i;
        }
    }
    // A path ending in a slash has an empty name and is not added.
    if (found >= 0 || name.isEmpty())
        return found;
    // Directories and names are two lists read with the same row, so they have to grow together.
    playlistFile->appendValue(dir);
    playlistFile->appendName(name);
    return playlistFile->names().size() - 1;
}

void SimplePlayer::loadLists(const QString& homeDir)
{
    // The directory has to be known before readVolume and the resume store, which build their file
    // names from it.
    settingsDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir(settingsDir).exists()) {
        QDir().mkpath(settingsDir);
        QDir(settingsDir).mkpath(QStringLiteral("PlayerCfgCache"));
    }
    readVolume();
    // Made once and kept across later calls: it holds the positions in memory and has no reason to
    // be read again.
    if (!resume)
        resume = new ResumeStore(settingsDir + QStringLiteral("/resume.json"));

    currentIndex = 0;
    // Replaced on each call, so no pointer to either object may be kept across loadLists.
    delete playlistFile;
    delete subtitleFile;
    playlistFile = new GetConf(homeDir + QStringLiteral("/playlist.conf"));
    subtitleFile = new GetConf(homeDir + QStringLiteral("/subtitle.conf"));
    ui->playlist->setItems(playlistFile->names());
}

void SimplePlayer::readVolume()
{
    QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Player"));
    // A missing value reads as 0, falls outside the range below and leaves the volume as it is. A
    // stored 0 is not restored either.
    const int volume = ini.value(QStringLiteral("Volume")).toInt();
    ini.endGroup();
    if (volume >= 1 && volume <= 200)
        ui->video->setVolumeLevel(volume);
}

void SimplePlayer::writeVolume()
{
    QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Player"));
    // Taken from the widget, not from a parameter, so setVolumeLevel has to run first, as
    // on_volume_changed does.
    ini.setValue(QStringLiteral("Volume"), ui->video->fullscreenVolume());
    ini.endGroup();
    ini.sync();
}

int SimplePlayer::playlistCount() const
{
    return playlistFile ? playlistFile->names().size() : 0;
}

void SimplePlayer::on_volume_changed(int vol)
{
    ui->video->setVolumeLevel(vol);
    // Nothing to write to before the first openStartup has found the directory.
    if (!settingsDir.isEmpty())
        writeVolume();
}

void SimplePlayer::onVolumeStep(int step)
{
    // The sum is clamped before it is applied: 128 with a step of 5 gives 130, and 3 with a step
    // of -5 gives 0.
    on_volume_changed(qBound(0, ui->video->fullscreenVolume() + step, kMaxVolume));
}

void SimplePlayer::onFilesDropped(const QList<QUrl>& urls)
{
    QStringList videos;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString file = url.toLocalFile();
        // Subtitles are attached during the loop and videos opened after it, so a dropped subtitle
        // goes to the film that plays at the time of the drop.
        if (medialocation::isSubtitleFile(file))
            attachSubtitleFile(file);
        else
            videos << file;
    }
    if (!videos.isEmpty())
        openFiles(QDir::homePath(), videos);
}

// A subtitle file handed over by the user goes with the video that plays.
void SimplePlayer::attachSubtitleFile(const QString& file)
{
    if (!media) {
        showTip(tr("没有正在播放的视频，无法加载字幕"), TipKind::Failure);
        return;
    }
    // Brings in libVLC's own tracks first, so that the list size passed below is the row the new
    // file will get.
    refreshTracksFromPlayer();
    // Handed over decoded, because on_localsub_add_finished encodes it; an encoded URL would be
    // encoded twice.
    on_localsub_add_finished(playInfo.subtitleTracks.size(),
                             QUrl::fromLocalFile(file).toString(QUrl::FullyDecoded));
}

void SimplePlayer::onPlaybackError()
{
    // The service ends the stream a switch replaces.
    if (openFailureShown || (requestPending && player->clock().isShifted()))
        return;
    // One message per opened media: clockTimeout comes here as well. markOpened clears the flag.
    openFailureShown = true;
    const QString name = playlistFile ? playlistFile->names().value(currentIndex) : QString();
    qWarning().noquote() << "cannot play" << mediaLocation;
    const QString text = tr("无法播放：%1").arg(name);
    ui->video->videoWindow()->setTitle(text);
    showTip(text, TipKind::Failure);
}

void SimplePlayer::showMissingFile(const QString& path)
{
    const QString text = tr("文件不存在：%1").arg(path);
    qWarning().noquote() << "no such file:" << path;
    ui->video->videoWindow()->setTitle(text);
    showTip(text, TipKind::Failure);
}

// ---- playing an entry

void SimplePlayer::playIndex(int i)
{
    if (i < 0 || i >= playlistCount())
        return;
    const QString dir = playlistFile->values().value(i);
    const QString name = playlistFile->names().value(i);
    if (dir.isEmpty())
        return;
    ui->video->videoWindow()->setTitle(name);
    setWindowTitle(name + QStringLiteral(" - ") + tr("Kiv播放器"));

    QString location = dir + QLatin1Char('/') + name;
    // Decided by the directory alone, as it holds the scheme.
    const bool local = !medialocation::isRemote(dir);
    if (local) {
        // A local file has no server path and no service to ask.
        const QString file = medialocation::localPath(location, QDir::homePath(),
                                                      QDir::currentPath());
        if (!QFileInfo(file).isFile()) {
            showMissingFile(file);
            return;
        }
        location = medialocation::fileLocation(file);
        serverFilePath.clear();
        serviceBaseUrl.clear();
        fileBaseUrl.clear();
    } else {
        const QByteArray bytes = dir.toUtf8();
        const int colon = bytes.indexOf(':');
        // Skip the "//" that follows the scheme.
        const QByteArray rest = colon + 3 < bytes.size() ? bytes.mid(colon + 3) : QByteArray();
        const int slash = rest.indexOf('/');
        // A location without a path after the host cannot be mapped to a server file and is not
        // played.
        if (slash < 0)
            return;
        const QString hostPort = QString::fromUtf8(rest.left(slash));
        const QString serverPath = QString::fromUtf8(rest.mid(slash));
        serverFilePath = QStringLiteral("/mnt") + serverPath + QLatin1Char('/') + name;
        // The port of the location is dropped; the service and file ports below depend only on
        // whether the host is loopback.
        const int portColon = hostPort.lastIndexOf(QLatin1Char(':'));
        const QString host = portColon < 0 ? hostPort : hostPort.left(portColon);
        qDebug() << "ip:" << host << ",path:" << serverPath;

        if (host == QLatin1String("127.0.0.1")) {
            serviceBaseUrl = QStringLiteral("http://127.0.0.1:26622");
            fileBaseUrl = QStringLiteral("http://127.0.0.1:26621");
        } else {
            serviceBaseUrl = QStringLiteral("http://%1:6900").arg(host);
            fileBaseUrl = QStringLiteral("http://%1:80").arg(host);
        }
    }

    // Has to come before mediaLocation and the media change, since it stores the old film's time
    // under the old location.
    rememberPosition();
    // From here on, an answer or attachment begun for the previous entry no longer matches and is
    // dropped.
    ++entrySerial;
    switchTip.clear();
    seekPending = false;
    quality = 0;
    lastTime = 0;
    audioRow = 0;
    subtitleRow = 0;
    mediaLocation = location;
    // The answer to the request below is only a description: the original is already playing, so
    // updateCtrl stores the data and opens nothing.
    ignoreWorkerResult = true;
    // A local film has nobody to describe it, so the old description goes at once. On a server it
    // is replaced when the answer arrives.
    if (local) {
        playInfo.clear();
        slaveSubtitles.clear();
    } else {
        requestPlayAddress(0, 0, 0);
    }
    openMedia();
    ui->video->videoWindow()->setQualityText(tr("原画"));
    rememberRecent(location);
}

// Opens the original of the current entry, at the remembered position if there is one. Options go
// onto the media before the player opens it.
void SimplePlayer::openMedia()
{
    player->stop();
    // Made before the old one goes, so that each open has a media of its own.
    VlcMedia* old = std::exchange(
        media, new VlcMedia(playinfo::encodeLocation(mediaLocation), false, instance));
    delete old;
    media->setOption(decodingOption());
    const qint64 resumeAt = resume ? resume->positionFor(mediaLocation) : 0;
    if (resumeAt > 0) {
        // Starting there costs no seek after the start.
        media->setOption(QStringLiteral(":start-time=%1").arg(resumeAt / 1000.0, 0, 'f', 3));
        showTip(tr("从上次停止的位置 %1 继续播放")
                    .arg(QTime(0, 0).addMSecs(int(resumeAt)).toString(QStringLiteral("HH:mm:ss"))),
                TipKind::Success);
    }
    // Before open, so that streams and errors of this media are counted from a fresh start.
    markOpened();
    player->open(media);
}

void SimplePlayer::markOpened()
{
    // A caller that wants tracks applied to the new media must set this after opening it, not
    // before.
    tracksToApply = false;
    streamsSinceOpen = 0;
    openFailureShown = false;
    openClock.start();
}

// Stops what plays and puts a fresh media for location in its place.
void SimplePlayer::replaceMedia(const QString& location)
{
    // Only prepares the media: the caller still has to open it, with openAt for the original or
    // openStream for a service stream.
    player->stop();
    VlcMedia* old = std::exchange(
        media, new VlcMedia(playinfo::encodeLocation(location), false, instance));
    delete old;
    media->setOption(decodingOption());
    markOpened();
}

// Replaces the media and continues at the same relative position.
void SimplePlayer::reopenAt(const QString& location, float position)
{
    // position is a copy taken by the caller before this stop, so player->position() may be passed
    // directly.
    replaceMedia(location);
    player->openAt(media, position);
}

// Opens a stream that may begin in the middle of the film; clock carries its start and the film's
// length. It comes by value, so player->clock() can be passed although the player is stopped
// first.
void SimplePlayer::openServiceStream(const QString& location, StreamClock clock)
{
    replaceMedia(location);
    player->openStream(media, clock);
}

// Valid once updateCtrl has stored the reply. If the reply names no start, the requested time
// counts: asked at 61999 ms, the stream is taken to begin at 61000.
StreamClock SimplePlayer::replyClock() const
{
    return {playinfo::streamStartMs(playInfo, requestStartMs), playInfo.durationMs};
}

// Holds a success message back until the new stream really plays; onStreamTime shows it. playIndex
// drops it when another entry starts.
void SimplePlayer::announceSwitch(const QString& text)
{
    switchTip = text;
}

void SimplePlayer::onStreamTime()
{
    // A time above 0 within the stream itself is the sign that it runs. The film time would not
    // do, as it can be large from the start.
    if (switchTip.isEmpty() || player->streamTime() <= 0)
        return;
    ui->video->videoWindow()->setLoading(false);
    lastTime = player->time();
    // The exchange empties switchTip, so later time changes do not show the message again.
    showTip(std::exchange(switchTip, QString()), TipKind::Success);
}

// Seeks at a transcoded quality by asking for a new stream that starts at filmMs. At the original
// quality, or while another request runs, the call does nothing.
void SimplePlayer::onSeekRequested(int filmMs)
{
    if (quality == static_cast<int>(Quality::Original) || workerBusy())
        return;
    const int length = player->length();
    // Unlike the request made at an entry's start, this answer is to be opened.
    ignoreWorkerResult = false;
    // While the length is unknown, filmMs itself serves as the upper bound.
    requestPlayAddress(quality, qBound(0, filmMs, length > 0 ? length : filmMs),
                       currentSubtitleIndex());
    // Set only if the request went out. applyQualityResult then leaves out the message about a
    // quality switch, as the quality stays the same.
    seekPending = requestPending;
}

QString SimplePlayer::decodingOption() const
{
    // Mode 1 is software decoding; another value lets libVLC pick a hardware decoder. Read when a
    // media is made, so a changed mode needs the media opened again.
    return decodingMode == 1 ? QStringLiteral(":avcodec-hw=none")
                             : QStringLiteral(":avcodec-hw=any");
}

void SimplePlayer::rememberPosition()
{
    if (!media || !resume)
        return;
    // Time and length come from the player; whether they are worth keeping is decided by
    // ResumeStore::remember, which also drops a film near its end.
    const int t = player->time();
    const int length = player->length();
    qDebug() << "leaving" << mediaLocation << "at" << t << "of" << length;
    resume->remember(mediaLocation, t, length);
}

// ---- navigation

void SimplePlayer::on_next_clicked()
{
    const int count = playlistCount();
    if (count == 0)
        return;
    // Wraps around: with 3 entries, row 2 goes to row 0. playEnd does not wrap.
    currentIndex = currentIndex + 1 >= count ? 0 : currentIndex + 1;
    playIndex(currentIndex);
    ui->playlist->highlightItem(currentIndex);
}

void SimplePlayer::on_previous_clicked()
{
    const int count = playlistCount();
    if (count == 0)
        return;
    // Row 0 goes back to the last entry.
    currentIndex = currentIndex != 0 ? currentIndex - 1 : count - 1;
    playIndex(currentIndex);
    ui->playlist->highlightItem(currentIndex);
}

void SimplePlayer::playEnd()
{
    // The service ends the stream a switch replaces: not the film's end.
    if (requestPending && player->clock().isShifted())
        return;
    // Watched to the end: next time it starts from the beginning.
    if (resume)
        resume->forget(mediaLocation);
    const int count = playlistCount();
    // After the last entry playback simply stops.
    if (count == 0 || currentIndex >= count - 1)
        return;
    ++currentIndex;
    playIndex(currentIndex);
    ui->playlist->highlightItem(currentIndex);
}

void SimplePlayer::on_item_doubleclicked(int index)
{
    currentIndex = index;
    playIndex(index);
}

// ---- transport

void SimplePlayer::on_play_clicked()
{
    if (!media)
        return;
    // After the end, play starts the entry again.
    if (player->state() == Vlc::Ended) {
        playIndex(currentIndex);
        return;
    }
    player->togglePause();
}

void SimplePlayer::on_faster_btn_clicked()
{
    // A jump of 30 s, not a change of speed. Near the end it is cut: 100000 ms of 120000 goes to
    // 120000, not 130000.
    int t = player->time() + 30000;
    const int length = player->length();
    if (length < t)
        t = length;
    player->setTime(t);
}

void SimplePlayer::on_slower_btn_clicked()
{
    // Back 10 s but not below the start: 4000 ms goes to 0.
    player->setTime(qMax(0, player->time() - 10000));
}

void SimplePlayer::on_multiply_triggered(QAction* action)
{
    QString text = QStringLiteral("1x");
    // The action carries no text of its own, so the speed is read from its label. If no label is
    // found, "1x" stays.
    for (QWidgetAction* wa : speedMenu->findChildren<QWidgetAction*>()) {
        if (wa != action)
            continue;
        if (auto* label = qobject_cast<QLabel*>(wa->defaultWidget()))
            text = label->text();
        break;
    }
    ui->video->setSpeedText(text == QLatin1String("1x") ? tr("倍速") : text);
    static const QMap<QString, float> rates {{QStringLiteral("2x"), 2.0f},
                                             {QStringLiteral("1.5x"), 1.5f},
                                             {QStringLiteral("1.25x"), 1.25f},
                                             {QStringLiteral("1x"), 1.0f},
                                             {QStringLiteral("0.75x"), 0.75f}};
    const auto it = rates.find(text);
    if (it != rates.end())
        player->setPlaybackRate(it.value());
}

void SimplePlayer::on_inner_multiply_clicked()
{
    // Moves the menu up by its own height, so that it opens above the button instead of covering
    // it.
    const QPoint above(0, -speedMenu->sizeHint().height());
    speedMenu->exec(ui->video->fullscreenSpeedButtonGlobalPos(above));
}

void SimplePlayer::on_pushButton_multiply_clicked()
{
    const QPoint above(0, -speedMenu->sizeHint().height());
    speedMenu->exec(ui->video->speedButtonGlobalPos(above));
}

void SimplePlayer::on_pushButton_volume_clicked()
{
    // The player's mute state is asked for only while a media is buffering, playing or paused;
    // otherwise the widget is simply set to muted.
    const Vlc::State s = player->state();
    if (s != Vlc::Buffering && s != Vlc::Playing && s != Vlc::Paused)
        ui->video->setMuteIcon(true);
    else
        ui->video->setMuteIcon(!player->audio()->getMute());
}

void SimplePlayer::on_playlist_btn_clicked()
{
    ui->playlist->setVisible(!ui->playlist->isVisible());
}

// ---- supervision and messages

void SimplePlayer::clockTimeout()
{
    // Some files that are no video open without an error and give nothing.
    if (media && streamsSinceOpen == 0 && !openFailureShown &&
        openClock.elapsed() >= kNoStreamLimitMs)
        onPlaybackError();
    // libVLC may refuse a track while the stream is still starting: again here.
    applyChosenTracks();
    // Compared with the time of the previous tick: if playback claims to run but the time is 40000
    // at both ticks, the stream is stuck and the loading sign is wanted. onStreamTime and the open
    // paths reset lastTime so that a switch does not look like a stall.
    const int t = player->time();
    bool wanted = false;
    if (media) {
        const Vlc::State s = media->state();
        wanted = s == Vlc::Opening || s == Vlc::Buffering || (s == Vlc::Playing && t <= lastTime);
    }
    // A minimized window is not given a loading sign, though one that is up is still taken down.
    if (!(wanted && isMinimized()))
        ui->video->videoWindow()->setLoading(wanted);
    lastTime = t;
}

void SimplePlayer::showTip(QString text, int kind)
{
    // Sent even when nothing can be shown on screen.
    emit messageShown(text, kind);
    // The text is kept for later while the video area is hidden. There is room for one message, so
    // a newer one replaces it.
    if (!ui->video->isVisible()) {
        pendingTip = text;
        pendingTipKind = kind;
        return;
    }
    tooltip->setTip(text, static_cast<TipKind>(kind) != TipKind::Failure);
    KivWidgetVideo* video = ui->video;
    // The bubble is a window of its own and needs screen coordinates; it goes near the middle of
    // the video, a little below the centre.
    const QPoint origin = video->mapToGlobal(video->pos());
    tooltip->move(origin.x() + video->width() / 2 - 70, origin.y() + video->height() / 2 + 78);
    tooltip->show();
    // One timer for all messages: a message shown while another is up gets its full time.
    tipTimer->start(kTipMs);
}

void SimplePlayer::on_label_hide_finished()
{
    tooltip->hide();
}

// ---- transcoding service requests

bool SimplePlayer::workerBusy() const
{
    // requestPending covers the whole way from the emit to updateCtrl, including the time a queued
    // call waits on either side when the worker itself may report that it is idle.
    return requestPending || worker->isBusy();
}

int SimplePlayer::currentSubtitleIndex() const
{
    return playinfo::requestSubtitleIndex(playInfo.subtitleTracks, subtitleRow);
}

// Asks for a stream in quality mod beginning at startTimeMs, or for the plain description when mod
// is 0. Does nothing while another request runs; a caller that has to know looks at requestPending
// afterwards.
void SimplePlayer::requestPlayAddress(int mod, int startTimeMs, int subtitleIndex)
{
    if (workerBusy())
        return;
    const playinfo::StreamChoice choice {startTimeMs, mod, subtitleIndex,
                                         playinfo::trackIndexAt(playInfo.audioTracks, audioRow)};
    requestUrl = playinfo::playRequestUrl(serviceBaseUrl, serverFilePath, choice);
    // Kept for replyClock, in case the answer does not say where its stream begins.
    requestStartMs = startTimeMs;
    // The worker must have the request before the signal is emitted, as the signal carries only
    // this object and the quality.
    worker->setRequest({requestUrl, serviceBaseUrl, fileBaseUrl});
    clockTimer->stop();
    VideoWidget* videoWindow = ui->video->videoWindow();
    videoWindow->setLoadingText(tr("获取播放地址..."));
    videoWindow->setLoading(true);
    requestPending = true;
    // Compared with entrySerial in updateCtrl, to recognise an answer that comes after the entry
    // has changed.
    requestEntry = entrySerial;
    emit startGetPlayaddr(this, mod);
}

// Asks for a new stream with the rows already stored in audioRow and subtitleRow. When the request
// cannot be made, it puts the saved rows back and returns false, so the caller's choice is undone.
// At the original quality nothing is sent: there libVLC switches tracks itself.
bool SimplePlayer::requestTrackSwitch(int type)
{
    if (workerBusy() || quality == static_cast<int>(Quality::Original)) {
        audioRow = savedAudioRow;
        subtitleRow = savedSubtitleRow;
        return false;
    }
    // The new stream is to begin where the film is now, so it takes over without a jump beyond the
    // cut to whole seconds.
    const playinfo::StreamChoice choice {player->time(), quality, currentSubtitleIndex(),
                                         playinfo::trackIndexAt(playInfo.audioTracks, audioRow)};
    requestUrl = playinfo::trackChangeUrl(serviceBaseUrl, serverFilePath, choice);
    requestStartMs = choice.startTimeMs;
    worker->setRequest({requestUrl, serviceBaseUrl, fileBaseUrl});
    clockTimer->stop();
    VideoWidget* videoWindow = ui->video->videoWindow();
    switch (static_cast<SwitchType>(type)) {
    case SwitchType::Audio:
        videoWindow->setLoadingText(tr("音轨切换中..."));
        break;
    case SwitchType::Subtitle:
        videoWindow->setLoadingText(tr("字幕切换中..."));
        break;
    default:
        videoWindow->setLoadingText(tr("视频加载中..."));
        break;
    }
    videoWindow->setLoading(true);
    requestPending = true;
    requestEntry = entrySerial;
    emit startSwitchSubtitle(this, type);
    return true;
}

// Receives the worker's answer: state 0 is success, mod the quality asked for, type what was
// switched. The description is stored first, then the window is released from waiting, and only
// then is the result applied, since opening the stream reads the stored URL and start.
void SimplePlayer::updateCtrl(int state, int mod, int type)
{
    // Cleared before anything is opened: while it is set, errors and ends of a service stream are
    // taken as effects of the switch and ignored.
    requestPending = false;
    // An answer about an entry that is no longer playing changes nothing.
    const bool current = requestEntry == entrySerial;
    // The worker parsed into a description of its own; take it over here.
    PlayInfo fresh;
    const bool described = state == 0 && worker->takeMediaInfo(&fresh);
    const bool stream = static_cast<SwitchType>(type) == SwitchType::Stream;
    if (described && current && stream) {
        // Subtitle files attached here stay on the list across a switch the
        // user made; the entry's start describes another film.
        QVector<TrackEntry> attached;
        // ignoreWorkerResult is set for the request made when an entry starts, so files attached
        // to the previous film are not carried over.
        for (const TrackEntry& e : playInfo.subtitleTracks)
            if (e.local && !ignoreWorkerResult)
                attached << e;
        playInfo = fresh;
        // Row 0 has to mean no subtitle, even when the service knows none and only attached files
        // fill the list.
        if (!attached.isEmpty() && playInfo.subtitleTracks.isEmpty())
            playInfo.subtitleTracks.append(TrackEntry {-1, -1, tr("禁用"), QString()});
        playInfo.subtitleTracks += attached;
        // Its ids belong to the media played so far; refreshTracksFromPlayer fills it again from
        // the new one.
        slaveSubtitles.clear();
    } else if (described && current) {
        // A track change names a new stream of the same film: the lists
        // (with subtitle files attached here) stay.
        playInfo.playUrl = fresh.playUrl;
        playInfo.startTimeMs = fresh.startTimeMs;
        playInfo.durationMs = fresh.durationMs;
    }

    VideoWidget* videoWindow = ui->video->videoWindow();
    videoWindow->showTitleBar(false);
    videoWindow->showControlBar(false);
    videoWindow->setLoading(false);
    videoWindow->setLoadingText(tr("视频加载中..."));
    // Takes up the supervision that was stopped when the request was sent.
    clockTimer->start(kClockMs);
    // The description asked for when the entry started: without it there is
    // nothing but the original to offer, and the user is told why.
    if (current && static_cast<SwitchType>(type) == SwitchType::Stream && mod == 0 &&
        ignoreWorkerResult) {
        if (state == 0) {
            videoWindow->setQualityHint(QString());
        } else {
            const QString why = tr("媒体服务无法连接或无响应，只能播放原画");
            videoWindow->setQualityHint(why);
            showTip(why, TipKind::Failure);
        }
    }
    if (ignoreWorkerResult || !current)
        return;

    // The type tells which of the two request functions asked: Stream comes from
    // requestPlayAddress, the others from requestTrackSwitch.
    if (static_cast<SwitchType>(type) == SwitchType::Stream)
        applyQualityResult(state, mod);
    else
        applyTrackResult(state, static_cast<SwitchType>(type), described);
}

// Finishes a switch of tracks or decoding. newStream says that the answer described a stream,
// which then has to be opened; success without one means the running stream goes on. A failed
// track switch brings the saved row back.
void SimplePlayer::applyTrackResult(int state, SwitchType type, bool newStream)
{
    // The new mode is already in decodingMode and takes effect with whichever media is opened
    // next, so even a failed request ends in the new mode, on the old stream.
    if (type == SwitchType::Decoding) {
        const QString tip = decodingMode != 0 ? tr("当前为软解码") : tr("当前为硬解码");
        if (state == 0 && newStream) {
            openServiceStream(playInfo.playUrl, replyClock());
            announceSwitch(tip);
        } else {
            // The stream that played, again from where it began.
            openServiceStream(playInfo.playUrl, player->clock());
            showTip(tip, TipKind::Success);
        }
        // After the open, because markOpened clears the flag.
        tracksToApply = true;
        reattachChosenFile();
        return;
    }
    if (state == 0 && newStream) {
        // The service made a stream with the new tracks from our time; the
        // one that played has ended.
        openServiceStream(playInfo.playUrl, replyClock());
        tracksToApply = true;
        applyChosenTracks();
        reattachChosenFile();
        announceSwitch(type == SwitchType::Audio ? tr("音轨切换成功") : tr("字幕切换成功"));
    } else if (state == 0) {
        // The running stream is taken back a little, so that the film is heard or read again with
        // the new track.
        player->setTime(qMax(0, player->time() - kStepBackMs));
        tracksToApply = true;
        applyChosenTracks();
        showTip(type == SwitchType::Audio ? tr("音轨切换成功") : tr("字幕切换成功"),
                TipKind::Success);
    } else if (type == SwitchType::Audio) {
        // The old stream still plays, so the row has to show its track again.
        audioRow = savedAudioRow;
        showTip(tr("音轨切换失败"), TipKind::Failure);
    } else {
        subtitleRow = savedSubtitleRow;
        showTip(tr("字幕切换失败"), TipKind::Failure);
    }
}

// Brings libVLC to the chosen rows. It is called on new streams, at the start of playback and on
// each clock tick, and does nothing until tracksToApply is set; the flag stays set until libVLC
// accepts both choices.
void SimplePlayer::applyChosenTracks()
{
    if (!tracksToApply || !media)
        return;
    // A transcoded stream carries the chosen audio track alone and has the
    // chosen subtitle drawn into its picture: libVLC has nothing to choose.
    if (quality != static_cast<int>(Quality::Original)) {
        tracksToApply = false;
        return;
    }
    bool applied = true;
    const auto& audio = playInfo.audioTracks;
    // A track that is already active is not set again.
    if (audioRow >= 0 && audioRow < audio.size() && player->audioTrack() != audio[audioRow].id)
        applied = player->setAudioTrack(audio[audioRow].id) && applied;
    const auto& subs = playInfo.subtitleTracks;
    // A file of ours is attached again by reattachChosenFile.
    if (subtitleRow >= 0 && subtitleRow < subs.size() && !subs[subtitleRow].local) {
        // Row 0 turns subtitles off, which libVLC does for id -1.
        const int id = subtitleRow == 0 ? -1 : subs[subtitleRow].id;
        // The call stands before "&& applied", so the subtitle is tried even when the audio track
        // was refused.
        if (player->subtitle() != id)
            applied = player->setSubtitle(id) && applied;
    }
    // Tried again as more streams appear, until libVLC takes them.
    if (applied)
        tracksToApply = false;
}

// A subtitle file attached here and chosen: the media opened since has it not.
void SimplePlayer::reattachChosenFile()
{
    const auto& subs = playInfo.subtitleTracks;
    if (subtitleRow <= 0 || subtitleRow >= subs.size() || !subs[subtitleRow].local)
        return;
    // Row and serial are copied for the callback, which runs later. By then another entry may play
    // or the list may be shorter, and both are checked before the id is written.
    const int row = subtitleRow;
    const int serial = entrySerial;
    addSlaveSubtitle(subs[row].url, [this, row, serial](bool ok) {
        // Its stream id in this media, as when it was attached first.
        if (ok && serial == entrySerial && row < playInfo.subtitleTracks.size())
            playInfo.subtitleTracks[row].id = player->lastAddedStreamId() + 1;
    });
}

// Opens the stream of a quality change or of a seek. quality is changed only after the failure
// test, so a failed request leaves the old stream and its label in place.
void SimplePlayer::applyQualityResult(int state, int mod)
{
    // Read and cleared at the top, so that a failed seek does not silence the message of the next
    // quality change.
    const bool seek = std::exchange(seekPending, false);
    VideoWidget* videoWindow = ui->video->videoWindow();
    // Going back to the original does not need the answer: its location is known, so this works
    // even when the service failed.
    if (mod == static_cast<int>(Quality::Original)) {
        playInfo.playUrl = mediaLocation;
        videoWindow->setQualityText(tr("原画"));
    } else if (state == -1) {
        showTip(tr("码流切换失败"), TipKind::Failure);
        return;
    }
    quality = mod;
    lastTime = 0;
    const auto& subs = playInfo.subtitleTracks;
    // A transcoded stream has the subtitle of the request drawn in, a file
    // beside the film too; the original has no file attached yet.
    if (subtitleRow < 0 || subtitleRow >= subs.size() ||
        (mod == static_cast<int>(Quality::Original) && !subs[subtitleRow].url.isEmpty() &&
         !subs[subtitleRow].local))
        subtitleRow = 0;
    if (mod > 0 && mod < 4)
        videoWindow->setQualityText(tr(kQualityLabels[mod]));
    // The original covers the whole film and is opened at a relative position; a service stream
    // begins at its own start and needs a clock instead.
    if (mod == static_cast<int>(Quality::Original))
        reopenAt(playInfo.playUrl, player->position());
    else
        // The new stream begins at the time asked for.
        openServiceStream(playInfo.playUrl, replyClock());
    // The original starts with libVLC's default tracks: the user's choices
    // apply as soon as its streams are there.
    tracksToApply = true;
    applyChosenTracks();
    reattachChosenFile();
    if (!seek)
        announceSwitch(tr("码流切换成功"));
}

// ---- tracks from libVLC and the settings panel

namespace {
// "Track 1 - [English]" becomes "轨道 1 - [英语]": mid(5) cuts the word "Track". A name that begins
// with "Disable" is replaced as a whole.
QString trackDisplayName(const QString& description)
{
    QString name = description;
    if (name.startsWith(QLatin1String("Disable")))
        name = QObject::tr("禁用");
    else if (name.startsWith(QLatin1String("Track")))
        name = QObject::tr("轨道") + name.mid(5);
    name.replace(QLatin1String("Chinese"), QStringLiteral("中文"));
    name.replace(QLatin1String("English"), QStringLiteral("英语"));
    return name;
}
}  // namespace

// Adds what libVLC found to the lists and matches attached files with their stream ids. A list the
// service has already filled is kept, as its size is no smaller than libVLC's count, and for the
// same reason a second call adds nothing.
void SimplePlayer::refreshTracksFromPlayer()
{
    const int audioCount = player->audioTrackCount();
    // libVLC's count includes its entry for no audio, id -1, which is left out of our list, hence
    // the + 1. Two tracks count as 3: an empty list is filled, and then 2 + 1 < 3 no longer holds.
    if (playInfo.audioTracks.size() + 1 < audioCount) {
        for (const VlcTrack& t : player->audioTracks()) {
            if (t.id != -1)
                playInfo.audioTracks.append({t.id, t.id, trackDisplayName(t.name), QString()});
        }
    }

    const int spuCount = player->subtitleCount();
    qDebug() << "spu_count:" << spuCount;
    const QList<VlcTrack> spus = player->subtitles();
    // No + 1 here, as the subtitle list keeps its row for no subtitle. Decided once before the
    // loop, because the list grows inside it.
    const bool append = playInfo.subtitleTracks.size() < spuCount;
    for (const VlcTrack& t : spus) {
        if (append)
            playInfo.subtitleTracks.append({t.id, t.id, trackDisplayName(t.name), QString()});
    }
    int lastId = spus.isEmpty() ? audioCount - 1 + spuCount : spus.last().id;

    // One below the last id, since the insert counts up first: with last id 5 and one attached
    // file, the file is recorded under 5. Later files go on from the highest recorded id.
    lastId = slaveSubtitles.isEmpty() ? lastId - 1 : slaveSubtitles.lastKey();
    if (media) {
        const QStringList slaves = media->slaveUris();
        // Starts behind the files already recorded, which takes slaveUris to be in order of
        // attachment.
        for (int i = slaveSubtitles.size(); i < slaves.size(); ++i)
            slaveSubtitles.insert(++lastId, slaves[i]);
    }

    for (TrackEntry& entry : playInfo.subtitleTracks) {
        for (auto it = slaveSubtitles.cbegin(); it != slaveSubtitles.cend(); ++it) {
            // An entry attached as a file gets the id of its stream, so that it can be selected
            // again without another attachment. Entries without a URL are skipped.
            if (!entry.url.isEmpty() && entry.url == it.value()) {
                entry.id = it.key();
                break;
            }
        }
    }
}

// Brings the track lists and the selected rows up to date with what libVLC plays.
void SimplePlayer::syncRowsFromPlayer()
{
    refreshTracksFromPlayer();
    const int spuId = player->subtitle();
    const int spuCount = player->subtitleCount();
    const int audioId = player->audioTrack();
    const int audioCount = player->audioTrackCount();

    for (int row = 0; row < playInfo.audioTracks.size(); ++row) {
        // More than 2 means at least two real tracks beside the entry for no audio. With fewer
        // there is nothing to choose, and audioRow stays.
        if (audioCount > 2 && playInfo.audioTracks[row].id == audioId)
            audioRow = row;
    }
    for (int row = 0; row < playInfo.subtitleTracks.size(); ++row) {
        if (spuCount > 0 && playInfo.subtitleTracks[row].id == spuId)
            subtitleRow = row;
    }
    // The URL decides over the id for an attached file, since an id in our list may be a service
    // index that happens to have the same number.
    if (slaveSubtitles.contains(spuId)) {
        const QString uri = slaveSubtitles.value(spuId);
        for (int row = 0; row < playInfo.subtitleTracks.size(); ++row) {
            const TrackEntry& e = playInfo.subtitleTracks[row];
            qDebug() << "sub-id:" << e.id << ",sub-index:" << e.index;
            if (e.url == uri)
                subtitleRow = row;
        }
    }
    // What plays now is what a refused or failed choice returns to.
    savedAudioRow = audioRow;
    savedSubtitleRow = subtitleRow;
}

// Shows the panel with the current state. The rows are brought up to date first, because the panel
// gets copies of the names and selections and does not follow later changes.
void SimplePlayer::openSettingsPanel(int page)
{
    syncRowsFromPlayer();
    QStringList audioNames;
    for (const TrackEntry& e : playInfo.audioTracks)
        audioNames << e.name;
    QStringList subtitleNames;
    for (const TrackEntry& e : playInfo.subtitleTracks)
        subtitleNames << e.name;

    SettingLists lists;
    lists.category = page;
    // Without a description from the service the size is 0, and there are no other qualities to
    // offer.
    lists.keepQualities = playInfo.videoSize > 0;
    lists.qualitySel = quality;
    lists.audioSel = audioRow;
    lists.subtitleSel = subtitleRow;
    lists.decoderSel = decodingMode;
    lists.audioNames = audioNames;
    lists.subtitleNames = subtitleNames;
    PlaySettingDlg panel(nullptr);
    panel.setSettingLists(lists);
    connect(&panel, &PlaySettingDlg::settingChanged, this, &SimplePlayer::on_playsetting_changed);
    connect(&panel, &PlaySettingDlg::finishAddlocalSubtitle, this,
            &SimplePlayer::on_localsub_add_finished);
    // The change handler emits settingClosed before it acts, which ends the exec below.
    connect(this, &SimplePlayer::settingClosed, &panel, &QWidget::close);
    panel.exec();
}

void SimplePlayer::on_pushButton_setting_clicked()
{
    openSettingsPanel(static_cast<int>(SettingRow::Subtitle));
}

void SimplePlayer::on_pushButton_mod_clicked()
{
    openSettingsPanel(static_cast<int>(SettingRow::Quality));
}

// Applies one choice from the panel. Choosing what is already active returns early and leaves the
// panel open. Rows and decoding mode are stored before they are applied, because the request and
// the new media are built from them; the quality changes only when its stream arrives.
void SimplePlayer::on_playsetting_changed(int row, int id)
{
    switch (static_cast<SettingRow>(row)) {
    case SettingRow::Quality:
        if (id == quality)
            return;
        emit settingClosed();
        // The answer is to be opened this time, not just stored.
        ignoreWorkerResult = false;
        requestPlayAddress(id, player->time(), currentSubtitleIndex());
        return;
    case SettingRow::Audio: {
        if (id == audioRow)
            return;
        emit settingClosed();
        audioRow = id;
        if (quality != static_cast<int>(Quality::Original)) {
            requestTrackSwitch(static_cast<int>(SwitchType::Audio));
            return;
        }
        // At the original quality libVLC switches at once and no request is needed. The range is
        // tested before the entry is read.
        const bool ok = id >= 0 && id < playInfo.audioTracks.size() &&
                        player->setAudioTrack(playInfo.audioTracks[id].id);
        if (!ok) {
            audioRow = savedAudioRow;
            showTip(tr("音轨切换失败"), TipKind::Failure);
        } else {
            showTip(tr("音轨切换成功"), TipKind::Success);
        }
        return;
    }
    case SettingRow::Subtitle:
        if (id == subtitleRow)
            return;
        emit settingClosed();
        subtitleRow = id;
        chooseSubtitle(id);
        return;
    case SettingRow::Decoding: {
        if (id == decodingMode)
            return;
        emit settingClosed();
        decodingMode = id;
        // At a transcoded quality the service makes the stream again from
        // our time (the one that plays cannot seek back to it).
        if (quality != static_cast<int>(Quality::Original) &&
            requestTrackSwitch(static_cast<int>(SwitchType::Decoding)))
            return;
        // Reached at the original quality, or when the service request could not be sent: the same
        // stream is opened again, now with the new decoding option.
        if (quality != static_cast<int>(Quality::Original))
            openServiceStream(playInfo.playUrl, player->clock());
        else
            reopenAt(mediaLocation, player->position());
        reattachChosenFile();
        showTip(id != 0 ? tr("当前为软解码") : tr("当前为硬解码"), TipKind::Success);
        return;
    }
    default:
        emit settingClosed();
        return;
    }
}

// Subtitle row `row` (already the selected row): libVLC's own track, an
// attached file, or a stream restart by the service.
void SimplePlayer::chooseSubtitle(int row)
{
    // At a transcoded quality the old subtitle is part of the picture, so removing it takes a new
    // stream.
    if (row == 0 && quality != static_cast<int>(Quality::Original)) {
        requestTrackSwitch(static_cast<int>(SwitchType::Subtitle));
        return;
    }
    if (row == 0) {
        // If libVLC refuses, requestTrackSwitch sends nothing at this quality but puts the saved
        // row back.
        if (!player->setSubtitle(-1)) {
            requestTrackSwitch(static_cast<int>(SwitchType::Subtitle));
            return;
        }
        finishSubtitleChoice(true);
        return;
    }
    if (row < 0 || row >= playInfo.subtitleTracks.size()) {
        finishSubtitleChoice(false);
        return;
    }
    const TrackEntry entry = playInfo.subtitleTracks[row];
    // A transcoded stream has its subtitle drawn in by the service: a
    // subtitle it knows is a new stream; a file of ours is laid over by libVLC.
    if (quality != static_cast<int>(Quality::Original) && !entry.local) {
        requestTrackSwitch(static_cast<int>(SwitchType::Subtitle));
        return;
    }
    auto attach = [this](const QString& url) {
        addSlaveSubtitle(url, [this](bool ok) { finishSubtitleChoice(ok); });
    };
    // An id that belongs to no attached file is tried as one of libVLC's own tracks first. If that
    // is refused, an entry with a URL is attached as a file, and one without has nothing left but
    // the row being put back.
    if (!slaveSubtitles.contains(entry.id)) {
        if (player->setSubtitle(entry.id)) {
            finishSubtitleChoice(true);
        } else if (entry.url.isEmpty()) {
            requestTrackSwitch(static_cast<int>(SwitchType::Subtitle));
        } else {
            attach(entry.url);
        }
    } else if (!entry.url.isEmpty()) {
        // The id is known as an attached file. The same URL means that it is this file, and
        // selecting it is enough; another URL means that the numbers merely coincide, so this file
        // still has to be attached.
        if (slaveSubtitles.value(entry.id) == entry.url)
            finishSubtitleChoice(player->setSubtitle(entry.id));
        else
            attach(entry.url);
    } else if (player->setSubtitle(entry.id)) {
        finishSubtitleChoice(true);
    } else {
        requestTrackSwitch(static_cast<int>(SwitchType::Subtitle));
    }
}

void SimplePlayer::finishSubtitleChoice(bool ok)
{
    if (!ok) {
        subtitleRow = savedSubtitleRow;
        showTip(tr("字幕切换失败"), TipKind::Failure);
    } else {
        showTip(tr("字幕切换成功"), TipKind::Success);
    }
}

// Attaches a subtitle file to the running media and calls done once with the outcome, usually
// later from the timer. attachDone doubles as the mark that an attachment is under way; a second
// request is refused at once.
void SimplePlayer::addSlaveSubtitle(QString uri, std::function<void(bool)> done)
{
    // One attachment at a time: its outcome is told by the next new stream.
    if (attachDone) {
        done(false);
        return;
    }
    attachEntry = entrySerial;
    attachDone = std::move(done);
    attachUri = uri;
    attachClock.start();
    attachTimer->start();
    // Looked at right away, so that a film which is ready gets the file without waiting for the
    // first poll.
    checkSubtitleAttached();
}

// Works in two stages, told apart by attachUri. While it is set, the file waits for the stream to
// be ready, for up to 15 s. Once it is handed over and empty, a new stream id is awaited for up to
// 3 s. A change of entry ends either stage as a failure.
void SimplePlayer::checkSubtitleAttached()
{
    if (attachEntry != entrySerial) {
        finishAttach(false);
    } else if (!attachUri.isEmpty()) {
        // libVLC ends a stream made while it is sent when a file is attached
        // before the stream has told its first time.
        if (!player->clock().isShifted() || player->streamTime() > 0) {
            // Read before the file is handed over; afterwards the new stream might already be
            // there and no difference would be seen.
            attachBaseId = player->lastAddedStreamId();
            player->addSubtitleFile(std::exchange(attachUri, QString()));
            // Restarted, so that the time spent waiting for the stream does not count against the
            // second stage.
            attachClock.start();
        } else if (attachClock.elapsed() >= kStreamStartWaitMs) {
            finishAttach(false);
        }
    } else if (player->lastAddedStreamId() != attachBaseId)
        finishAttach(true);
    else if (attachClock.elapsed() >= kAttachWaitMs)
        finishAttach(false);
}

void SimplePlayer::finishAttach(bool ok)
{
    attachTimer->stop();
    attachUri.clear();
    // Taken out before the call, so that done may begin another attachment.
    const std::function<void(bool)> done = std::exchange(attachDone, nullptr);
    if (done)
        done(ok);
}

// Attaches a file chosen by the user and lists it once libVLC has accepted it; a failure leaves
// the list and the selection alone. num is the row the file is meant to take, path its location
// without percent-encoding.
void SimplePlayer::on_localsub_add_finished(int num, QString path)
{
    emit settingClosed();
    const QString uri = playinfo::encodeLocation(path);
    // Captures copies, as the callback usually runs after this method has returned.
    addSlaveSubtitle(uri, [this, num, path, uri](bool ok) {
        if (!ok) {
            showTip(tr("字幕切换失败"), TipKind::Failure);
            return;
        }
        auto& subs = playInfo.subtitleTracks;
        if (subs.isEmpty())
            subs.append({-1, -1, tr("禁用"), QString()});
        const int esId = player->lastAddedStreamId();
        TrackEntry entry {esId + 1, 0,
                          tr("[外挂]") + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), uri,
                          true};
        // Only the row for no subtitle is there, so the file is the first real one and takes row
        // 1, whatever num says.
        if (subs.size() == 1) {
            entry.index = 1 + esId;
            subtitleRow = 1;
        } else {
            // Continues the numbering of the list. The service does not see this number:
            // requestSubtitleIndex gives -1 for a local entry.
            entry.index = subs.last().index + 1;
            subtitleRow = num;
        }
        subs.append(entry);
        showTip(tr("字幕切换成功"), TipKind::Success);
    });
}

void SimplePlayer::on_playinfo_btn_clicked()
{
    // A size of 0 means that the service has not described this film, so there would be nothing to
    // show.
    if (playInfo.videoSize == 0)
        return;
    const auto& subs = playInfo.subtitleTracks;
    if (!subs.isEmpty() && subtitleRow >= 0 && subtitleRow < subs.size()) {
        const int spuId = player->subtitle();
        // Finds the subtitle libVLC shows now, as syncRowsFromPlayer does but without refreshing
        // the lists. The URL of an attached file is compared last and so decides.
        if (player->subtitleCount() > 0) {
            for (int row = 0; row < subs.size(); ++row)
                if (subs[row].id == spuId)
                    subtitleRow = row;
        }
        if (slaveSubtitles.contains(spuId)) {
            for (int row = 0; row < subs.size(); ++row)
                if (subs[row].url == slaveSubtitles.value(spuId))
                    subtitleRow = row;
        }
    }
    PlayInfoDlg panel(nullptr);
    panel.setMediaInfo(playinfo::mediaInfoTexts(playInfo, serverFilePath, subtitleRow));
    panel.exec();
}
