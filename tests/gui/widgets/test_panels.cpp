// Settings, media information, playlist and tooltip panels.
#include "playinfodlg.h"
#include "playlistdialog.h"
#include "playsettingdlg.h"
#include "tooltipdlg.h"
#include "widget_test_util.h"

#include <QButtonGroup>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Fills each panel through its setters, clicks child widgets found by object name, and reads back
// the labels, buttons and signals. The settings tests start from the lists made by lists(), which
// the panel turns into one column of radio buttons per category. The playlist tests click at item
// rectangles, so their panel is shown first. The local subtitle button is tested once with a
// function in place of the file dialog and once with the real modal dialog, operated by a timer.
// Object names, captions and pixel limits used here must match the panels.
class SettingsPanel : public ::testing::Test {
protected:
    // Hands over the lists before showing, so the first thing on screen is the requested category.
    // The ASSERT leaves only this helper when it fails, and the calling test goes on.
    void open(SettingLists s)
    {
        dialog.setSettingLists(s);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    static SettingLists lists(int category)
    {
        // The selections differ between neighbouring categories (2, 1, 0, 1), so using the wrong
        // one shows up. Names are given for audio and subtitles only, since the quality and
        // decoder names come from the panel itself.
        SettingLists s;
        s.category = category;
        s.keepQualities = true;
        s.qualitySel = 2;
        s.audioSel = 1;
        s.subtitleSel = 0;
        s.decoderSel = 1;
        s.audioNames = QStringList {"轨道1", "Director-[中文]"};
        s.subtitleNames = QStringList {"禁用", "中文", "英语"};
        return s;
    }

    QList<QRadioButton*> buttons() const
    {
        // Takes the direct children in the order they were added, which is the row order. The
        // pointers are good only until the column is rebuilt, so call this again after switching
        // category.
        return dialog.findChild<QWidget*>("scrollAreaWidgetContents")
            ->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly);
    }
    QStringList texts() const
    {
        QStringList t;
        for (QRadioButton* b : buttons())
            t << b->text();
        return t;
    }
    QString checkedText() const
    {
        for (QRadioButton* b : buttons())
            if (b->isChecked())
                return b->text();
        // An empty text means that no button is checked.
        return QString();
    }
    QString header() const { return dialog.findChild<QLabel*>("labelText")->text(); }
    bool addButtonShown() const
    {
        // isHidden() tells whether the button itself was hidden, so it also works while the dialog
        // is not on screen, where isVisible() would be false anyway.
        return !dialog.findChild<QPushButton*>("btnAddlocal")->isHidden();
    }
    void clickCategory(int row)
    {
        auto* list = dialog.findChild<QListWidget*>("listWidget");
        const QRect r = list->visualItemRect(list->item(row));
        // A list view gets its mouse events through the viewport, and visualItemRect() is given in
        // the viewport's coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }

    PlaySettingDlg dialog;
};

TEST_F(SettingsPanel, NoQualityChoiceWithoutKeepQualities)
{
    SettingLists s = lists(0);
    // The selection still says 2, so the empty column comes from this flag and not from a missing
    // selection.
    s.keepQualities = false;
    open(s);
    EXPECT_EQ(header(), "码流列表");
    EXPECT_TRUE(buttons().isEmpty());
    EXPECT_FALSE(addButtonShown());
}

TEST_F(SettingsPanel, OpensOnTheGivenCategoryWithItsSelection)
{
    const struct {
        int category;
        const char* header;
        QStringList names;
        const char* checked;
        bool addButton;
    } cases[] = {
        {0, "码流列表", {"原画", "超清", "高清", "标清"}, "高清", false},
        {1, "音轨列表", {"轨道1", "Director-[中文]"}, "Director-[中文]", false},
        {2, "字幕列表", {"禁用", "中文", "英语"}, "禁用", true},
        {3, "解码列表", {"硬解码", "软解码"}, "软解码", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        // A new dialog for each row shows that the category is taken from the lists alone, with
        // nothing left over from an earlier row. It is never shown, which the checks below allow
        // for.
        PlaySettingDlg fresh;
        fresh.setSettingLists(lists(c.category));
        EXPECT_EQ(fresh.findChild<QLabel*>("labelText")->text(), QString(c.header));
        QStringList shown;
        QString checked;
        for (QRadioButton* b :
             fresh.findChild<QWidget*>("scrollAreaWidgetContents")
                 ->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly)) {
            shown << b->text();
            if (b->isChecked())
                checked = b->text();
        }
        EXPECT_EQ(shown, c.names);
        EXPECT_EQ(checked, QString(c.checked));
        // The button for adding a file belongs to the subtitle category alone.
        EXPECT_EQ(!fresh.findChild<QPushButton*>("btnAddlocal")->isHidden(), c.addButton);
    }
}

TEST_F(SettingsPanel, ClickingCategoriesSwitchesTheColumn)
{
    open(lists(2));
    ASSERT_TRUE(addButtonShown());

    clickCategory(1);
    EXPECT_EQ(header(), "音轨列表");
    EXPECT_EQ(texts(), (QStringList {"轨道1", "Director-[中文]"}));
    EXPECT_FALSE(addButtonShown());

    clickCategory(3);
    EXPECT_EQ(header(), "解码列表");
    EXPECT_EQ(texts(), (QStringList {"硬解码", "软解码"}));
    // The check mark comes from decoderSel = 1 in the lists, although this category was not the
    // one opened first.
    EXPECT_EQ(checkedText(), "软解码");

    clickCategory(2);
    EXPECT_EQ(header(), "字幕列表");
    EXPECT_TRUE(addButtonShown());
    EXPECT_EQ(texts(), (QStringList {"禁用", "中文", "英语"}));

    // The category already shown is not rebuilt.
    const QList<QRadioButton*> before = buttons();
    clickCategory(2);
    // Compares the pointers and not the texts, since a rebuilt column would show the same texts
    // with new buttons.
    EXPECT_EQ(buttons(), before);
}

TEST_F(SettingsPanel, SelectionOutOfRangeChecksNothing)
{
    // The list has rows 0 to 2, so 3 is the first index past the end and -1 the first before the
    // start.
    for (int sel : {3, -1}) {
        SCOPED_TRACE(sel);
        PlaySettingDlg fresh;
        SettingLists s = lists(2);
        s.subtitleSel = sel;
        fresh.setSettingLists(s);
        // Searches the whole dialog, so the count of 3 also shows that no radio buttons exist
        // outside the current column.
        const auto all = fresh.findChildren<QRadioButton*>();
        ASSERT_EQ(all.size(), 3);
        for (QRadioButton* b : all)
            EXPECT_FALSE(b->isChecked()) << b->text().toStdString();
    }
}

TEST_F(SettingsPanel, RadioClicksReportRowAndId)
{
    open(lists(1));
    QSignalSpy changed(&dialog, &PlaySettingDlg::settingChanged);
    const QList<QRadioButton*> b = buttons();
    ASSERT_EQ(b.size(), 2);
    // audioSel is 1, so this first click really changes the selection.
    QTest::mouseClick(b[0], Qt::LeftButton);
    // Clicking the checked button reports again.
    QTest::mouseClick(b[0], Qt::LeftButton);
    clickCategory(3);
    // Fetched again because switching category has replaced the buttons held in b.
    QTest::mouseClick(buttons()[1], Qt::LeftButton);

    ASSERT_EQ(changed.count(), 3);
    // The arguments are the category row and the button's index in its column. A total of three
    // reports also shows that clicking a category reports nothing.
    EXPECT_EQ(changed.at(0), (QList<QVariant> {1, 0}));
    EXPECT_EQ(changed.at(1), (QList<QVariant> {1, 0}));
    EXPECT_EQ(changed.at(2), (QList<QVariant> {3, 1}));
}

// A name exactly `target` pixels wide in the given font, built from
// characters of different widths.
QString nameOfWidth(const QFont& font, int target)
{
    const QFontMetrics fm(font);
    const QString alphabet = QStringLiteral(
        "iljtfrIJ1abcdeghknopqsuvxyzABCDEFGHKLMNOPQRSTUVXYZmwMW");
    QString s;
    // Fills up with one letter until fewer than about 20 pixels are missing, which keeps the
    // search below short.
    while (fm.horizontalAdvance(s) < target - 20)
        s += QLatin1Char('a');
    // Finish with up to three characters; widths are small integers, so one combination fits.
    for (QChar a : alphabet)
        for (QChar b : alphabet)
            for (QChar c : alphabet) {
                // Measures the whole text each time and does not add up widths, since a font may
                // place neighbouring letters closer together.
                const QString t = s + a + b + c;
                if (fm.horizontalAdvance(t) == target)
                    return t;
            }
    // Empty when no combination fits, so a caller must check the result before using it.
    return QString();
}

TEST_F(SettingsPanel, SubtitleNamesWiderThan500PixelsAreElidedWithToolTip)
{
    // Names are measured in the font the panel's style gives its buttons.
    open(lists(2));
    const QFont font = buttons().first()->font();
    // 500 and 501 pixels are the two sides of the limit: the first name must stay whole, the
    // second must be shortened.
    const QString exact = nameOfWidth(font, 500);
    const QString wider = nameOfWidth(font, 501);
    ASSERT_FALSE(exact.isEmpty());
    ASSERT_FALSE(wider.isEmpty());
    SettingLists s = lists(2);
    s.subtitleNames = QStringList {"禁用", exact, wider};
    // The dialog is already open on this category. Setting new lists rebuilds the column all the
    // same, unlike a click on the category shown.
    dialog.setSettingLists(s);

    const QList<QRadioButton*> b = buttons();
    ASSERT_EQ(b.size(), 3);
    EXPECT_EQ(b[1]->text(), exact);
    EXPECT_TRUE(b[1]->toolTip().isEmpty());
    EXPECT_NE(b[2]->text(), wider);
    // 0x2026 is the single ellipsis character, not three dots. The full name stays available as
    // the tool tip.
    EXPECT_TRUE(b[2]->text().endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(b[2]->font()).horizontalAdvance(b[2]->text()), 500);
    EXPECT_EQ(b[2]->toolTip(), wider);
}

TEST_F(SettingsPanel, LocalSubtitleFileBecomesAFileUriWithTheShownCount)
{
    // A path that starts with a drive letter needs a third slash, while a Unix path brings its
    // own. Blanks and Chinese characters are passed on as they are, without percent encoding.
    const struct {
        QString chosen;
        QString uri;
    } cases[] = {
        {"C:/subs/a.srt", "file:///C:/subs/a.srt"},
        {"/home/user/my subs/中文.ass", "file:///home/user/my subs/中文.ass"},
    };
    open(lists(2));
    QSignalSpy added(&dialog, &PlaySettingDlg::finishAddlocalSubtitle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        added.clear();
        QString filter, caption;
        // The function refers to variables of this loop round, so it must be replaced before the
        // button is clicked again. Each round does that, and so does the code after the loop.
        dialog.setFileChooser([&](QWidget*, const QString& cap, const QString&, const QString& f) {
            caption = cap;
            filter = f;
            return c.chosen;
        });
        QTest::mouseClick(dialog.findChild<QPushButton*>("btnAddlocal"), Qt::LeftButton);
        EXPECT_EQ(caption, "选择本地字幕");
        EXPECT_EQ(filter, PlaySettingDlg::subtitleFilter());
        ASSERT_EQ(added.count(), 1);
        // The count covers the three entries shown, including the one that turns subtitles off. It
        // is 3 in the second round as well, so the panel does not add the chosen file to its
        // column by itself.
        EXPECT_EQ(added.at(0).at(0).toInt(), 3);
        EXPECT_EQ(added.at(0).at(1).toString(), c.uri);
    }

    // An empty path is what a cancelled file dialog returns, and it must not be reported as a
    // subtitle.
    dialog.setFileChooser(
        [](QWidget*, const QString&, const QString&, const QString&) { return QString(); });
    added.clear();
    QTest::mouseClick(dialog.findChild<QPushButton*>("btnAddlocal"), Qt::LeftButton);
    EXPECT_EQ(added.count(), 0);
}

TEST_F(SettingsPanel, RealFileDialogOffersTheSubtitlePatterns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.srt");
    {
        // The inner block closes the file, so its content is on disk before the dialog looks at
        // it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n");
    }
    open(lists(2));
    QSignalSpy added(&dialog, &PlaySettingDlg::finishAddlocalSubtitle);

    QStringList filters;
    QTimer poll;
    // The click further down does not return while the file dialog is open. The dialog's own event
    // loop keeps running timers, so this function can operate it from inside.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog may not be up yet at this tick, so the timer keeps running and tries again 50
        // ms later.
        if (!fd || !fd->isVisible())
            return;
        poll.stop();
        filters = fd->nameFilters();
        // Typed as a full path, as a user would: no wait for the directory model.
        auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
        // Polling has already stopped here, so without the edit field the 30-second timer below
        // ends the dialog and the checks fail.
        if (!edit)
            return;
        edit->setText(file);
        static_cast<QDialog*>(fd)->accept();  // QFileDialog::accept is protected
    });
    // Both timers must be started before the click, because nothing after it runs until the dialog
    // has closed.
    poll.start(50);
    // With the settings dialog as its context, the call is dropped if the test finishes and
    // destroys that dialog first.
    QTimer::singleShot(30000, &dialog, [] {
        // Never leave the test blocked in a modal loop.
        if (auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
            fd->reject();
    });
    QTest::mouseClick(dialog.findChild<QPushButton*>("btnAddlocal"), Qt::LeftButton);

    // Stays empty if the dialog never appeared, so this check comes before first() is used.
    ASSERT_EQ(filters.size(), 1);
    EXPECT_EQ(filters.first(), PlaySettingDlg::subtitleFilter());
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(0).toInt(), 3);
    EXPECT_EQ(added.at(0).at(1).toString(), "file://" + file);
}

TEST(PlayInfoDlg, LongNamesAreElidedOtherLinesKeptWhole)
{
    PlayInfoDlg dlg;
    MediaInfoStrings info;
    info.fileName = QString("very long movie name ").repeated(20) + ".mkv";
    info.fileSize = "1.50 GB";
    info.resolution = "1920x1080";
    info.frameRate = "23.976";
    // 200 characters, clearly longer than the line, to show that this label is not shortened as
    // the file name and the subtitle are.
    info.codec = QString("h264 ").repeated(40);
    info.container = "matroska";
    info.streamBitrate = "2.00 Mb/s";
    info.sourceBitrate = "8.00 Mb/s";
    info.subtitle = QString("中文 ").repeated(100);
    dlg.setMediaInfo(info);

    const auto text = [&dlg](const char* name) { return dlg.findChild<QLabel*>(name)->text(); };
    const QFontMetrics fm(dlg.findChild<QLabel*>("label_filename")->font());
    for (const char* name : {"label_filename", "label_subtitle"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(text(name).endsWith(QChar(0x2026)));
        // The limit covers the whole label text with its caption, not just the name. The metrics
        // come from the file name label and are used for both.
        EXPECT_LE(fm.horizontalAdvance(text(name)), 558);
    }
    EXPECT_TRUE(text("label_filename").startsWith("文件名: very long"));
    EXPECT_EQ(text("label_codec"), "编码: " + info.codec);
    EXPECT_EQ(text("label_filesize"), "大小: 1.50 GB");
    EXPECT_EQ(text("label_bitrate_o"), "原始码率: 8.00 Mb/s");
    EXPECT_EQ(text("label_bitrate"), "码流: 2.00 Mb/s");

    PlayInfoDlg shortName;
    info.fileName = "a.mkv";
    shortName.setMediaInfo(info);
    EXPECT_EQ(shortName.findChild<QLabel*>("label_filename")->text(), "文件名: a.mkv");
}

class Playlist : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.resize(291, 465);
        // The items are set before the panel is shown, so the rows have their places when a test
        // asks for their rectangles.
        panel.setItems({"a.mkv", "b.mkv", "c.mkv"});
        ASSERT_TRUE(showAndWait(&panel));
        list = panel.findChild<QListWidget*>("listWidget");
        ASSERT_NE(list, nullptr);
    }

    void doubleClick(int row)
    {
        // The view only reports a double click on the row that was pressed first.
        const QPoint p = list->visualItemRect(list->item(row)).center();
        // Each call therefore delivers a single click too. The exact counts in the tests show that
        // a single click alone is not reported.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, p);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, p);
    }
    bool isCurrent(int row) const
    {
        return list->item(row)->foreground().color() == QColor(71, 112, 255);
    }
    bool isNormal(int row) const
    {
        // Both colours must be back to normal, since marking a row changes its text and its
        // background.
        return list->item(row)->foreground().color() == Qt::white &&
               list->item(row)->background().color() == Qt::black;
    }

    PlaylistDialog panel;
    QListWidget* list = nullptr;
};

TEST_F(Playlist, DoubleClickMarksTheRowAndReportsIt)
{
    EXPECT_EQ(list->item(1)->toolTip(), "b.mkv");
    panel.highlightItem(2);
    ASSERT_TRUE(isCurrent(2));

    // The report comes after the rows above are recoloured, before the rows below.
    bool aboveDone = false, belowPending = false;
    // The function runs in the middle of the panel's update and sees the list half recoloured: row
    // 0 is done, while row 2 still carries the old mark. A receiver of this signal must not expect
    // the colours to be final.
    QObject::connect(&panel, &PlaylistDialog::itemClicked, [&](int) {
        aboveDone = isNormal(0);
        belowPending = isCurrent(2);
    });
    QSignalSpy clicked(&panel, &PlaylistDialog::itemClicked);
    doubleClick(1);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 1);
    EXPECT_TRUE(aboveDone);
    EXPECT_TRUE(belowPending);
    EXPECT_TRUE(isCurrent(1));
    EXPECT_EQ(list->item(1)->background().color(), QColor(160, 160, 164));
    EXPECT_TRUE(isNormal(0));
    EXPECT_TRUE(isNormal(2));

    // The row is already the current one, and a double click reports it again.
    doubleClick(1);
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_EQ(clicked.at(1).at(0).toInt(), 1);
}

TEST_F(Playlist, EmptyListEmitsNothing)
{
    QSignalSpy clicked(&panel, &PlaylistDialog::itemClicked);
    panel.setItems({});
    EXPECT_EQ(list->count(), 0);
    // With no items there is no rectangle to ask for, so a fixed point near the top is used, where
    // the first row would be.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    // An index without a row is accepted and changes nothing.
    panel.highlightItem(0);
    EXPECT_EQ(clicked.count(), 0);
}

TEST(TooltipDlg, ShowsIconAndTextWithoutTakingFocus)
{
    QLineEdit editor;
    editor.show();
    editor.activateWindow();
    // The editor must really be the active window first, or the checks at the end could not tell
    // whether the tip took the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor, 20000));
    editor.setFocus();

    TooltipDlg tip;
    const struct {
        QString text;
        bool success;
        const char* icon;
    } cases[] = {
        {"码流切换成功", true, ":/toolbar/pixmaps/correct_24px.svg"},
        {"字幕切换失败", false, ":/toolbar/pixmaps/incorrect_24px.svg"},
        {"", false, ":/toolbar/pixmaps/incorrect_24px.svg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The same tip is reused, so the second row also shows that a failure replaces the icon of
        // an earlier success.
        tip.setTip(c.text, c.success);
        EXPECT_EQ(tip.findChild<QLabel*>("label_tip")->text(), c.text);
        EXPECT_EQ(tip.iconPath(), QString(c.icon));
    }
    tip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tip));
    // Handles events that are still waiting, so that a change of focus caused by showing the tip
    // would have arrived before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    EXPECT_EQ(QApplication::focusWidget(), &editor);
}

}  // namespace
