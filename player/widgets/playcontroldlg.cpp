/*
 * Drives the control bar under the video: setters update its icons, texts and slider, and slider
 * changes and playback keys leave as signals. The current icon paths are kept as strings beside
 * the buttons, so they can be asked for later. attachPlayer binds the seek and volume widgets to
 * the player and finishes setting up the slider.
 */
#include "playcontroldlg.h"

#include "playbackkeys.h"
#include "ui_playcontroldlg.h"
#include "volumeicon.h"

PlayControlDlg::PlayControlDlg(QWidget* parent)
    : ResizeWidget(parent), ui(new Ui::PlayControlDlg),
      playIcon(QStringLiteral(":/toolbar/pixmaps/play.svg")),
      volumeIcon(QStringLiteral(":/toolbar/pixmaps/volume-medium.svg"))
{
    ui->setupUi(this);
    // A style sheet also applies to child widgets, so these rules reach the progress bar inside
    // the seek widget.
    ui->widget_seek->setStyleSheet(QStringLiteral(
        "QProgressBar {border: 1px solid lightgray;border-radius: 3px;background: rgb(189, 189, 189);}"
        "QProgressBar::chunk {background: rgb(80, 165, 245); border-radius: 3px;}"));
    setResizeMode(BottomBar);
}

PlayControlDlg::~PlayControlDlg()
{
    delete ui;
}

void PlayControlDlg::attachPlayer(VlcMediaPlayer* player)
{
    ui->widget_seek->setMediaPlayer(player);
    // Here the volume slider is bound to the player itself, unlike the one on the fullscreen
    // panel.
    ui->widget_volume->setMediaPlayer(player);
    ui->widget_volume->setOrientation(Qt::Horizontal);
    ui->widget_volume->setVolume(50);
    ui->widget_volume->setMaximum(130);
    // Attaching again does not add a second connection, so one slider change still emits
    // volumeCanged once. At the first attach the level above is set before this connection exists
    // and is not forwarded.
    connect(ui->widget_volume, SIGNAL(newVolume(int)), this, SLOT(on_volume_changed(int)),
            Qt::UniqueConnection);
}

void PlayControlDlg::setPlayIcon(bool paused)
{
    playIcon = paused ? QStringLiteral(":/toolbar/pixmaps/play.svg")
                      : QStringLiteral(":/toolbar/pixmaps/pause.svg");
    ui->play->setIcon(QIcon(playIcon));
}

void PlayControlDlg::setVolumeIcon(const QString& path)
{
    volumeIcon = path;
    ui->pushButton_volume->setIcon(QIcon(path));
}

void PlayControlDlg::setMuteIcon(bool muted)
{
    if (muted) {
        setVolumeIcon(mutedIconPath());
        // The slider is told about the mute, where the fullscreen panel disables its slider
        // instead.
        ui->widget_volume->setMute(true);
        return;
    }
    // Unmuting at volume 0 shows the low icon: only a level of 0 means muted.
    setVolumeIcon(::volumeIconPath(qMax(ui->widget_volume->volume(), 1)));
    ui->widget_volume->setMute(false);
}

void PlayControlDlg::setVolumeLevel(int volume)
{
    // The :: picks the free function that maps a level to an icon; the member of the same name
    // takes no argument and returns the stored path.
    setVolumeIcon(::volumeIconPath(volume));
    ui->widget_volume->setVolume(volume);
}

void PlayControlDlg::setQualityText(const QString& text)
{
    ui->pushButton_mod->setText(text);
}

void PlayControlDlg::setQualityHint(const QString& text)
{
    ui->pushButton_mod->setToolTip(text);
}

void PlayControlDlg::setSpeedText(const QString& text)
{
    ui->pushButton_multiply->setText(text);
}

QPoint PlayControlDlg::speedButtonGlobalPos(const QPoint& p) const
{
    return ui->pushButton_multiply->mapToGlobal(p);
}

void PlayControlDlg::on_volume_changed(int volume)
{
    emit volumeCanged(volume);
}

void PlayControlDlg::keyPressEvent(QKeyEvent* event)
{
    // The result is not needed: the base handler is not called, so other keys have no effect in
    // this bar.
    emitPlaybackKey(this, event);
}
