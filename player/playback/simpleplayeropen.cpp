// Opening files as a desktop player does: the Open dialog, the context menu
// with recent files, and the keys users of common players expect.
#include "simpleplayer.h"
#include "ui_simpleplayer.h"

#include "getconf.h"
#include "kivwidgetvideo.h"
#include "playinfo.h"
#include "vlcmediaplayer.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QApplication>
#include <QUrl>
#include <QWidgetAction>

namespace {

// rememberRecent trims the stored list to this length from its tail, where the oldest entries are.
constexpr int kRecentMax = 10;
// Rates of the speed menu, slowest first; [ and ] step through them.
const float kRates[] = {0.75f, 1.0f, 1.25f, 1.5f, 2.0f};
// Parallel to kRates: one index gives both a rate and its text. stepSpeed compares these texts
// with the labels in speedMenu, so the two arrays and those labels have to change together.
const char* const kRateTexts[] = {"0.75x", "1x", "1.25x", "1.5x", "2x"};

// The rate [ or ] leads to from the current one.
int speedIndexAfter(float current, int direction)
{
    const int count = int(sizeof kRates / sizeof kRates[0]);
    // Snaps to the closest listed rate first, so a rate between two entries works as well: 1.1 is
    // nearest to 1.0 (index 1), and a step up then gives index 2, 1.25x. On a tie the strict
    // comparison keeps the slower entry.
    int nearest = 0;
    for (int i = 1; i < count; ++i)
        if (qAbs(kRates[i] - current) < qAbs(kRates[nearest] - current))
            nearest = i;
    // The ends hold instead of wrapping: a step up from 2x gives index 5, which is bounded back to
    // 4.
    return qBound(0, nearest + direction, count - 1);
}

}  // namespace

// To be called once per window: a second call would connect each signal again, and one key press
// would then run its handler twice.
void SimplePlayer::connectKeys()
{
    KivWidgetVideo* area = ui->video;
    connect(area, &KivWidgetVideo::nextRequested, this, &SimplePlayer::on_next_clicked);
    connect(area, &KivWidgetVideo::previousRequested, this, &SimplePlayer::on_previous_clicked);
    connect(area, &KivWidgetVideo::speedStepRequested, this, &SimplePlayer::stepSpeed);
    connect(area, &KivWidgetVideo::subtitleCycleRequested, this, &SimplePlayer::cycleSubtitle);
    connect(area, &KivWidgetVideo::audioCycleRequested, this, &SimplePlayer::cycleAudio);
    connect(area, &KivWidgetVideo::openRequested, this, &SimplePlayer::showOpenDialog);
    connect(area, &KivWidgetVideo::quitRequested, qApp, &QCoreApplication::quit);
}

// Triggers the matching action of the speed menu instead of setting the rate here, so keys and
// menu share on_multiply_triggered. The action is found by its label's text; without a match
// nothing happens. At either end of the list the same rate is triggered again.
void SimplePlayer::stepSpeed(int direction)
{
    const int i = speedIndexAfter(player->playbackRate(), direction);
    for (QWidgetAction* action : speedMenu->findChildren<QWidgetAction*>()) {
        auto* label = qobject_cast<QLabel*>(action->defaultWidget());
        if (label && label->text() == QLatin1String(kRateTexts[i])) {
            on_multiply_triggered(action);
            return;
        }
    }
}

void SimplePlayer::cycleSubtitle()
{
    if (!media)
        return;
    // Has to run before the list size and subtitleRow are read, as the step below is computed from
    // both.
    syncRowsFromPlayer();
    const int count = playInfo.subtitleTracks.size();
    // A single row leaves nothing to step to, and an empty list would make the remainder divide by
    // zero. With three rows, row 2 leads to (2 + 1) % 3 = 0, the first one again.
    if (count > 1)
        on_playsetting_changed(static_cast<int>(SettingRow::Subtitle), (subtitleRow + 1) % count);
}

// Works as cycleSubtitle does, on the audio rows: with two tracks, row 1 leads back to (1 + 1) % 2
// = 0.
void SimplePlayer::cycleAudio()
{
    if (!media)
        return;
    syncRowsFromPlayer();
    const int count = playInfo.audioTracks.size();
    if (count > 1)
        on_playsetting_changed(static_cast<int>(SettingRow::Audio), (audioRow + 1) % count);
}

void SimplePlayer::showOpenDialog()
{
    auto* dialog = new QFileDialog(this, tr("打开文件"));
    dialog->setObjectName(QStringLiteral("openDialog"));
    // Each call creates its own dialog, which deletes itself when closed, so no pointer to it is
    // kept.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters({tr("视频文件 (*.mkv *.mp4 *.avi *.mov *.wmv *.flv *.webm *.ts *.m2ts "
                               "*.mpg *.mpeg *.rmvb *.m4v)"),
                            tr("字幕文件 (*.srt *.ass *.ssa *.sub *.vtt *.smi)"),
                            tr("所有文件 (*)")});
    // value(0) gives an empty string when the list is empty, where an index access would be out of
    // range.
    const QString recent = recentFiles().value(0);
    const QString recentDir = recent.isEmpty() ? QString()
                                               : QFileInfo(QUrl(recent).toLocalFile()).path();
    // The folder of the latest file may have been removed or unmounted since, in which case the
    // dialog starts in the home directory.
    dialog->setDirectory(!recentDir.isEmpty() && QDir(recentDir).exists() ? recentDir
                                                                          : QDir::homePath());
    // Paths become URLs here so that chosen files take the same route as files dropped on the
    // window.
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
        QList<QUrl> urls;
        for (const QString& f : files)
            urls << QUrl::fromLocalFile(f);
        onFilesDropped(urls);
    });
    dialog->open();
}

void SimplePlayer::showContextMenu(QPoint globalPos)
{
    // Can live on the stack because exec() below returns only once the menu has closed; the
    // submenu and the actions go with it.
    QMenu menu(this);
    // Text after the tab is merely displayed in the shortcut column and registers no shortcut; the
    // key itself arrives through the connections made in connectKeys.
    menu.addAction(tr("打开文件...") + QStringLiteral("\tCtrl+O"), this,
                   &SimplePlayer::showOpenDialog);
    QMenu* recent = menu.addMenu(tr("最近播放"));
    const QStringList files = recentFiles();
    recent->setEnabled(!files.isEmpty());
    for (const QString& location : files) {
        const QString file = QUrl(location).toLocalFile();
        // The path is copied into the lambda, since the action is triggered after this loop has
        // ended. Only the file name is shown, without its folder.
        recent->addAction(QFileInfo(file).fileName(), this,
                          [this, file] { openStartup(QDir::homePath(), file); });
    }
    menu.addSeparator();
    menu.addAction(tr("退出") + QStringLiteral("\tCtrl+Q"), [] { QCoreApplication::quit(); });
    menu.exec(globalPos);
}

// Local files only: a server entry comes back through its playlist.
void SimplePlayer::rememberRecent(const QString& location)
{
    if (settingsDir.isEmpty() || !location.startsWith(QLatin1String("file:")))
        return;
    QStringList files = recentFiles();
    // Removing before prepending keeps a location from appearing twice and moves a replayed one to
    // the front: A, B, C becomes C, A, B when C is played again.
    files.removeAll(location);
    files.prepend(location);
    while (files.size() > kRecentMax)
        files.removeLast();
    QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Recent/Files"), files);
}

QStringList SimplePlayer::recentFiles() const
{
    if (settingsDir.isEmpty())
        return {};
    QSettings ini(settingsDir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
    // A key that was never written gives an invalid QVariant, which converts to an empty list.
    return ini.value(QStringLiteral("Recent/Files")).toStringList();
}
