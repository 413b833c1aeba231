/*
 * Shows the facts of one media item in a frameless dialog whose title bar is a child widget.
 * setMediaInfo reads the caption already in each label, puts the value behind it and writes both
 * back, so the labels themselves hold the only state. A second call would therefore append to the
 * values of the first.
 */
#include "playinfodlg.h"

#include "customtitlebar.h"
#include "ui_playinfodlg.h"

#include <QFontMetrics>

namespace {

// Long file and subtitle names must not widen the fixed-size dialog.
constexpr int kMaxLineWidth = 558;

}  // namespace

PlayInfoDlg::PlayInfoDlg(QWidget* parent) : QDialog(parent), ui(new Ui::PlayInfoDlg)
{
    ui->setupUi(this);
    setWindowTitle(tr("媒体信息"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    setAttribute(Qt::WA_TranslucentBackground);

    auto* titleBar = new CustomTitleBar(this);
    titleBar->move(0, 0);
    titleBar->setTitleText(tr("媒体信息"), 12);
    titleBar->setButtonLayout(2);
    titleBar->setFixedWidth(width());
    connect(titleBar, SIGNAL(signalButtonCloseClicked()), this, SLOT(close()));
}

PlayInfoDlg::~PlayInfoDlg()
{
    delete ui;
}

void PlayInfoDlg::setMediaInfo(const MediaInfoStrings& info)
{
    const QFontMetrics fm(ui->label_filename->font());
    // The limit covers caption and value together: a line wider than 558 pixels loses its tail to
    // an ellipsis, while the caption in front stays readable.
    auto elided = [&fm](const QString& line) {
        return fm.elidedText(line, Qt::ElideRight, kMaxLineWidth);
    };

    ui->label_filename->setText(elided(ui->label_filename->text() + info.fileName));
    ui->label_filesize->setText(ui->label_filesize->text() + info.fileSize);
    ui->label_resolution->setText(ui->label_resolution->text() + info.resolution);
    ui->label_framerate->setText(ui->label_framerate->text() + info.frameRate);
    ui->label_codec->setText(ui->label_codec->text() + info.codec);
    ui->label_format->setText(ui->label_format->text() + info.container);
    ui->label_bitrate_o->setText(ui->label_bitrate_o->text() + info.sourceBitrate);
    ui->label_bitrate->setText(ui->label_bitrate->text() + info.streamBitrate);
    ui->label_subtitle->setText(elided(ui->label_subtitle->text() + info.subtitle));
}
