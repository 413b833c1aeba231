#include "simpleplayer.h"
#include "ui_simpleplayer.h"

#include "dzresources.h"
#include "fullscreenwidget.h"
#include "getconf.h"
#include "kivwidgetvideo.h"
#include "playcontroldlg.h"
#include "playinfodlg.h"
#include "playlistdialog.h"
#include "playsettingdlg.h"
#include "threadtest.h"
#include "tooltipdlg.h"
#include "videowidget.h"
#include "vlcaudio.h"
#include "vlcinstance.h"
#include "vlcmedia.h"
#include "vlcmediaplayer.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidgetAction>
#include <QtDebug>

#include <vlc/vlc.h>

SimplePlayer::SimplePlayer(QWidget *parent)
    : QMainWindow(parent)
{
    dzInitResources();
    // Zeroed: events reach event() while the form is still being built.
    ui = new Ui::SimplePlayer();
    ui->setupUi(this);
    setAttribute(Qt::WA_MouseTracking);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    QFile qss(QStringLiteral(":/qss/dark-style.qss"));
    if (qss.open(QIODevice::ReadOnly | QIODevice::Text))
        setStyleSheet(QString::fromUtf8(qss.readAll()));
    setWindowTitle(tr("Kiv播放器"));

    QStringList args{QStringLiteral("--intf=dummy"), QStringLiteral("--no-media-library"),
                     QStringLiteral("--no-stats"), QStringLiteral("--no-osd"),
                     QStringLiteral("--no-loop"), QStringLiteral("--network-caching=1000")};

    tooltip = new TooltipDlg(nullptr);

    instance = new VlcInstance(args, this);
    player = new VlcMediaPlayer(instance);
    if (player->core())
        libvlc_event_attach(libvlc_media_player_event_manager(player->core()),
                            libvlc_MediaPlayerESAdded, &SimplePlayer::esCallback, this);
    connect(player, &VlcMediaPlayer::end, this, &SimplePlayer::playEnd);

    KivWidgetVideo *video = ui->video;
    VideoWidget *videoWindow = video->videoWindow();
    video->installEventFilter(this);
    videoWindow->installEventFilter(this);
    video->attachPlayer(player);

    ui->playlist->hide();

    clockTimer = new QTimer(this);
    connect(clockTimer, &QTimer::timeout, this, &SimplePlayer::clockTimeout);
    clockTimer->start(2000);

    speedMenu = new QMenu(this);
    for (const char *text : {"2x", "1.5x", "1.25x", "1x", "0.75x"}) {
        auto *action = new QWidgetAction(speedMenu);
        auto *label = new QLabel(QString::fromLatin1(text));
        label->setStyleSheet(QStringLiteral("color:#FFFFFF"));
        label->setFixedHeight(30);
        label->setAlignment(Qt::AlignCenter);
        action->setDefaultWidget(label);
        speedMenu->addAction(action);
    }
    speedMenu->setFixedWidth(60);
    speedMenu->setStyleSheet(
        QStringLiteral("QLabel:hover {border-color: #3CA9FE;background: #3CA9FE;color:#FFFFFF;}"));
    connect(speedMenu, &QMenu::triggered, this, &SimplePlayer::on_multiply_triggered);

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
    connect(videoWindow, &VideoWidget::minimizeRequested, this, &QWidget::showMinimized);
    connect(videoWindow, &VideoWidget::closeRequested, this, &QWidget::close);
    connect(videoWindow, &VideoWidget::maximizeRequested, this, &SimplePlayer::onMaximizeRequested);
    FullscreenWidget *panel = video->fullscreenWidget();
    connect(panel, &FullscreenWidget::playNext, this, &SimplePlayer::on_next_clicked);
    connect(panel, &FullscreenWidget::playPrevious, this, &SimplePlayer::on_previous_clicked);
    connect(panel, &FullscreenWidget::volumeCanged, this, &SimplePlayer::on_volume_changed);
    connect(panel, &FullscreenWidget::muteChanged, this, &SimplePlayer::on_pushButton_volume_clicked);
    connect(videoWindow->controlBar(), &PlayControlDlg::volumeCanged, this, &SimplePlayer::on_volume_changed);
    connect(ui->playlist, &PlaylistDialog::itemClicked, this, &SimplePlayer::on_item_doubleclicked);

    worker = new ThreadTest;
    connect(this, &SimplePlayer::startGetPlayaddr, worker, &ThreadTest::getPlayaddr, Qt::QueuedConnection);
    connect(this, &SimplePlayer::startSwitchSubtitle, worker, &ThreadTest::setSubtitleSwitch,
            Qt::QueuedConnection);
    connect(worker, &ThreadTest::updateView, this, &SimplePlayer::updateCtrl, Qt::QueuedConnection);
}

SimplePlayer::~SimplePlayer()
{
    clockTimer->stop();
    if (player->core())
        libvlc_event_detach(libvlc_media_player_event_manager(player->core()),
                            libvlc_MediaPlayerESAdded, &SimplePlayer::esCallback, this);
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
    delete tooltip;
    delete ui;
    ui = nullptr;
}

void SimplePlayer::esCallback(const libvlc_event_t *event, void *data)
{
    if (event->type != libvlc_MediaPlayerESAdded)
        return;
    auto *self = static_cast<SimplePlayer *>(data);
    self->lastEsId.store(event->u.media_player_es_changed.i_id);
    qDebug() << "es-type:" << event->u.media_player_es_changed.i_type
             << "es-id:" << event->u.media_player_es_changed.i_id;
}

// ---- playlist and settings files

void SimplePlayer::openStartup(QString homeDir, QString path)
{
    settingsDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir(settingsDir).exists()) {
        QDir().mkpath(settingsDir);
        QDir(settingsDir).mkpath(QStringLiteral("PlayerCfgCache"));
    }
    {
        QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("Player"));
        const int volume = ini.value(QStringLiteral("Volume")).toInt();
        ini.endGroup();
        if (volume >= 1 && volume <= 200)
            ui->video->setVolumeLevel(volume);
    }

    currentIndex = 0;
    delete playlistFile;
    delete subtitleFile;
    playlistFile = new GetConf(homeDir + QStringLiteral("/playlist.conf"));
    subtitleFile = new GetConf(homeDir + QStringLiteral("/subtitle.conf"));

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash < 0 ? path : path.left(slash);
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    qDebug() << "url:" << dir << ", name:" << name;

    const int found = playlistFile->names().indexOf(name);
    if (found >= 0) {
        currentIndex = found;
    } else if (!name.isEmpty()) {
        playlistFile->appendValue(dir);
        playlistFile->appendName(name);
        currentIndex = playlistFile->names().size() - 1;
    }

    if (playlistCount() > 0) {
        ui->playlist->setItems(playlistFile->names());
        playIndex(currentIndex);
        ui->playlist->highlightItem(currentIndex);
    }
}

int SimplePlayer::playlistCount() const
{
    return playlistFile ? playlistFile->names().size() : 0;
}

void SimplePlayer::on_volume_changed(int vol)
{
    ui->video->setVolumeLevel(vol);
    // Nothing to write to before the first openStartup has found the directory.
    if (settingsDir.isEmpty())
        return;
    QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Player"));
    ini.setValue(QStringLiteral("Volume"), ui->video->fullscreenVolume());
    ini.endGroup();
    ini.sync();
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

    const QByteArray bytes = dir.toUtf8();
    const int colon = bytes.indexOf(':');
    if (colon < 0)
        return;
    // Skip the "//" that follows the scheme.
    const QByteArray rest = colon + 3 < bytes.size() ? bytes.mid(colon + 3) : QByteArray();
    const int slash = rest.indexOf('/');
    if (slash < 0)
        return;
    const QString hostPort = QString::fromUtf8(rest.left(slash));
    const QString serverPath = QString::fromUtf8(rest.mid(slash));
    serverFilePath = QStringLiteral("/mnt") + serverPath + QLatin1Char('/') + name;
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

    quality = 0;
    lastTime = 0;
    audioRow = 0;
    subtitleRow = 0;
    mediaLocation = dir + QLatin1Char('/') + name;
    ignoreWorkerResult = true;

    requestPlayAddress(0, 0, 0);
    openMedia();
    ui->video->videoWindow()->setQualityText(tr("原画"));
}

void SimplePlayer::openMedia()
{
    player->stop();
    delete media;
    media = new VlcMedia(playinfo::encodeLocation(mediaLocation), false, instance);
    if (decodingMode == 1)
        media->setOption(QStringLiteral(":avcodec-hw=none"));
    player->open(media);
}

// Replaces the media and continues at the same relative position.
void SimplePlayer::reopenAt(const QString &location, float position, const QString &hwOption)
{
    player->stop();
    delete media;
    media = new VlcMedia(playinfo::encodeLocation(location), false, instance);
    if (!hwOption.isEmpty())
        media->setOption(hwOption);
    player->open(media);
    if (player->core())
        libvlc_media_player_set_position(player->core(), position);
}

// ---- navigation

void SimplePlayer::on_next_clicked()
{
    const int count = playlistCount();
    if (count == 0)
        return;
    currentIndex = currentIndex + 1 >= count ? 0 : currentIndex + 1;
    playIndex(currentIndex);
    ui->playlist->highlightItem(currentIndex);
}

void SimplePlayer::on_previous_clicked()
{
    const int count = playlistCount();
    if (count == 0)
        return;
    currentIndex = currentIndex != 0 ? currentIndex - 1 : count - 1;
    playIndex(currentIndex);
    ui->playlist->highlightItem(currentIndex);
}

void SimplePlayer::playEnd()
{
    const int count = playlistCount();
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
    if (media)
        player->togglePause();
}

void SimplePlayer::on_faster_btn_clicked()
{
    int t = player->time() + 30000;
    const int length = player->length();
    if (length < t)
        t = length;
    player->setTime(t);
}

void SimplePlayer::on_slower_btn_clicked()
{
    player->setTime(qMax(0, player->time() - 10000));
}

void SimplePlayer::on_multiply_triggered(QAction *action)
{
    QString text = QStringLiteral("1x");
    for (QWidgetAction *wa : speedMenu->findChildren<QWidgetAction *>()) {
        if (wa != action)
            continue;
        if (auto *label = qobject_cast<QLabel *>(wa->defaultWidget()))
            text = label->text();
        break;
    }
    ui->video->setSpeedText(text == QLatin1String("1x") ? tr("倍速") : text);
    static const QMap<QString, float> rates{{QStringLiteral("2x"), 2.0f},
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
    const int t = player->time();
    bool wanted = false;
    if (media) {
        const Vlc::State s = media->state();
        wanted = s == Vlc::Opening || s == Vlc::Buffering || (s == Vlc::Playing && t <= lastTime);
    }
    if (!(wanted && isMinimized()))
        ui->video->videoWindow()->setLoading(wanted);
    lastTime = t;
}

void SimplePlayer::showTip(QString text, int kind)
{
    tooltip->setTip(text, kind != 0);
    KivWidgetVideo *video = ui->video;
    const QPoint origin = video->mapToGlobal(video->pos());
    tooltip->move(origin.x() + video->width() / 2 - 70, origin.y() + video->height() / 2 + 78);
    tooltip->show();
    QTimer::singleShot(3000, this, &SimplePlayer::on_label_hide_finished);
}

void SimplePlayer::on_label_hide_finished()
{
    tooltip->hide();
}

// ---- window states

void SimplePlayer::on_fullscreen_clicked()
{
    if (ui->video->isFullScreen())
        leaveFullscreen();
    else
        enterFullscreen();
}

void SimplePlayer::fullscreenChanged()
{
    leaveFullscreen();
}

void SimplePlayer::enterFullscreen()
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::screens().value(0);
    const QRect r = screen ? screen->geometry() : QRect();
    KivWidgetVideo *video = ui->video;
    video->showFullscreenPanel(r.left(), QPoint(r.width(), r.height()));
    video->setWindowFlags(Qt::Window);
    // Covering the screen ourselves also puts the window on the cursor's
    // screen for window managers that fullscreen where the window already is,
    // and is all there is under X servers without a window manager.
    video->setGeometry(r);
    video->showFullScreen();
    video->move(r.topLeft());
    hide();
}

void SimplePlayer::leaveFullscreen()
{
    show();
    KivWidgetVideo *video = ui->video;
    video->hideFullscreenPanel();
    video->setWindowFlags(Qt::SubWindow);
    video->showNormal();
}

void SimplePlayer::onMaximizeRequested()
{
    if (!ui->video->isFullScreen() && !isHidden()) {
        if (isMaximized())
            showNormal();
        else
            showMaximized();
    } else {
        leaveFullscreen();
    }
}

void SimplePlayer::onVideoWidgetMove(QPoint pos)
{
    if (isMaximized() || isFullScreen())
        return;
    move(pos);
}

void SimplePlayer::onVideoWidgetResize(int region, QPoint offset)
{
    if (isMaximized() || isFullScreen())
        return;
    QRect g = geometry();
    switch (region) {
    case 11: g.setTopLeft(g.topLeft() + offset); break;
    case 12: g.setTop(g.top() + offset.y()); break;
    case 13: g.setTopRight(g.topRight() + offset); break;
    case 21: g.setLeft(g.left() + offset.x()); break;
    case 23: g.setRight(g.right() + offset.x()); break;
    case 31: g.setBottomLeft(g.bottomLeft() + offset); break;
    case 32: g.setBottom(g.bottom() + offset.y()); break;
    case 33: g.setBottomRight(g.bottomRight() + offset); break;
    default: break;
    }
    setGeometry(g);
}

bool SimplePlayer::event(QEvent *e)
{
    KivWidgetVideo *video = ui ? ui->video : nullptr;
    if (video) {
        VideoWidget *videoWindow = video->videoWindow();
        switch (e->type()) {
        case QEvent::Show:
            video->restartHideTimer();
            Q_FALLTHROUGH();
        case QEvent::WindowStateChange: {
            video->setFocus(Qt::OtherFocusReason);
            const Qt::WindowStates s = windowState();
            const bool big = s == Qt::WindowMaximized || s == Qt::WindowFullScreen
                             || s == (Qt::WindowMaximized | Qt::WindowFullScreen);
            videoWindow->setMaximizedIcon(big);
            break;
        }
        case QEvent::Hide:
            videoWindow->setMaximizedIcon(true);
            break;
        case QEvent::Move:
            videoWindow->placeLoading();
            videoWindow->showTitleBar(true);
            videoWindow->showControlBar(true);
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (static_cast<QKeyEvent *>(e)->key() == Qt::Key_Space) {
                e->accept();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QMainWindow::event(e);
}

bool SimplePlayer::eventFilter(QObject *watched, QEvent *e)
{
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Escape && ui->video->isFullScreen()) {
            leaveFullscreen();
            return true;
        }
        if (key == Qt::Key_Space)
            qDebug() << "eventFilter";
    } else if (e->type() == QEvent::MouseButtonDblClick && watched == ui->video
               && static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
        if (ui->video->isFullScreen())
            leaveFullscreen();
        else
            enterFullscreen();
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

void SimplePlayer::mouseReleaseEvent(QMouseEvent *e)
{
    setCursor(Qt::ArrowCursor);
    QMainWindow::mouseReleaseEvent(e);
}

// ---- transcoding service requests

bool SimplePlayer::workerBusy() const
{
    return requestPending || worker->isBusy();
}

int SimplePlayer::currentSubtitleIndex() const
{
    return playinfo::trackIndexAt(playInfo.subtitleTracks, subtitleRow);
}

void SimplePlayer::requestPlayAddress(int mod, int startTimeMs, int subtitleIndex)
{
    if (workerBusy())
        return;
    const int audioIndex = playinfo::trackIndexAt(playInfo.audioTracks, audioRow);
    requestUrl = playinfo::playRequestUrl(serviceBaseUrl, serverFilePath, mod, startTimeMs, subtitleIndex,
                                          audioIndex);
    worker->setRequest({requestUrl, serviceBaseUrl, fileBaseUrl});
    clockTimer->stop();
    VideoWidget *videoWindow = ui->video->videoWindow();
    videoWindow->setLoadingText(tr("获取播放地址..."));
    videoWindow->setLoading(true);
    requestPending = true;
    emit startGetPlayaddr(this, mod);
}

void SimplePlayer::requestTrackSwitch(int type)
{
    if (workerBusy() || quality == 0) {
        audioRow = savedAudioRow;
        subtitleRow = savedSubtitleRow;
        return;
    }
    const int subtitleIndex = subtitleRow == 0 ? -1 : currentSubtitleIndex();
    const int audioIndex = playinfo::trackIndexAt(playInfo.audioTracks, audioRow);
    requestUrl = playinfo::trackChangeUrl(serviceBaseUrl, serverFilePath, player->time(), subtitleIndex,
                                          audioIndex, quality);
    worker->setRequest({requestUrl, serviceBaseUrl, fileBaseUrl});
    clockTimer->stop();
    VideoWidget *videoWindow = ui->video->videoWindow();
    videoWindow->setLoadingText(type == 1 ? tr("音轨切换中...") : tr("字幕切换中..."));
    videoWindow->setLoading(true);
    requestPending = true;
    emit startSwitchSubtitle(this, type);
}

void SimplePlayer::updateCtrl(int state, int mod, int type)
{
    requestPending = false;
    // The worker parsed into a description of its own; take it over here.
    if (state == 0 && type == 0 && worker->takeMediaInfo(&playInfo))
        slaveSubtitles.clear();

    VideoWidget *videoWindow = ui->video->videoWindow();
    videoWindow->showTitleBar(false);
    videoWindow->showControlBar(false);
    videoWindow->setLoading(false);
    videoWindow->setLoadingText(tr("视频加载中..."));
    clockTimer->start(2000);
    if (ignoreWorkerResult)
        return;

    if (type == 1 || type == 2) {
        if (state == 0) {
            player->setTime(qMax(0, player->time() - 3000));
            showTip(type == 1 ? tr("音轨切换成功") : tr("字幕切换成功"), 1);
        } else if (type == 1) {
            audioRow = savedAudioRow;
            showTip(tr("音轨切换失败"), 0);
        } else {
            subtitleRow = savedSubtitleRow;
            showTip(tr("字幕切换失败"), 0);
        }
        return;
    }

    if (mod == 0) {
        playInfo.playUrl = mediaLocation;
        videoWindow->setQualityText(tr("原画"));
    } else if (state == -1) {
        showTip(tr("码流切换失败"), 0);
        return;
    }
    quality = mod;
    lastTime = 0;
    const auto &subs = playInfo.subtitleTracks;
    if (subtitleRow < 0 || subtitleRow >= subs.size() || !subs[subtitleRow].url.isEmpty())
        subtitleRow = 0;
    static const char *const labels[] = {"原画", "超清", "高清", "标清"};
    if (mod > 0 && mod < 4)
        videoWindow->setQualityText(tr(labels[mod]));
    if (savedQuality != 0 && mod > 0) {
        // Same transcoded stream, restarted by the service at our time.
        player->setTime(qMax(0, player->time() - 3000));
    } else {
        const float position = player->core() ? libvlc_media_player_get_position(player->core()) : 0.0f;
        reopenAt(playInfo.playUrl, position, decodingMode == 1 ? QStringLiteral(":avcodec-hw=none") : QString());
    }
    showTip(tr("码流切换成功"), 1);
}

// ---- tracks from libVLC and the settings panel

namespace {
QString trackDisplayName(const char *description)
{
    QString name = QString::fromUtf8(description);
    if (name.startsWith(QLatin1String("Disable")))
        name = QObject::tr("禁用");
    else if (name.startsWith(QLatin1String("Track")))
        name = QObject::tr("轨道") + name.mid(5);
    name.replace(QLatin1String("Chinese"), QStringLiteral("中文"));
    name.replace(QLatin1String("English"), QStringLiteral("英语"));
    return name;
}
} // namespace

void SimplePlayer::refreshTracksFromPlayer()
{
    libvlc_media_player_t *mp = player->core();
    if (!mp)
        return;
    const int audioCount = libvlc_audio_get_track_count(mp);
    if (playInfo.audioTracks.size() + 1 < audioCount) {
        libvlc_track_description_t *list = libvlc_audio_get_track_description(mp);
        for (auto *d = list; d; d = d->p_next) {
            if (d->i_id != -1)
                playInfo.audioTracks.append({d->i_id, d->i_id, trackDisplayName(d->psz_name), QString()});
        }
        libvlc_track_description_list_release(list);
    }

    const int spuCount = libvlc_video_get_spu_count(mp);
    qDebug() << "spu_count:" << spuCount;
    int lastId = 0;
    bool any = false;
    libvlc_track_description_t *spus = libvlc_video_get_spu_description(mp);
    const bool append = playInfo.subtitleTracks.size() < spuCount;
    for (auto *d = spus; d; d = d->p_next) {
        if (append)
            playInfo.subtitleTracks.append({d->i_id, d->i_id, trackDisplayName(d->psz_name), QString()});
        lastId = d->i_id;
        any = true;
    }
    libvlc_track_description_list_release(spus);
    if (!any)
        lastId = audioCount - 1 + spuCount;

    lastId = slaveSubtitles.isEmpty() ? lastId - 1 : slaveSubtitles.lastKey();
    if (media && media->core()) {
        libvlc_media_slave_t **slaves = nullptr;
        const unsigned n = libvlc_media_slaves_get(media->core(), &slaves);
        const int known = slaveSubtitles.size();
        for (unsigned i = unsigned(known); i < n; ++i)
            slaveSubtitles.insert(++lastId, QString::fromUtf8(slaves[i]->psz_uri));
        libvlc_media_slaves_release(slaves, n);
    }

    for (TrackEntry &entry : playInfo.subtitleTracks) {
        for (auto it = slaveSubtitles.cbegin(); it != slaveSubtitles.cend(); ++it) {
            if (!entry.url.isEmpty() && entry.url == it.value()) {
                entry.id = it.key();
                break;
            }
        }
    }
}

void SimplePlayer::openSettingsPanel(int page)
{
    refreshTracksFromPlayer();
    libvlc_media_player_t *mp = player->core();
    const int spuId = mp ? libvlc_video_get_spu(mp) : -1;
    const int spuCount = mp ? libvlc_video_get_spu_count(mp) : 0;
    const int audioId = mp ? libvlc_audio_get_track(mp) : -1;
    const int audioCount = mp ? libvlc_audio_get_track_count(mp) : 0;

    QStringList audioNames;
    for (int row = 0; row < playInfo.audioTracks.size(); ++row) {
        audioNames << playInfo.audioTracks[row].name;
        if (audioCount > 2 && playInfo.audioTracks[row].id == audioId)
            audioRow = row;
    }
    QStringList subtitleNames;
    for (int row = 0; row < playInfo.subtitleTracks.size(); ++row) {
        subtitleNames << playInfo.subtitleTracks[row].name;
        if (spuCount > 0 && playInfo.subtitleTracks[row].id == spuId)
            subtitleRow = row;
    }
    if (slaveSubtitles.contains(spuId)) {
        const QString uri = slaveSubtitles.value(spuId);
        for (int row = 0; row < playInfo.subtitleTracks.size(); ++row) {
            const TrackEntry &e = playInfo.subtitleTracks[row];
            qDebug() << "sub-id:" << e.id << ",sub-index:" << e.index;
            if (e.url == uri)
                subtitleRow = row;
        }
    }
    savedQuality = quality;
    savedAudioRow = audioRow;
    savedSubtitleRow = subtitleRow;

    SettingLists lists;
    lists.category = page;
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
    connect(&panel, &PlaySettingDlg::finishAddlocalSubtitle, this, &SimplePlayer::on_localsub_add_finished);
    connect(this, &SimplePlayer::settingClosed, &panel, &QWidget::close);
    panel.exec();
}

void SimplePlayer::on_pushButton_setting_clicked()
{
    openSettingsPanel(2);
}

void SimplePlayer::on_pushButton_mod_clicked()
{
    openSettingsPanel(0);
}

void SimplePlayer::on_playsetting_changed(int row, int id)
{
    libvlc_media_player_t *mp = player->core();
    switch (row) {
    case 0:
        if (id == quality)
            return;
        emit settingClosed();
        ignoreWorkerResult = false;
        requestPlayAddress(id, player->time(), currentSubtitleIndex());
        return;
    case 1: {
        if (id == audioRow)
            return;
        emit settingClosed();
        audioRow = id;
        if (quality != 0) {
            requestTrackSwitch(1);
            return;
        }
        const bool ok = mp && id >= 0 && id < playInfo.audioTracks.size()
                        && libvlc_audio_set_track(mp, playInfo.audioTracks[id].id) == 0;
        if (!ok) {
            audioRow = savedAudioRow;
            showTip(tr("音轨切换失败"), 0);
        } else {
            showTip(tr("音轨切换成功"), 1);
        }
        return;
    }
    case 2: {
        if (id == subtitleRow)
            return;
        emit settingClosed();
        subtitleRow = id;
        bool ok = false;
        if (id == 0) {
            if (!mp || libvlc_video_set_spu(mp, -1) != 0) {
                requestTrackSwitch(2);
                return;
            }
            ok = true;
        } else if (id > 0 && id < playInfo.subtitleTracks.size()) {
            const TrackEntry entry = playInfo.subtitleTracks[id];
            if (!slaveSubtitles.contains(entry.id)) {
                ok = mp && libvlc_video_set_spu(mp, entry.id) == 0;
                if (!ok) {
                    if (entry.url.isEmpty()) {
                        requestTrackSwitch(2);
                        return;
                    }
                    ok = addSlaveSubtitle(entry.url) == 0;
                }
            } else if (!entry.url.isEmpty()) {
                if (slaveSubtitles.value(entry.id) == entry.url)
                    ok = mp && libvlc_video_set_spu(mp, entry.id) == 0;
                else
                    ok = addSlaveSubtitle(entry.url) == 0;
            } else {
                ok = mp && libvlc_video_set_spu(mp, entry.id) == 0;
                if (!ok) {
                    requestTrackSwitch(2);
                    return;
                }
            }
        }
        if (!ok) {
            subtitleRow = savedSubtitleRow;
            showTip(tr("字幕切换失败"), 0);
        } else {
            showTip(tr("字幕切换成功"), 1);
        }
        return;
    }
    case 3: {
        if (id == decodingMode)
            return;
        emit settingClosed();
        decodingMode = id;
        const float position = mp ? libvlc_media_player_get_position(mp) : 0.0f;
        reopenAt(mediaLocation, position, id != 0 ? QStringLiteral(":avcodec-hw=none")
                                                  : QStringLiteral(":avcodec-hw=any"));
        showTip(id != 0 ? tr("当前为软解码") : tr("当前为硬解码"), 1);
        return;
    }
    default:
        emit settingClosed();
        return;
    }
}

int SimplePlayer::addSlaveSubtitle(QString uri)
{
    const int before = lastEsId.load();
    if (player->core())
        libvlc_media_player_add_slave(player->core(), libvlc_media_slave_type_subtitle,
                                      uri.toUtf8().constData(), true);
    for (int i = 0; i < 3; ++i) {
        if (lastEsId.load() != before)
            return 0;
        QThread::msleep(1000);
    }
    return lastEsId.load() != before ? 0 : -1;
}

void SimplePlayer::on_localsub_add_finished(int num, QString path)
{
    emit settingClosed();
    const QString uri = playinfo::encodeLocation(path);
    if (addSlaveSubtitle(uri) == -1) {
        showTip(tr("字幕切换失败"), 0);
        return;
    }
    auto &subs = playInfo.subtitleTracks;
    if (subs.isEmpty())
        subs.append({-1, -1, tr("禁用"), QString()});
    const int esId = lastEsId.load();
    TrackEntry entry{esId + 1, 0, tr("[外挂]") + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), uri};
    if (subs.size() == 1) {
        entry.index = 1 + esId;
        subtitleRow = 1;
    } else {
        entry.index = subs.last().index + 1;
        subtitleRow = num;
    }
    subs.append(entry);
    showTip(tr("字幕切换成功"), 1);
}

void SimplePlayer::on_playinfo_btn_clicked()
{
    if (playInfo.videoSize == 0)
        return;
    const auto &subs = playInfo.subtitleTracks;
    if (!subs.isEmpty() && subtitleRow >= 0 && subtitleRow < subs.size() && player->core()) {
        const int spuId = libvlc_video_get_spu(player->core());
        if (libvlc_video_get_spu_count(player->core()) > 0) {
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
    const MediaInfoTexts t = playinfo::mediaInfoTexts(playInfo, serverFilePath, subtitleRow);
    PlayInfoDlg panel(nullptr);
    panel.setMediaInfo({t.fileName, t.fileSize, t.resolution, t.frameRate, t.codec, t.container,
                        t.streamBitrate, t.sourceBitrate, t.subtitle});
    panel.exec();
}
