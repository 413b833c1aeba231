#ifndef PLAYSETTINGDLG_H
#define PLAYSETTINGDLG_H

#include "settinglists.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class CustomTitleBar;
class QButtonGroup;
class QListWidgetItem;
class QVBoxLayout;

namespace Ui {
class PlaySettingDlg;
}

// Modal playback settings: categories on the left, radio choices on the
// right. It reports choices; the main window performs the switches.
class PlaySettingDlg : public QDialog {
    Q_OBJECT

public:
    // Picks a file to open: (parent, caption, start directory, filter) -> file name or empty.
    using FileChooser =
        std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;

    explicit PlaySettingDlg(QWidget* parent = nullptr);
    ~PlaySettingDlg() override;

    void setSettingLists(SettingLists s);
    // Replaces the file dialog, e.g. by one that does not block.
    void setFileChooser(FileChooser chooser);

    static QString subtitleFilter();

signals:
    void settingChanged(int row, int id);
    void finishAddlocalSubtitle(int num, QString path);

public slots:
    void on_dialog_closed();
    void on_addlocal_btn_clicked();

private slots:
    void accept() override;
    void on_button_clicked(int n);
    void on_listWidget_itemChanged(QListWidgetItem* item);

private:
    void clearOptions();

    Ui::PlaySettingDlg* ui;
    CustomTitleBar* titleBar;
    QButtonGroup* buttonGroup;
    QVBoxLayout* optionsLayout;
    int currentCategory = 2;
    int qualitySel = 0;
    int audioSel = 0;
    int subtitleSel = 0;
    int decoderSel = 0;
    QStringList qualities;
    QStringList audioNames;
    QStringList subtitleNames;
    QStringList decoders;
    FileChooser chooseFile;
};

#endif
