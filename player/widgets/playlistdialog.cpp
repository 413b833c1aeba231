/*
 * Lists names in a QListWidget and marks one row as current by colour alone. setItems replaces the
 * rows, highlightItem marks a row from outside, and a double click marks the row and sends its
 * index through itemClicked. The current row is not stored anywhere, so each change of mark
 * repaints the whole list.
 */
#include "playlistdialog.h"

#include "ui_playlistdialog.h"

#include <QDebug>

namespace {

void paintCurrent(QListWidgetItem* item)
{
    item->setForeground(QColor(71, 112, 255));
    item->setBackground(QColor(160, 160, 164));
}

void paintNormal(QListWidgetItem* item)
{
    item->setForeground(QColor(255, 255, 255));
    item->setBackground(QColor(0, 0, 0));
}

}  // namespace

PlaylistDialog::PlaylistDialog(QWidget* parent) : QWidget(parent), ui(new Ui::PlaylistDialog)
{
    ui->setupUi(this);
    ui->listWidget->setStyleSheet(QStringLiteral(
        "QListWidget{background-color: #1B1B1B;}"
        "QListWidget::item{height: 30px; border: none; padding-left: 14px; border-radius: 7px;}"
        "QListWidget::item:hover{background-color: rgba(132,133,141,16); padding-left: 14px;}"));
}

PlaylistDialog::~PlaylistDialog()
{
    delete ui;
}

void PlaylistDialog::setItems(const QStringList& names)
{
    ui->listWidget->clear();
    for (const QString& name : names) {
        // The list passed as parent appends the new item and owns it; a later clear() deletes it.
        auto* item = new QListWidgetItem(name, ui->listWidget);
        item->setToolTip(name);
    }
}

// A row outside the list, such as -1, matches nothing and leaves every item in normal colours.
void PlaylistDialog::highlightItem(int row)
{
    for (int i = 0; i < ui->listWidget->count(); ++i) {
        QListWidgetItem* item = ui->listWidget->item(i);
        if (i == row)
            paintCurrent(item);
        else
            paintNormal(item);
    }
}

void PlaylistDialog::on_listWidget_itemDoubleClicked(QListWidgetItem* item)
{
    // The count is read on every pass: a receiver may change the list.
    for (int i = 0; i < ui->listWidget->count(); ++i) {
        QListWidgetItem* current = ui->listWidget->item(i);
        // After the signal the item may be gone, so the pointer is only compared and not
        // dereferenced.
        if (current == item) {
            qDebug() << "item clicked";
            paintCurrent(current);
            emit itemClicked(i);
        } else {
            paintNormal(current);
        }
    }
}
