/*
 * Sets the title and the maximize icon and passes button clicks on as signals. setupUi hooks up
 * the slots through names such as on_pushButton_2_clicked, so renaming a button or slot breaks the
 * link with no compile error.
 */
#include "playtitledlg.h"

#include "ui_playtitledlg.h"

PlayTitleDlg::PlayTitleDlg(QWidget* parent) : ResizeWidget(parent), ui(new Ui::PlayTitleDlg)
{
    ui->setupUi(this);
    setResizeMode(TopBar);
}

PlayTitleDlg::~PlayTitleDlg()
{
    delete ui;
}

void PlayTitleDlg::setTitle(const QString& text)
{
    ui->label_title->setText(text);
}

void PlayTitleDlg::setMaximizedIcon(bool maximized)
{
    ui->pushButton_3->setIcon(QIcon(maximized ? QStringLiteral(":/window-bar/restore.svg")
                                              : QStringLiteral(":/window-bar/maximize.svg")));
}

void PlayTitleDlg::on_pushButton_2_clicked()
{
    emit minimizeRequested();
}

void PlayTitleDlg::on_pushButton_3_clicked(bool)
{
    emit maximizeRequested();
}

void PlayTitleDlg::on_pushButton_4_clicked()
{
    emit closeRequested();
}
