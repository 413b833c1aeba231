/*
 * Offers playback choices by category and reports them by signal without acting on them.
 * setSettingLists stores the lists and selected indexes, selects the category row and then fires
 * the list's itemClicked by hand; the slot behind it empties the right-hand panel and fills it
 * with one radio button per entry. The row number is the category, and each button's id is its
 * index in the list shown. currentCategory remembers which page is built, so a click on the open
 * page changes nothing.
 */
#include "playsettingdlg.h"

#include "customtitlebar.h"
#include "ui_playsettingdlg.h"

#include <QButtonGroup>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// Subtitle names wider than this are elided and get the full name as tool tip.
constexpr int kMaxSubtitleWidth = 500;

}  // namespace

PlaySettingDlg::PlaySettingDlg(QWidget* parent) : QDialog(parent), ui(new Ui::PlaySettingDlg)
{
    ui->setupUi(this);
    setWindowTitle(tr("播放设置"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    setAttribute(Qt::WA_TranslucentBackground);

    buttonGroup = new QButtonGroup;
    qualities << tr("原画") << tr("超清") << tr("高清") << tr("标清");
    decoders << tr("硬解码") << tr("软解码");

    titleBar = new CustomTitleBar(this);
    titleBar->move(0, 0);
    titleBar->setTitleText(tr("播放设置"), 12);
    titleBar->setButtonLayout(2);
    titleBar->setFixedWidth(width());

    optionsLayout = new QVBoxLayout(ui->scrollAreaWidgetContents);
    optionsLayout->setSpacing(12);
    optionsLayout->setContentsMargins(12, 12, 12, 12);
    ui->scrollAreaWidgetContents->setStyleSheet(QStringLiteral(
        "QRadioButton{spacing: 16px;}"
        "QRadioButton::indicator{width: 20px; height: 20px;}"
        "QRadioButton::indicator:unchecked{image: url(:/toolbar/pixmaps/uncheck-round.svg);}"
        "QRadioButton::indicator:checked{image: url(:/toolbar/pixmaps/correct_20px.svg);}"));

    // The default opens Qt's modal file dialog and blocks until it closes; setFileChooser swaps
    // the function.
    chooseFile = [](QWidget* parent, const QString& caption, const QString& dir,
                    const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    };

    connect(titleBar, SIGNAL(signalButtonCloseClicked()), this, SLOT(close()));
    connect(ui->btnAddlocal, SIGNAL(clicked()), this, SLOT(on_addlocal_btn_clicked()));
    connect(ui->listWidget, SIGNAL(itemClicked(QListWidgetItem*)), this,
            SLOT(on_listWidget_itemChanged(QListWidgetItem*)));
    connect(buttonGroup, SIGNAL(buttonClicked(int)), this, SLOT(on_button_clicked(int)));
}

PlaySettingDlg::~PlaySettingDlg()
{
    // The group has no parent, so the dialog is its only owner.
    delete buttonGroup;
    delete ui;
}

void PlaySettingDlg::setFileChooser(FileChooser chooser)
{
    // The chooser must be callable: an empty std::function would throw std::bad_function_call at
    // the next click.
    chooseFile = std::move(chooser);
}

QString PlaySettingDlg::subtitleFilter()
{
    return QStringLiteral(
        "*.cdg;*.idx;*.srt;*.sub;*.utf;*.ass;*.ssa;*.aqt;*.jss;*.psb;*.rt;*.sami;*.smi;"
        "*.txt;*.smil;*.stl;*.usf;*.dks;*.pjs;*.mpl2;*.mks;*.vtt;*.tt;*.ttml;*.dfxp;*.scc");
}

void PlaySettingDlg::setSettingLists(SettingLists s)
{
    audioNames.clear();
    subtitleNames.clear();
    qualitySel = s.qualitySel;
    audioSel = s.audioSel;
    subtitleSel = s.subtitleSel;
    decoderSel = s.decoderSel;
    if (!s.keepQualities)
        qualities.clear();
    audioNames << s.audioNames;
    subtitleNames << s.subtitleNames;
    // The subtitle page is the starting category; force it to be rebuilt.
    if (s.category == 2)
        currentCategory = 0;
    // The slot reads currentRow(), so the row must be set before the signal. setCurrentRow does
    // not emit itemClicked itself, hence the explicit emit, and the lists above must be filled by
    // then because the slot shows them at once.
    ui->listWidget->setCurrentRow(s.category);
    emit ui->listWidget->itemClicked(ui->listWidget->item(s.category));
}

void PlaySettingDlg::on_dialog_closed()
{
    close();
}

void PlaySettingDlg::on_addlocal_btn_clicked()
{
    const QString fileName = chooseFile(this, tr("选择本地字幕"), QDir::homePath(),
                                        subtitleFilter());
    if (fileName.isEmpty())
        return;
    // Absolute POSIX paths already bring the slash that starts the URI path.
    const QString path = fileName.startsWith(QLatin1Char('/'))
                             ? QStringLiteral("file://") + fileName
                             : QStringLiteral("file:///") + fileName;
    emit finishAddlocalSubtitle(buttonGroup->buttons().size(), path);
}

void PlaySettingDlg::accept()
{
    qDebug() << "PlaySettingDlg accept";
    QDialog::accept();
}

void PlaySettingDlg::on_button_clicked(int n)
{
    qDebug() << "btn clicked";
    // Picking the second decoder sends row 3 and id 1.
    emit settingChanged(ui->listWidget->currentRow(), n);
}

void PlaySettingDlg::clearOptions()
{
    // takeAt hands over the layout item, which is only a wrapper: deleting it does not delete the
    // button inside, and the closing spacer has no widget at all.
    while (QLayoutItem* item = optionsLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->setParent(nullptr);
            // Nothing else holds the old buttons; without this they would leak.
            w->deleteLater();
        }
        delete item;
    }
    // deleteLater leaves the old buttons alive until the event loop runs, so they must leave the
    // group now, or their ids would clash with those of the new page. The loop walks a copy
    // because removeButton changes the group's list.
    const auto buttons = buttonGroup->buttons();
    for (QAbstractButton* b : buttons)
        buttonGroup->removeButton(b);
}

void PlaySettingDlg::on_listWidget_itemChanged(QListWidgetItem* item)
{
    const int row = ui->listWidget->currentRow();
    if (row == currentCategory)
        return;
    qDebug() << "itemclicked";
    clearOptions();

    const QStringList* names = nullptr;
    int selection = -1;
    bool subtitles = false;
    QListWidget* list = ui->listWidget;
    if (item && item == list->item(0)) {
        currentCategory = 0;
        ui->labelText->setText(tr("码流列表"));
        ui->btnAddlocal->hide();
        names = &qualities;
        selection = qualitySel;
    } else if (item && item == list->item(1)) {
        currentCategory = 1;
        ui->labelText->setText(tr("音轨列表"));
        ui->btnAddlocal->hide();
        names = &audioNames;
        selection = audioSel;
    } else if (item && item == list->item(2)) {
        currentCategory = 2;
        ui->labelText->setText(tr("字幕列表"));
        ui->btnAddlocal->show();
        names = &subtitleNames;
        selection = subtitleSel;
        subtitles = true;
    } else if (item && item == list->item(3)) {
        currentCategory = 3;
        ui->labelText->setText(tr("解码列表"));
        ui->btnAddlocal->hide();
        names = &decoders;
        selection = decoderSel;
    }

    if (names) {
        for (int i = 0; i < names->size(); ++i) {
            const QString& name = names->at(i);
            auto* button = new QRadioButton;
            button->setMinimumHeight(24);
            button->setText(name);
            if (subtitles) {
                // Measure in the font the panel's style sheet gives the button.
                button->setParent(ui->scrollAreaWidgetContents);
                button->ensurePolished();
                const QFontMetrics fm(button->font());
                if (fm.horizontalAdvance(name) > kMaxSubtitleWidth) {
                    button->setText(fm.elidedText(name, Qt::ElideRight, kMaxSubtitleWidth));
                    button->setToolTip(name);
                }
            }
            buttonGroup->addButton(button, i);
            buttonGroup->setId(button, i);
            optionsLayout->addWidget(button);
        }
        // A selection outside the list, such as 0 with an empty quality list, leaves no button
        // checked; button() returns null for an unknown id. setChecked does not emit
        // buttonClicked, so preselecting is not reported as a choice.
        if (selection >= 0 && selection < names->size())
            buttonGroup->button(selection)->setChecked(true);
    }
    // Takes the spare height so that the buttons stay packed at the top.
    optionsLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Expanding, QSizePolicy::Expanding));
}
