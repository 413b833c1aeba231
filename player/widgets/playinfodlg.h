#ifndef PLAYINFODLG_H
#define PLAYINFODLG_H

#include <QDialog>
#include <QString>

namespace Ui {
class PlayInfoDlg;
}

// Values of the media information lines, already formatted by the main window.
struct MediaInfoStrings {
    QString fileName;
    QString fileSize;
    QString resolution;
    QString frameRate;
    QString codec;
    QString container;
    QString streamBitrate;
    QString sourceBitrate;
    QString subtitle;
};

// Modal, frameless media information window.
class PlayInfoDlg : public QDialog {
    Q_OBJECT

public:
    explicit PlayInfoDlg(QWidget* parent = nullptr);
    ~PlayInfoDlg() override;

    // Appends each value to its caption: meant for a freshly built dialog.
    void setMediaInfo(const MediaInfoStrings& info);

private:
    Ui::PlayInfoDlg* ui;
};

#endif
