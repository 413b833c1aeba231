#ifndef PLAYINFODLG_H
#define PLAYINFODLG_H

#include "mediainfostrings.h"

#include <QDialog>

namespace Ui {
class PlayInfoDlg;
}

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
