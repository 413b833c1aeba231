#ifndef PLAYLISTDIALOG_H
#define PLAYLISTDIALOG_H

#include <QStringList>
#include <QWidget>

class QListWidgetItem;

namespace Ui {
class PlaylistDialog;
}

// Playlist panel beside the video; a double click marks a row current and reports it.
class PlaylistDialog : public QWidget {
    Q_OBJECT

public:
    explicit PlaylistDialog(QWidget* parent = nullptr);
    ~PlaylistDialog() override;

    void setItems(const QStringList& names);
    void highlightItem(int row);

signals:
    void itemClicked(int index);

private slots:
    void on_listWidget_itemDoubleClicked(QListWidgetItem* item);

private:
    Ui::PlaylistDialog* ui;
};

#endif
