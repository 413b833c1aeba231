#ifndef TOOLTIPDLG_H
#define TOOLTIPDLG_H

#include <QDialog>

namespace Ui {
class TooltipDlg;
}

// Short success or failure notice over the video; shown without taking focus.
class TooltipDlg : public QDialog {
    Q_OBJECT

public:
    explicit TooltipDlg(QWidget* parent = nullptr);
    ~TooltipDlg() override;

    void setTip(const QString& text, bool success);
    // Resource path of the icon now shown.
    QString iconPath() const;

private:
    Ui::TooltipDlg* ui;
    QString icon;
};

#endif
