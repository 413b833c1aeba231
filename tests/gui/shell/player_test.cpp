/*
 * Drives the real main window from startup through playback, navigation and full screen, and
 * checks it through its widgets, its signals, the files it leaves and the pixels on screen.
 * PlayerTest gives each test a fresh home directory and window, while the generated clips are
 * shared by a whole suite. A test first writes the playlist or settings it needs, as openStartup
 * reads them, then opens a path and acts through slots, synthetic events or X tools. What libVLC
 * and the window manager do arrives later, so such results are polled with waitUntil or awaited
 * with a signal spy. SimplePlayerProbe supplies the state that no widget shows. The home directory
 * is set through the process environment, so two tests cannot share one process at the same time.
 */
#include "simpleplayer.h"
#include "shell_support.h"

#include "fullscreenwidget.h"
#include "getconf.h"
#include "kivwidgetvideo.h"
#include "playcontroldlg.h"
#include "playlistdialog.h"
#include "playtitledlg.h"
#include "tooltipdlg.h"
#include "videowidget.h"
#include "vlcaudio.h"
#include "vlcmedia.h"
#include "vlcmediaplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QDesktopWidget>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidgetAction>

#include <climits>
#include <functional>
#include <memory>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the global
// namespace, where QString lives. Without it a failed comparison would print the string as a list
// of its characters and not as readable text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// Reaches the window's private state, as the tests need to see it.
struct SimplePlayerProbe {
    // Reaching private members takes a friend declaration that names this struct, so it must keep
    // its name and stay outside the anonymous namespace below.
    static QString serverFilePath(const SimplePlayer& p) { return p.serverFilePath; }
    static QString serviceBaseUrl(const SimplePlayer& p) { return p.serviceBaseUrl; }
    static QString fileBaseUrl(const SimplePlayer& p) { return p.fileBaseUrl; }
    static QString mediaLocation(const SimplePlayer& p) { return p.mediaLocation; }
    static int currentIndex(const SimplePlayer& p) { return p.currentIndex; }
    static VlcMedia* media(const SimplePlayer& p) { return p.media; }
    static VlcMediaPlayer* player(const SimplePlayer& p) { return p.player; }
    static QMenu* speedMenu(const SimplePlayer& p) { return p.speedMenu; }
    // The one accessor that changes the window. The supervision test uses it to replace the
    // playback time that the next clock tick compares with.
    static void setLastTime(SimplePlayer& p, int t) { p.lastTime = t; }
    static QString settingsDir(const SimplePlayer& p) { return p.settingsDir; }
    static TooltipDlg* tooltip(const SimplePlayer& p) { return p.tooltip; }
    static QTimer* clock(const SimplePlayer& p) { return p.clockTimer; }
    static bool busy(const SimplePlayer& p) { return p.workerBusy(); }
    static QStringList names(const SimplePlayer& p) { return p.playlistFile->names(); }
};
using Probe = SimplePlayerProbe;

namespace {

// The variable exists only so that the call runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment, so it is not deleted here.
const auto* const env = ::testing::AddGlobalTestEnvironment(
    new PlayerAppEnvironment("shell_player_test"));

// A private home with the generated clips, and a fresh main window.
class PlayerTest : public ::testing::Test {
protected:
    // Runs once for PlayerTest and once again for each parameterised suite derived from it, since
    // they inherit it. GoogleTest finishes one suite before it starts the next, so the shared
    // statics hold one suite's clips at a time.
    static void SetUpTestSuite()
    {
        // A plain pointer instead of a static object, so that the directory goes away at the end
        // of the suite and not during static destruction.
        media = new QTemporaryDir;
        ok = makeClip(media->filePath(QStringLiteral("a.mkv")));
        // The copies give the playlist three different names with equal content. Once one step has
        // failed, the short circuit skips the remaining copies and ok stays false, which SetUp
        // reports for each test.
        for (const char* copy : {"b.mkv", "c.mkv"})
            ok = ok && QFile::copy(media->filePath(QStringLiteral("a.mkv")),
                                   media->filePath(QLatin1String(copy)));
    }
    static void TearDownTestSuite() { delete media; }

    // A failed assertion here skips the test body but not TearDown, which therefore has to cope
    // with a window that was never made.
    void SetUp() override
    {
        ASSERT_TRUE(ok) << "could not generate the test clip";
        ASSERT_TRUE(home.isValid());
        // Must come before the window is built. QStandardPaths derives the data directory from
        // HOME, so settings and resume positions land in this test's own temporary directory.
        qputenv("HOME", QFile::encodeName(home.path()));
        // A set XDG_DATA_HOME would take precedence over HOME, and the tests would then share one
        // data directory and see each other's stored volume.
        qunsetenv("XDG_DATA_HOME");
        window = std::make_unique<SimplePlayer>(nullptr);
        window->resize(960, 540);
        window->move(40, 40);
    }

    void TearDown() override
    {
        if (window) {
            // Closed and destroyed while the home directory still exists, as the window writes its
            // resume data there when it goes away.
            window->close();
            window.reset();
        }
    }

    QString clipDir() const { return QStringLiteral("file://") + media->path(); }
    QString clip(const char* name) const
    {
        return clipDir() + QLatin1Char('/') + QLatin1String(name);
    }

    // Must run before openStartup, which is given the same directory. The file is flushed and
    // closed when f goes out of scope, so the content is on disk on return. A failed assertion
    // leaves only this helper, not the calling test.
    void writePlaylist(const QByteArray& content)
    {
        QFile f(home.filePath(QStringLiteral("playlist.conf")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // Each line is a name, a comma and the directory without a trailing slash. The order a, b, c
    // fixes the indexes 0, 1 and 2 that the navigation tests expect.
    void writeClipPlaylist()
    {
        const QByteArray dir = clipDir().toUtf8();
        writePlaylist("a.mkv," + dir + "\nb.mkv," + dir + "\nc.mkv," + dir + "\n");
    }

    // Takes a QVariant so that a case can store text where a number belongs. Call it before
    // openStartup. The QSettings destructor writes the file, so no explicit sync is needed.
    void writeVolume(const QVariant& v)
    {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(dir);
        QSettings ini(dir + QStringLiteral("/playercfg.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Player/Volume"), v);
    }

    KivWidgetVideo* video() const
    {
        return window->findChild<KivWidgetVideo*>(QStringLiteral("video"));
    }
    VlcMediaPlayer* player() const { return Probe::player(*window); }

    // Asks for the state and a minimum time together, since the state can turn to Playing before
    // the clock moves. Passing 0 is for tests that need only a running player and not a picture.
    bool reachPlaying(int minTimeMs = 300)
    {
        // libVLC starting up beside other tests on a small machine can take a while.
        return waitUntil(
            [&] { return player()->state() == Vlc::Playing && player()->time() >= minTimeMs; },
            30000);
    }

    // Slots are called by name through the meta-object system, which also reaches private ones. A
    // misspelt or renamed slot therefore fails when the test runs, not when it compiles. The
    // window lives in the calling thread, so the slot has finished when this returns.
    void invoke(const char* slot) { ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot)); }
    void invoke(const char* slot, int arg)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot, Q_ARG(int, arg)));
    }

    static QTemporaryDir* media;
    static bool ok;
    // Declared before the window, so that the window is destroyed first even if TearDown did not
    // get to it.
    QTemporaryDir home;
    std::unique_ptr<SimplePlayer> window;
};

QTemporaryDir* PlayerTest::media = nullptr;
bool PlayerTest::ok = false;

// ---- playlist entry to service addresses

struct SplitCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its table.
    const char* label;
    const char* dir;
    const char* serverFilePath;  // null: the entry plays nothing
    const char* serviceBaseUrl;
    const char* fileBaseUrl;
};

class SplitTest : public PlayerTest, public ::testing::WithParamInterface<SplitCase> { };

TEST_P(SplitTest, PlayIndexDerivesServerPathAndServiceAddresses)
{
    const SplitCase& c = GetParam();
    writePlaylist(QByteArray("a.mkv,") + c.dir + "\n");
    window->openStartup(home.path(), QString());
    // Null stands for a directory from which no host and path can be taken: one without a colon,
    // one that ends after the host, and one that ends right after the colon. The return also keeps
    // the null strings of these cases out of the comparisons below.
    if (!c.serverFilePath) {
        EXPECT_TRUE(Probe::serverFilePath(*window).isEmpty());
        EXPECT_TRUE(Probe::mediaLocation(*window).isEmpty());
        EXPECT_EQ(Probe::media(*window), nullptr);
        return;
    }
    EXPECT_EQ(Probe::serverFilePath(*window), QString::fromUtf8(c.serverFilePath));
    EXPECT_EQ(Probe::serviceBaseUrl(*window), QLatin1String(c.serviceBaseUrl));
    EXPECT_EQ(Probe::fileBaseUrl(*window), QLatin1String(c.fileBaseUrl));
    // The location handed to libVLC keeps the directory as the playlist has it, port and scheme
    // included, and only adds the file name.
    EXPECT_EQ(Probe::mediaLocation(*window), QString::fromUtf8(c.dir) + QStringLiteral("/a.mkv"));
    ASSERT_NE(Probe::media(*window), nullptr);
}

// An unknown scheme keeps libVLC off the network; the service requests go to
// loopback addresses where nothing listens.
INSTANTIATE_TEST_SUITE_P(
    Directories, SplitTest,
    ::testing::Values(
        SplitCase {"loopback", "dzt://127.0.0.1:8080/share", "/mnt/share/a.mkv",
                   "http://127.0.0.1:26622", "http://127.0.0.1:26621"},
        SplitCase {"other_host", "dzt://127.0.0.9:8080/share", "/mnt/share/a.mkv",
                   "http://127.0.0.9:6900", "http://127.0.0.9:80"},
        SplitCase {"host_without_port_deep_path", "dzt://127.3.4.5/share/电影 集",
                   "/mnt/share/电影 集/a.mkv", "http://127.3.4.5:6900", "http://127.3.4.5:80"},
        SplitCase {"loopback_name_is_not_loopback", "dzt://localhost:1/s", "/mnt/s/a.mkv",
                   "http://localhost:6900", "http://localhost:80"},
        SplitCase {"no_colon", "share/a/b", nullptr, nullptr, nullptr},
        SplitCase {"no_slash_after_host", "dzt://127.0.0.1:8080", nullptr, nullptr, nullptr},
        SplitCase {"ends_after_colon", "dzt:/", nullptr, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.label); });

// ---- openStartup: finding or adding the path

struct StartupCase {
    const char* label;
    bool withPlaylist;
    const char* path;      // "@" is replaced by the clip directory
    int index;             // expected currentIndex
    // Counts the rows after startup, so an appended path is included: three listed clips and one
    // new path make 4.
    int entries;           // expected playlist panel rows
    const char* location;  // expected mediaLocation, "@" as above; null: nothing plays
};

class StartupTest : public PlayerTest, public ::testing::WithParamInterface<StartupCase> { };

TEST_P(StartupTest, FindsOrAppendsThePathAndPlaysIt)
{
    const StartupCase& c = GetParam();
    if (c.withPlaylist)
        writeClipPlaylist();
    // The case table is built before SetUpTestSuite has made the clip directory, so its path is
    // filled in here. Each @ in the text is replaced, so a case cannot use that character for
    // anything else.
    auto expand = [&](const char* s) {
        return QString::fromUtf8(s).replace(QLatin1Char('@'), clipDir());
    };
    window->openStartup(home.path(), expand(c.path));

    EXPECT_EQ(Probe::currentIndex(*window), c.index);
    auto* list =
        window->findChild<PlaylistDialog*>(QStringLiteral("playlist"))->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), c.entries);
    if (c.location) {
        EXPECT_EQ(Probe::mediaLocation(*window), expand(c.location));
        EXPECT_NE(Probe::media(*window), nullptr);
        // The row being played is marked by its text colour, so this ties the panel to
        // currentIndex.
        EXPECT_EQ(list->item(c.index)->foreground().color(), QColor(71, 112, 255));
    } else {
        EXPECT_EQ(Probe::media(*window), nullptr);
    }
    // Checked for the cases that play nothing too: the cache directory must not depend on a file
    // having been opened.
    EXPECT_TRUE(QDir(Probe::settingsDir(*window) + QStringLiteral("/PlayerCfgCache")).exists());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartupTest,
    ::testing::Values(StartupCase {"no_path_plays_first", true, "", 0, 3, "@/a.mkv"},
                      StartupCase {"known_name_other_directory", true, "dzt://elsewhere/x/b.mkv", 1,
                                   3, "@/b.mkv"},
                      StartupCase {"new_path_is_appended", true, "dzt://127.0.0.1:1/new/d.mkv", 3,
                                   4, "dzt://127.0.0.1:1/new/d.mkv"},
                      StartupCase {"missing_playlist", false, "@/c.mkv", 0, 1, "@/c.mkv"},
                      // Names no file here: a message, and nothing is added or played.
                      StartupCase {"path_without_slash", false, "C:\\films\\x.mkv", 0, 0, nullptr},
                      StartupCase {"empty_path_no_playlist", false, "", 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<StartupCase>& i) { return std::string(i.param.label); });

// ---- volume in playercfg.ini

struct VolumeCase {
    const char* label;
    // An invalid QVariant skips writeVolume altogether, which is how the case without a settings
    // file is made.
    QVariant stored;  // invalid: no file
    // Expected value on the full-screen panel after startup. It is 50 whenever the stored value is
    // missing or refused.
    int shown;
};

class VolumeTest : public PlayerTest, public ::testing::WithParamInterface<VolumeCase> { };

// The stored values 1 and 130 are taken over, while 0, 201 and a word leave the default of 50. The
// accepted cases also prove that writeVolume and the window use the same directory and file name,
// as they could not pass otherwise.
TEST_P(VolumeTest, StoredVolumeAppliedOnlyInRangeAndWrittenBackOnChange)
{
    const VolumeCase& c = GetParam();
    if (c.stored.isValid())
        writeVolume(c.stored);
    window->openStartup(home.path(), QString());
    EXPECT_EQ(video()->fullscreenVolume(), c.shown);

    // 77 differs from each stored value and from the default, so finding it in the file below
    // means that this change was written.
    invoke("on_volume_changed", 77);
    EXPECT_EQ(video()->fullscreenVolume(), 77);
    QSettings ini(Probe::settingsDir(*window) + QStringLiteral("/playercfg.ini"),
                  QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("Player/Volume")).toInt(), 77);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, VolumeTest,
    ::testing::Values(VolumeCase {"in_range", 130, 130}, VolumeCase {"lowest", 1, 1},
                      VolumeCase {"zero_ignored", 0, 50}, VolumeCase {"above_200_ignored", 201, 50},
                      VolumeCase {"not_a_number", QStringLiteral("loud"), 50},
                      VolumeCase {"missing", QVariant(), 50}),
    [](const ::testing::TestParamInfo<VolumeCase>& i) { return std::string(i.param.label); });

// ---- real playback

TEST_F(PlayerTest, PlaysTheClipIntoTheVideoWindowAndSkips)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying()) << "state " << player()->state();
    const int t0 = player()->time();
    // Shows that the clock runs, and takes it beyond t0, so that a time below t0 afterwards can
    // only come from the skip.
    ASSERT_TRUE(waitUntil([&] { return player()->time() > t0 + 300; }));
    ASSERT_NE(video()->request(), 0u);

    // Back within the first 10 s lands on 0.
    invoke("on_slower_btn_clicked");
    // reachPlaying made t0 at least 300, so a jump to 0 is visible below it. Playback goes on from
    // 0, which means the time stays under t0 only for about that long and has to be polled, not
    // read once later.
    EXPECT_TRUE(waitUntil([&] { return player()->time() < t0; })) << player()->time();

    // Forward past the end lands on the length: the entry ends and the next one plays.
    QSignalSpy ended(player(), &VlcMediaPlayer::end);
    invoke("on_faster_btn_clicked");
    ASSERT_TRUE(ended.wait(30000));
    // No slot for the next entry was called here, so the index can only have moved because the
    // window reacted to the end of a.mkv.
    EXPECT_EQ(Probe::currentIndex(*window), 1);
    EXPECT_TRUE(Probe::mediaLocation(*window).endsWith(QStringLiteral("/b.mkv")));
    EXPECT_TRUE(reachPlaying(100));
}

TEST_F(PlayerTest, ClickOnPlayTogglesPauseOnce)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying());
    auto* play = video()->videoWindow()->controlBar()->findChild<QPushButton*>(
        QStringLiteral("play"));
    ASSERT_NE(play, nullptr);
    // The spy is set up before the click, as the signal may come as soon as libVLC has handled the
    // request.
    QSignalSpy paused(player(), &VlcMediaPlayer::paused);
    play->click();
    ASSERT_TRUE(paused.wait(20000));
    EXPECT_EQ(player()->state(), Vlc::Paused);
    QSignalSpy playing(player(), &VlcMediaPlayer::playing);
    play->click();
    ASSERT_TRUE(playing.wait(20000));
    // If one click were handled twice, the player would pause and resume at once, or pause again
    // on the second click. One paused signal over both clicks excludes that.
    EXPECT_EQ(paused.count(), 1);
}

struct SpeedCase {
    const char* label;
    float rate;
    const char* shown;
};

class SpeedTest : public PlayerTest, public ::testing::WithParamInterface<SpeedCase> { };

// Triggers the menu entry itself and then compares three places that must agree: the player's
// rate, the button on the control bar and the button on the full-screen panel.
TEST_P(SpeedTest, MenuEntrySetsRateAndLabel)
{
    const SpeedCase& c = GetParam();
    writeClipPlaylist();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying(0));
    // 3.0 is the rate of no case, so the 1x case too has to change something to pass.
    player()->setPlaybackRate(3.0f);

    QAction* chosen = nullptr;
    // Menu entries are found by the text of the label each one carries as its default widget. The
    // cast is unchecked, so an entry with another kind of widget in this menu would need a
    // different search here.
    for (QWidgetAction* a : Probe::speedMenu(*window)->findChildren<QWidgetAction*>())
        if (static_cast<QLabel*>(a->defaultWidget())->text() == QLatin1String(c.label))
            chosen = a;
    ASSERT_NE(chosen, nullptr);
    chosen->trigger();

    EXPECT_FLOAT_EQ(player()->playbackRate(), c.rate);
    auto* bar = video()->videoWindow()->controlBar()->findChild<QPushButton*>(
        QStringLiteral("pushButton_multiply"));
    auto* panel = video()->fullscreenWidget()->findChild<QPushButton*>(
        QStringLiteral("pushButton_multiply"));
    // Both buttons have the same object name and differ only in their parent, which is why they
    // are looked up separately. At normal speed they show a word instead of a number.
    EXPECT_EQ(bar->text(), QString::fromUtf8(c.shown));
    EXPECT_EQ(panel->text(), QString::fromUtf8(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeedTest,
                         ::testing::Values(SpeedCase {"2x", 2.0f, "2x"},
                                           SpeedCase {"1.5x", 1.5f, "1.5x"},
                                           SpeedCase {"1.25x", 1.25f, "1.25x"},
                                           SpeedCase {"1x", 1.0f, "倍速"},
                                           SpeedCase {"0.75x", 0.75f, "0.75x"}),
                         [](const ::testing::TestParamInfo<SpeedCase>& i) {
                             // Test names may not contain a dot, so 1.25x becomes 1_25x. The label
                             // itself has to keep the dot because it is matched against the menu
                             // text.
                             std::string s = i.param.label;
                             for (char& ch : s)
                                 if (ch == '.')
                                     ch = '_';
                             return s;
                         });

TEST_F(PlayerTest, VolumeAndMuteReachTheAudio)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying());
    VlcAudio* audio = player()->audio();

    invoke("on_volume_changed", 80);
    // The audio output takes a new volume over in its own time, so the value is polled and not
    // read right after the slot.
    EXPECT_TRUE(waitUntil([&] { return audio->volume() == 80; })) << audio->volume();

    invoke("on_pushButton_volume_clicked");
    EXPECT_TRUE(waitUntil([&] { return audio->getMute(); }));
    invoke("on_pushButton_volume_clicked");
    EXPECT_TRUE(waitUntil([&] { return !audio->getMute(); }));
    // Muting must leave the volume alone: after mute and unmute the 80 set before is still there.
    EXPECT_EQ(audio->volume(), 80);
}

// Calls the supervision slot by hand and chooses what it sees: a player that made no progress, one
// that did, and a stalled one in a minimised window.
TEST_F(PlayerTest, SupervisionShowsLoadingWhileStalledUnlessMinimized)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying());
    QWidget* overlay = video()->videoWindow()->loadingWidget();
    ASSERT_NE(overlay, nullptr);
    // The ticks below are the test's own: a tick of the window's 2 s clock
    // while the test waits would record the time the next tick compares with.
    ASSERT_TRUE(waitUntil([&] { return !Probe::busy(*window); }));
    // Stopped only after the worker is idle. From here on lastTime changes only through the test
    // or through a tick that the test invokes.
    Probe::clock(*window)->stop();

    // Time not beyond what the last tick saw counts as stalled.
    Probe::setLastTime(*window, INT_MAX);
    invoke("clockTimeout");
    EXPECT_TRUE(overlay->isVisible());

    // Read after the tick, so it is not below the time which that tick recorded. Once the player
    // has passed it, the following tick must see progress and hide the overlay.
    const int seen = player()->time();
    ASSERT_TRUE(waitUntil([&] { return player()->time() > seen; }));
    invoke("clockTimeout");
    EXPECT_FALSE(overlay->isVisible());

    window->showMinimized();
    // Set again because the tick before replaced it with the real playback time. The state is as
    // stalled as in the first check, so only the minimised window can keep the overlay hidden.
    Probe::setLastTime(*window, INT_MAX);
    invoke("clockTimeout");
    EXPECT_FALSE(overlay->isVisible());
}

// ---- navigation

struct NavCase {
    const char* label;
    // Looked up by name in the playlist at startup, which sets the index the move begins from.
    const char* startName;
    const char* slot;
    int expected;
    // Whether the move must create a new media object. It is false only where the last entry ends
    // and the window stays on it.
    bool replaysMedia;
};

class NavTest : public PlayerTest, public ::testing::WithParamInterface<NavCase> { };

// Next and previous wrap around: from c.mkv next leads to index 0, and from a.mkv previous leads
// to index 2. The end of an entry also advances, but not past the last one: playEnd on c.mkv stays
// at 2 and keeps the same media.
TEST_P(NavTest, MovesThroughThePlaylist)
{
    const NavCase& c = GetParam();
    writeClipPlaylist();
    window->openStartup(home.path(), clipDir() + QLatin1Char('/') + QLatin1String(c.startName));
    VlcMedia* before = Probe::media(*window);
    ASSERT_NE(before, nullptr);

    invoke(c.slot);
    EXPECT_EQ(Probe::currentIndex(*window), c.expected);
    // Only the addresses are compared. The old media may have been freed by the move, so before
    // must not be dereferenced after the slot has run.
    if (c.replaysMedia)
        EXPECT_NE(Probe::media(*window), before);
    else
        EXPECT_EQ(Probe::media(*window), before);
    // Same order as in writeClipPlaylist, so the expected index also gives the expected file name.
    const char* names[] = {"a.mkv", "b.mkv", "c.mkv"};
    EXPECT_EQ(Probe::mediaLocation(*window), clip(names[c.expected]));
    auto* list =
        window->findChild<PlaylistDialog*>(QStringLiteral("playlist"))->findChild<QListWidget*>();
    EXPECT_EQ(list->item(c.expected)->foreground().color(), QColor(71, 112, 255));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, NavTest,
    ::testing::Values(NavCase {"next", "a.mkv", "on_next_clicked", 1, true},
                      NavCase {"next_wraps", "c.mkv", "on_next_clicked", 0, true},
                      NavCase {"previous", "b.mkv", "on_previous_clicked", 0, true},
                      NavCase {"previous_wraps", "a.mkv", "on_previous_clicked", 2, true},
                      NavCase {"end_advances", "b.mkv", "playEnd", 2, true},
                      NavCase {"end_of_last_stops", "c.mkv", "playEnd", 2, false}),
    [](const ::testing::TestParamInfo<NavCase>& i) { return std::string(i.param.label); });

TEST_F(PlayerTest, PlaylistDoubleClickPlaysTheRow)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    auto* panel = window->findChild<PlaylistDialog*>(QStringLiteral("playlist"));
    auto* list = panel->findChild<QListWidget*>();
    invoke("on_playlist_btn_clicked");
    ASSERT_TRUE(panel->isVisible());
    QListWidgetItem* item = list->item(2);
    // The item's rectangle is in viewport coordinates, and a scroll area gets its mouse events on
    // the viewport, so the clicks go there and not to the list widget.
    const QPoint at = list->visualItemRect(item).center();
    // An item view reports a double click only for the row that was pressed before it. This click
    // makes sure that the pressed row is the third one.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(Probe::currentIndex(*window), 2);
    EXPECT_EQ(Probe::mediaLocation(*window), clip("c.mkv"));
    // The same button that opened the panel closes it, so this call depends on the panel still
    // being open after the double click.
    invoke("on_playlist_btn_clicked");
    EXPECT_FALSE(panel->isVisible());
}

// ---- window states

TEST_F(PlayerTest, FullscreenByButtonLeftByEscapeAndLeftDoubleClick)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    KivWidgetVideo* area = video();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // Fullscreen is the window holding the area then; the area itself
    // stays a child, never a window of its own.
    auto fullscreen = [&] {
        // Three conditions together: the area has left the main window, its new top-level window
        // is full screen, and the main window is hidden. Testing the state alone could pass
        // halfway through the change.
        return area->window() != window.get() && area->window()->isFullScreen() &&
               !window->isVisible();
    };
    auto windowed = [&] { return area->window() == window.get() && window->isVisible(); };

    invoke("on_fullscreen_clicked");
    // The state can be set before the window manager has given the window its size, so the
    // geometry is part of the condition.
    ASSERT_TRUE(waitUntil([&] { return fullscreen() && area->window()->geometry() == screen; }))
        << area->window()->isFullScreen() << " " << area->window()->geometry().x() << ","
        << area->window()->geometry().y() << " " << area->window()->geometry().width() << "x"
        << area->window()->geometry().height();
    EXPECT_FALSE(area->isWindow());
    EXPECT_EQ(area->size(), screen.size());
    // The full-screen window is another top-level window with a title of its own, so the main
    // window's title has to be carried over to it.
    EXPECT_EQ(area->window()->windowTitle(), window->windowTitle());
    EXPECT_TRUE(area->fullscreenWidget()->isVisible());
    // A drag in fullscreen neither moves nor resizes anything.
    EXPECT_EQ(area->hitTest(QPoint(1, 1)), 0);

    QTest::keyClick(area, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil(windowed));
    EXPECT_FALSE(area->fullscreenWidget()->isVisible());

    // Escape while windowed changes nothing; a right double click neither.
    QTest::keyClick(area, Qt::Key_Escape);
    QTest::mouseDClick(area, Qt::RightButton);
    EXPECT_EQ(area->window(), window.get());
    EXPECT_TRUE(window->isVisible());

    QTest::mouseDClick(area, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(fullscreen));
    QTest::mouseDClick(area, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(windowed));

    // A maximize request while fullscreen only leaves fullscreen.
    invoke("on_fullscreen_clicked");
    ASSERT_TRUE(waitUntil(fullscreen));
    // Emitted directly in place of the title bar's request, which keeps the test independent of
    // where the bar and its button are.
    emit area->videoWindow()->maximizeRequested();
    ASSERT_TRUE(waitUntil(windowed));
    EXPECT_FALSE(window->isMaximized());
}

struct DragCase {
    // The cases show how a region reads as row and column. The tens digit moves the top edge for 1
    // and the bottom edge for 3, the units digit the left edge for 1 and the right edge for 3, and
    // 2 leaves that direction alone. So 13 moves the top and right edges, while 22 and 0 move
    // nothing.
    int region;
    QPoint offset;
    QRect expected;  // from (100, 100, 800, 450)
};

// Emits the area's resize and move signals directly, without a mouse, and compares the geometry of
// the main window with the expected rectangle.
TEST_F(PlayerTest, EdgeDragsResizeAndMoveOnlyWhenWindowed)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // QRect counts its bottom right corner as part of the rectangle, so this one ends at (899,
    // 549). Dragging region 11 by (10, 20) moves the top left corner to (110, 120) and leaves that
    // end point. Region 12 takes only the 20 from the same offset.
    const QRect start(100, 100, 800, 450);
    const DragCase cases[] = {
        {11, {10, 20}, QRect(QPoint(110, 120), QPoint(899, 549))},
        {12, {10, 20}, QRect(QPoint(100, 120), QPoint(899, 549))},
        {13, {10, 20}, QRect(QPoint(100, 120), QPoint(909, 549))},
        {21, {-10, 20}, QRect(QPoint(90, 100), QPoint(899, 549))},
        {23, {-10, 20}, QRect(QPoint(100, 100), QPoint(889, 549))},
        {31, {10, 20}, QRect(QPoint(110, 100), QPoint(899, 569))},
        {32, {10, 20}, QRect(QPoint(100, 100), QPoint(899, 569))},
        {33, {10, 20}, QRect(QPoint(100, 100), QPoint(909, 569))},
        {22, {10, 20}, start},
        {0, {10, 20}, start},
    };
    for (const DragCase& c : cases) {
        SCOPED_TRACE(c.region);
        window->setGeometry(start);
        // The window manager may apply the geometry late. Without this wait the drag could start
        // from the previous case's rectangle.
        ASSERT_TRUE(waitUntil([&] { return window->geometry() == start; }));
        emit video()->videoWidgetResize(c.region, c.offset);
        EXPECT_TRUE(waitUntil([&] { return window->geometry() == c.expected; }))
            << window->geometry().x() << "," << window->geometry().y() << " "
            << window->geometry().width() << "x" << window->geometry().height();
    }

    window->setGeometry(start);
    // The move signal carries the new position itself and not a distance: from (100, 100) the
    // window goes to (300, 200).
    emit video()->videoWidgetMove(QPoint(300, 200));
    EXPECT_TRUE(waitUntil([&] { return window->pos() == QPoint(300, 200); }));

    const QRect before = window->geometry();
    window->showMaximized();
    ASSERT_TRUE(waitUntil([&] { return window->isMaximized(); }));
    // A window manager sizes the window after Qt has taken the state.
    if (windowManagerRunning()) {
        ASSERT_TRUE(waitUntil([&] { return window->geometry() != before; }));
    }
    const QRect maximized = window->geometry();
    // Both signals would change a windowed geometry. Processing events afterwards gives an
    // unwanted change time to show before the comparison.
    emit video()->videoWidgetResize(33, QPoint(-50, -50));
    emit video()->videoWidgetMove(QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->geometry(), maximized);
    EXPECT_TRUE(window->isMaximized());
}

TEST_F(PlayerTest, TipShowsOverTheVideoWithoutFocusAndHidesItself)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    TooltipDlg* tip = Probe::tooltip(*window);
    // Kind 1 goes with a message of success and kind 0 with one of failure. Both run through the
    // same checks, so position and focus may not depend on the kind.
    const struct {
        const char* text;
        int kind;
    } cases[] = {{"码流切换成功", 1}, {"字幕切换失败", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        window->showTip(QString::fromUtf8(c.text), c.kind);
        ASSERT_TRUE(tip->isVisible());
        EXPECT_EQ(tip->findChild<QLabel*>(QStringLiteral("label_tip"))->text(),
                  QString::fromUtf8(c.text));
        KivWidgetVideo* area = video();
        // The tip sits 70 pixels left of the area's middle and 78 below it. For an area of 960 by
        // 540 that begins at (40, 40) on screen this gives (450, 388).
        const QPoint origin = area->mapToGlobal(area->pos());
        EXPECT_EQ(tip->pos(), QPoint(origin.x() + area->width() / 2 - 70,
                                     origin.y() + area->height() / 2 + 78));
        // Lets a pending activation arrive first. A tip that took the focus would draw the
        // keyboard away from the player.
        QCoreApplication::processEvents();
        EXPECT_NE(QApplication::activeWindow(), tip);
        EXPECT_FALSE(tip->hasFocus());
        // Nothing in the test hides the tip, so it has to end by its own timer. The default limit
        // of waitUntil must be longer than the tip's time on screen.
        EXPECT_TRUE(waitUntil([&] { return !tip->isVisible(); }));
    }
}

// ---- a picture for people

TEST_F(PlayerTest, ScreenshotOfThePlayingWindow)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(reachPlaying(1000));
    VideoWidget* surface = video()->videoWindow();
    surface->showTitleBar(true);
    surface->showControlBar(true);
    QCoreApplication::processEvents();

    const QRect frame = window->frameGeometry();
    // Declared outside the lambda so that the picture saved is the very one that passed the colour
    // check.
    QImage shot;
    // Rendering happens in libVLC's own thread; wait until the video shows colour.
    const QPoint centre = surface->mapToGlobal(surface->rect().center()) - frame.topLeft();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Grabs the screen instead of rendering the widget, because libVLC draws into the
            // native window behind Qt's back and QWidget::grab would miss the video.
            shot = QGuiApplication::primaryScreen()
                       ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                       .toImage();
            // A window partly off the screen can yield a smaller image. Its centre is then not
            // read, and the grab is tried again.
            if (!shot.rect().contains(centre))
                return false;
            // The three channels add up to at most 765. A pixel of (20, 20, 20) gives 60 and still
            // counts as black.
            const QColor c = shot.pixelColor(centre);
            return c.red() + c.green() + c.blue() > 60;
        },
        30000))
        << "window at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height() << ", grabbed " << shot.width() << "x" << shot.height();
    // DZ_SCREENSHOT_DIR has to be a string literal set by the build, since it is pasted together
    // with the file name at compile time.
    QDir().mkpath(QStringLiteral(DZ_SCREENSHOT_DIR));
    const QString file = QStringLiteral(DZ_SCREENSHOT_DIR "/player-playing.png");
    ASSERT_TRUE(shot.save(file));
    std::printf("screenshot: %s\n", qPrintable(file));
}

// ---- on this platform

// A picture of the screen around the window (and its floating windows).
void saveScreenshot(const QWidget* window, const char* name)
{
    // The margin takes in what floats just outside the window: a frame of 960 by 540 is grabbed as
    // 1000 by 620. For a hidden window the whole primary screen is taken.
    const QRect r = window->isVisible() ? window->frameGeometry().adjusted(-20, -20, 20, 60)
                                        : QGuiApplication::primaryScreen()->geometry();
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                            .toImage();
    QDir().mkpath(QStringLiteral(DZ_SCREENSHOT_DIR));
    const QString file = QStringLiteral(DZ_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name));
    // Only an expectation, so a picture that cannot be written fails the test without cutting its
    // remaining steps short.
    EXPECT_TRUE(shot.save(file)) << file.toStdString();
    std::printf("screenshot: %s\n", qPrintable(file));
}

QString tipText(const SimplePlayer& w)
{
    // Reads the label whether or not the tip is visible, so a message can still be checked after
    // the tip has gone.
    return Probe::tooltip(w)->findChild<QLabel*>(QStringLiteral("label_tip"))->text();
}

struct LocalCase {
    const char* label;
    const char* form;  // how the path is written, see pathIn()
};

class LocalPathTest : public PlayerTest, public ::testing::WithParamInterface<LocalCase> {
protected:
    // A clip whose directory and name hold spaces and non-ASCII letters.
    QString localClip()
    {
        const QString dir = home.filePath(QStringLiteral("我的 影片"));
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/第一 集.mkv");
        if (!QFile::exists(file)) {
            // An assertion that returns cannot be used in a function with a result, so a failed
            // copy is recorded and the path is returned all the same.
            EXPECT_TRUE(QFile::copy(media->filePath(QStringLiteral("a.mkv")), file));
        }
        return file;
    }

    // Writes the same file in five ways. A form not named here, such as uri_encoded, falls through
    // to the last line, where spaces and non-ASCII letters become percent codes. The tilde form
    // works because SetUp points HOME at the same directory.
    QString pathIn(const QString& form, const QString& file)
    {
        if (form == QLatin1String("absolute"))
            return file;
        if (form == QLatin1String("relative")) {
            // A relative path is resolved against the working directory, which belongs to the
            // whole process and stays changed after this call.
            EXPECT_TRUE(QDir::setCurrent(home.path()));
            return QDir(home.path()).relativeFilePath(file);
        }
        if (form == QLatin1String("tilde"))
            return QStringLiteral("~/") + QDir(home.path()).relativeFilePath(file);
        if (form == QLatin1String("uri_raw"))
            return QStringLiteral("file://") + file;
        return QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
    }
};

TEST_P(LocalPathTest, PlaysFromDiskWithoutAskingAService)
{
    const LocalCase& c = GetParam();
    const QString file = localClip();
    const QString path = pathIn(QLatin1String(c.form), file);
    window->show();
    window->openStartup(home.path(), path);

    EXPECT_EQ(Probe::mediaLocation(*window), QStringLiteral("file://") + file)
        << path.toStdString();
    EXPECT_TRUE(Probe::serverFilePath(*window).isEmpty());
    EXPECT_TRUE(Probe::serviceBaseUrl(*window).isEmpty());
    // Asked right after openStartup, when a request begun there would still be running. Later a
    // quick answer could hide it.
    EXPECT_FALSE(Probe::busy(*window)) << "a local file asked the service";
    ASSERT_TRUE(reachPlaying()) << "state " << player()->state();
    auto* title = video()->videoWindow()->titleBar()->findChild<QLabel*>(
        QStringLiteral("label_title"));
    EXPECT_EQ(title->text(), QStringLiteral("第一 集.mkv"));
    // One picture is enough for the five forms, and a second one would overwrite it under the same
    // name.
    if (QLatin1String(c.form) == QLatin1String("relative"))
        saveScreenshot(window.get(), "local-path-playing");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LocalPathTest,
    ::testing::Values(LocalCase {"absolute", "absolute"}, LocalCase {"relative", "relative"},
                      LocalCase {"tilde", "tilde"}, LocalCase {"uri_raw", "uri_raw"},
                      LocalCase {"uri_encoded", "uri_encoded"}),
    [](const ::testing::TestParamInfo<LocalCase>& i) { return std::string(i.param.label); });

TEST_F(PlayerTest, MissingPathSaysSoInTheWindowAndKeepsWhatPlays)
{
    // As at program start: asked before the window is on screen.
    const QString missing = QStringLiteral("/nonexistent/影片 一.mkv");
    const QString message = QStringLiteral("文件不存在：") + missing;
    window->openStartup(home.path(), missing);
    window->show();
    // The message was asked for while the window was hidden, so it has to be kept until the window
    // is on screen instead of being lost.
    ASSERT_TRUE(waitUntil([&] { return Probe::tooltip(*window)->isVisible(); }));
    EXPECT_EQ(tipText(*window), message);
    EXPECT_EQ(Probe::tooltip(*window)->iconPath(),
              QStringLiteral(":/toolbar/pixmaps/incorrect_24px.svg"));
    auto* title = video()->videoWindow()->titleBar()->findChild<QLabel*>(
        QStringLiteral("label_title"));
    EXPECT_EQ(title->text(), message);
    EXPECT_EQ(Probe::media(*window), nullptr);
    saveScreenshot(window.get(), "missing-file-message");

    // Forwarded later while a file plays: the file goes on playing.
    writeClipPlaylist();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying());
    // The pointer is kept to show that the failing request did not even restart the same file,
    // which the index alone would not reveal.
    VlcMedia* playing = Probe::media(*window);
    window->openStartup(home.path(), QStringLiteral("~/gone.mkv"));
    // The message names the expanded path and not the tilde as typed, so the user sees where the
    // file was looked for.
    EXPECT_EQ(tipText(*window),
              QStringLiteral("文件不存在：") + home.filePath(QStringLiteral("gone.mkv")));
    EXPECT_EQ(Probe::media(*window), playing);
    EXPECT_EQ(Probe::currentIndex(*window), 0);
}

TEST_F(PlayerTest, SecondMessageGetsItsFullThreeSeconds)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    TooltipDlg* tip = Probe::tooltip(*window);
    QElapsedTimer clock;
    clock.start();
    window->showTip(QStringLiteral("音轨切换成功"), 1);
    // Half of the first message's time passes, so that the second one arrives while the first is
    // still up and its timer is running.
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= 1500; }));
    ASSERT_TRUE(tip->isVisible());
    window->showTip(QStringLiteral("字幕切换失败"), 0);
    // Taken after showTip has returned, so the tip's timer may have started a moment earlier. The
    // limit of 2950 leaves 50 ms for that and for timer inaccuracy below three seconds.
    const qint64 second = clock.elapsed();
    ASSERT_TRUE(waitUntil([&] { return !tip->isVisible(); }));
    // The first message's time would have ended it 1.5 s after it appeared.
    EXPECT_GE(clock.elapsed() - second, 2950);
    EXPECT_EQ(tipText(*window), QStringLiteral("字幕切换失败"));
}

TEST_F(PlayerTest, HabitsKeysWheelAndDrop)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(reachPlaying());
    KivWidgetVideo* area = video();
    VlcAudio* audio = player()->audio();
    // Paused, so that the short clips do not end under the test (mute needs a media).
    QSignalSpy paused(player(), &VlcMediaPlayer::paused);
    QTest::keyClick(area, Qt::Key_Space);
    ASSERT_TRUE(paused.wait(20000));
    // Starting point of the table below. Its steps build on each other, so their order matters:
    // 50, 55, 45, 50, 45 and, after a jump to 128, 130.
    invoke("on_volume_changed", 50);

    const struct {
        const char* label;
        std::function<void()> act;
        int volume;
    } steps[] = {
        {"up", [&] { QTest::keyClick(area, Qt::Key_Up); }, 55},
        {"down twice",
         [&] {
             QTest::keyClick(area, Qt::Key_Down);
             QTest::keyClick(area, Qt::Key_Down);
         },
         45},
        // Sent to the video area itself: Qt passes only a window system's
        // wheel event on from the render window to its parent.
        {"wheel notch up",
         [&] {
             // An angle delta of 120 is one notch of an ordinary wheel and counts as one step of
             // 5, the same as an arrow key.
             QWheelEvent e(QPointF(100, 100), QPointF(area->mapToGlobal(QPoint(100, 100))),
                           QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
             QApplication::sendEvent(area, &e);
         },
         50},
        {"two half notches down",
         [&] {
             // Fine wheels send parts of a notch. The two deltas of -60 have to add up to a single
             // step from 50 to 45, neither being lost nor counting as two.
             for (int i = 0; i < 2; ++i) {
                 QWheelEvent e(QPointF(100, 100), QPointF(area->mapToGlobal(QPoint(100, 100))),
                               QPoint(), QPoint(0, -60), Qt::NoButton, Qt::NoModifier,
                               Qt::NoScrollPhase, false);
                 QApplication::sendEvent(area, &e);
             }
         },
         45},
        {"up stops at the slider's end",
         [&] {
             // From 128 a full step would give 133, but the slider ends at 130, and the volume
             // must stop there and not skip the step.
             invoke("on_volume_changed", 128);
             QTest::keyClick(area, Qt::Key_Up);
         },
         130},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        s.act();
        // The panel is compared at once, as it changes with the event, while the audio follows in
        // its own time and is polled.
        EXPECT_EQ(video()->fullscreenVolume(), s.volume);
        EXPECT_TRUE(waitUntil([&] { return audio->volume() == s.volume; })) << audio->volume();
    }
    QSettings ini(Probe::settingsDir(*window) + QStringLiteral("/playercfg.ini"),
                  QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("Player/Volume")).toInt(), 130);

    QTest::keyClick(area, Qt::Key_M);
    EXPECT_TRUE(waitUntil([&] { return audio->getMute(); }));
    QTest::keyClick(area, Qt::Key_M);
    EXPECT_TRUE(waitUntil([&] { return !audio->getMute(); }));

    QTest::keyClick(area, Qt::Key_F);
    ASSERT_TRUE(waitUntil([&] { return area->window()->isFullScreen() && !window->isVisible(); }));
    saveScreenshot(area, "key-f-fullscreen");
    QTest::keyClick(area, Qt::Key_F);
    ASSERT_TRUE(waitUntil([&] { return area->window() == window.get() && window->isVisible(); }));

    // Only local files are taken from a drop.
    QMimeData web;
    // A web address is turned away when the drag enters, so the user sees the refusal before
    // letting go.
    web.setUrls({QUrl(QStringLiteral("http://127.0.0.1:1/x.mkv"))});
    QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(media->filePath(QStringLiteral("c.mkv")))});
    // The enter event has to be sent before the drop, because Qt delivers a drop to the widget
    // that accepted the enter. The event starts out ignored, so an accepted one means that the
    // area took it.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    EXPECT_EQ(Probe::mediaLocation(*window), clip("c.mkv"));
    // The dropped clip is already in the playlist under its name, so its row 2 is used and no
    // fourth entry appears.
    EXPECT_EQ(Probe::currentIndex(*window), 2);
    EXPECT_TRUE(reachPlaying(100));
    saveScreenshot(window.get(), "dropped-file-playing");
}

// A clip past the resume threshold, made quickly: few frames, no sound.
bool makeLongClip(const QString& path, int seconds)
{
    // Needs ffmpeg with libx264 on the search path. If the program cannot be started,
    // waitForFinished returns false and the caller's assertion reports it.
    QProcess p;
    // With 2 frames a second and a key frame at least every 4 frames, a seek finds one within 2
    // seconds. A film of 330 seconds has just 660 frames, which keeps the encoding short.
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
             QStringLiteral("-i"),
             QStringLiteral("testsrc=size=160x120:rate=2:duration=%1").arg(seconds),
             QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
             QStringLiteral("ultrafast"), QStringLiteral("-g"), QStringLiteral("4"),
             QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path});
    // The exit code means something only after a normal exit, hence the order. After two minutes
    // the wait gives up, and the QProcess destructor ends the program.
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST_F(PlayerTest, ResumesLongFilesWhereTheUserStopped)
{
    const QString longClip = home.filePath(QStringLiteral("长片.mkv"));
    // 330 seconds leave room for a stop well inside the film at 120 seconds and for one 30 seconds
    // before its end.
    ASSERT_TRUE(makeLongClip(longClip, 330));
    const QString location = QStringLiteral("file://") + longClip;
    // The old window is reset first and not simply replaced by assignment. Otherwise the new one
    // would be built before the old one had stored its position.
    auto restart = [&] {
        window.reset();  // leaving the player is where the place is kept
        window = std::make_unique<SimplePlayer>(nullptr);
        window->resize(960, 540);
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    };
    // Returns nothing because the assertions inside need a void function. When one fails, only
    // this lambda ends and the test goes on.
    auto stopAt = [&](int ms) {
        window->openStartup(home.path(), longClip);
        ASSERT_TRUE(reachPlaying(0));
        player()->setTime(ms);
        ASSERT_TRUE(waitUntil([&] { return player()->time() >= ms; }, 30000)) << player()->time();
    };

    window->show();
    stopAt(120000);
    ASSERT_TRUE(restart());
    window->openStartup(home.path(), longClip);
    ASSERT_TRUE(waitUntil([&] { return Probe::tooltip(*window)->isVisible(); }));
    EXPECT_EQ(tipText(*window), QStringLiteral("从上次停止的位置 00:02:00 继续播放"));
    // The limits leave a second before the stored 120000 for an inexact seek and a minute after it
    // for a slow machine. A start from the beginning could not pass within the wait of 30 seconds.
    ASSERT_TRUE(waitUntil(
        [&] { return player()->state() == Vlc::Playing && player()->time() >= 119000; }, 30000))
        << player()->time();
    EXPECT_LT(player()->time(), 180000);
    saveScreenshot(window.get(), "resume-message");

    // Watched into its last minute: the next start is from the beginning.
    player()->setTime(300000);
    ASSERT_TRUE(waitUntil([&] { return player()->time() >= 300000; }, 30000)) << player()->time();
    ASSERT_TRUE(restart());
    window->openStartup(home.path(), longClip);
    ASSERT_TRUE(reachPlaying(0));
    EXPECT_LT(player()->time(), 60000);
    // The tip may be up for some other reason, so only the resume message is ruled out.
    EXPECT_FALSE(Probe::tooltip(*window)->isVisible() &&
                 tipText(*window).startsWith(QStringLiteral("从上次")));

    // Short files are not remembered; the lists are never written.
    const QByteArray playlistBefore = QByteArray("a.mkv,") + clipDir().toUtf8() + "\n";
    // Rewritten with a short clip alone. The long film is then opened by its path and not through
    // the list, so a window that saved its additions would change this file.
    writePlaylist(playlistBefore);
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(reachPlaying(1000));
    // Opening the long film leaves the short clip after a second of play, and the restart that
    // follows stores the film's position. The file must therefore name the film and not a.mkv.
    stopAt(200000);
    ASSERT_TRUE(restart());
    QFile store(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                QStringLiteral("/resume.json"));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    const QByteArray saved = store.readAll();
    EXPECT_TRUE(saved.contains(location.toUtf8())) << saved.toStdString();
    EXPECT_FALSE(saved.contains("a.mkv")) << saved.toStdString();
    QFile list(home.filePath(QStringLiteral("playlist.conf")));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), playlistBefore);
}

// ---- on a desktop: a window manager, keys, files and failures

// Size of an X window as the X server has it (not as Qt believes it is).
QSize xSize(WId window)
{
    const QString info = QString::fromUtf8(
        runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}));
    // The pattern is case-sensitive, so the line with the border width is not taken for the width.
    // If the tool gives no such lines, the captures are empty and the result is 0 by 0.
    const QRegularExpression w(QStringLiteral("Width: (\\d+)")),
        h(QStringLiteral("Height: (\\d+)"));
    return QSize(w.match(info).captured(1).toInt(), h.match(info).captured(1).toInt());
}

// Whether the screen shows colour (not black) at a point of the widget.
bool colourAt(const QWidget* w, const QPoint& p)
{
    // Grabs a patch of 16 by 16 around the point, so that its pixel (8, 8) is the point itself.
    // The sum of 60 is the same limit between black and colour as in the screenshot test.
    const QPoint g = w->mapToGlobal(p);
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, g.x() - 8, g.y() - 8, 16, 16).toImage();
    const QColor px = shot.pixelColor(8, 8);
    return px.red() + px.green() + px.blue() > 60;
}

// The clip is 4:3, so in a wider area libVLC puts black bars beside it:
// colour at the centre and black near the right edge mean the picture is
// there and scaled to this area, not still to the one it came from.
bool showsFittedPicture(const QWidget* w)
{
    // An area of 960 by 540 passes the first test, as 2880 is more than 2160. The picture is then
    // 720 wide with bars of 120, and the second probe at x = 900 falls into the right bar, which
    // begins at 840. An area no wider than 4:3 has no side bars and always fails.
    const int y = w->height() / 2;
    return w->width() * 3 > w->height() * 4 && colourAt(w, QPoint(w->width() / 2, y)) &&
           !colourAt(w, QPoint(w->width() - w->width() / 16, y));
}

TEST_F(PlayerTest, FullscreenOutAndBackThreeTimesFillsTheWindow)
{
    // Long enough to play through the whole test: libVLC does not draw a
    // paused picture again into a window that changed.
    const QString film = home.filePath(QStringLiteral("film.mkv"));
    ASSERT_TRUE(makeLongClip(film, 120));
    window->show();
    window->openStartup(home.path(), film);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(reachPlaying());
    KivWidgetVideo* area = video();
    // The desktop widget's window is the X root window, so this is the size the X server gives the
    // screen.
    const QSize screen = xSize(QApplication::desktop()->winId());

    // Each way out a user takes, one per round; the first ones leave as soon
    // as the area covers the screen and has the keyboard, while the window
    // manager may still be busy with it.
    const struct {
        const char* label;
        std::function<void()> leave;
        bool look;  // at the fullscreen picture before leaving
    } rounds[] = {
        // From the keyboard, through the X server.
        {"escape",
         [&] {
             // Goes through the X server to whichever window has the keyboard focus, unlike
             // QTest::keyClick, which hands the event straight to the widget.
             EXPECT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
         },
         false},
        {"f again",
         [&] {
             EXPECT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("f")}));
         },
         false},
        {"double click", [&] { QTest::mouseDClick(area, Qt::LeftButton); }, true},
    };
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.label);
        ++round;
        // Going in is the same in each round and sent straight to the area. The rounds differ only
        // in the way out.
        QTest::keyClick(area, Qt::Key_F);
        ASSERT_TRUE(waitUntil([&] {
            return area->window() != window.get() && area->window()->isFullScreen() &&
                   !window->isVisible();
        }));
        // Asks the X server because Qt may already report the new size while the native window, in
        // which libVLC draws, still has the old one.
        EXPECT_TRUE(waitUntil([&] { return xSize(area->winId()) == screen; }))
            << xSize(area->winId()).width() << "x" << xSize(area->winId()).height();
        EXPECT_TRUE(waitUntil([&] {
            // Until the full-screen window has the focus, the key sent by xdotool could go
            // elsewhere. The tool prints a decimal window id with a line end, which is trimmed for
            // the comparison.
            return runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")})
                       .trimmed() == QByteArray::number(quint64(area->window()->winId()));
        }));
        if (r.look) {
            EXPECT_TRUE(waitUntil([&] { return showsFittedPicture(area->videoWindow()); }));
            saveScreenshot(area, "fullscreen-round-trip-in");
        }

        r.leave();
        ASSERT_TRUE(
            waitUntil([&] { return area->window() == window.get() && window->isVisible(); }));
        // The area fills the window again, as the X server sees it, and the
        // picture shows in it at its size.
        EXPECT_TRUE(waitUntil([&] { return xSize(area->winId()) == xSize(window->winId()); }))
            << xSize(area->winId()).width() << "x" << xSize(area->winId()).height() << " in "
            << xSize(window->winId()).width() << "x" << xSize(window->winId()).height();
        // The size of the native window and the size in Qt's layout are separate things after the
        // area has been put back, so both are compared.
        EXPECT_EQ(area->size(), window->centralWidget()->size());
        EXPECT_TRUE(waitUntil([&] { return showsFittedPicture(area->videoWindow()); }));
        EXPECT_EQ(area->videoWindow()->titleBar()->width(), area->width());
        saveScreenshot(window.get(),
                       qPrintable(QStringLiteral("fullscreen-round-trip-out-%1").arg(round)));
    }
}

TEST_F(PlayerTest, KeysWorkWithThePointerOverTheVideoAndTheBarsTakeNoFocus)
{
    writeClipPlaylist();
    window->show();
    window->activateWindow();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(reachPlaying());
    KivWidgetVideo* area = video();
    VideoWidget* surface = area->videoWindow();

    // A user reaching for the video: the bars come up under the pointer's hover.
    const QPoint c = area->mapToGlobal(area->rect().center());
    // The first move goes beside the centre, so that the second one is a real movement even if the
    // pointer had been resting there.
    ASSERT_TRUE(xdotool(
        {QStringLiteral("mousemove"), QString::number(c.x() - 40), QString::number(c.y() - 40)}));
    ASSERT_TRUE(
        xdotool({QStringLiteral("mousemove"), QString::number(c.x()), QString::number(c.y())}));
    ASSERT_TRUE(waitUntil([&] { return surface->titleBar()->isVisible(); }));

    if (windowManagerRunning()) {
        // Only the main window is listed and it keeps the keyboard.
        const QString list = QString::fromUtf8(runTool(QStringLiteral("wmctrl"), {"-lp"}));
        const QString pid = QString::number(QCoreApplication::applicationPid());
        int ours = 0;
        for (const QString& line : list.split(QLatin1Char('\n')))
            ours += line.split(QLatin1Char(' '), Qt::SkipEmptyParts).value(2) == pid;
        EXPECT_EQ(ours, 1) << list.toStdString();
        EXPECT_TRUE(waitUntil([&] {
            return runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")})
                       .trimmed() == QByteArray::number(quint64(window->winId()));
        }));
    }

    QSignalSpy paused(player(), &VlcMediaPlayer::paused);
    QSignalSpy playing(player(), &VlcMediaPlayer::playing);
    // No window is named, so this also proves that the bars shown by the hover did not take the
    // keyboard from the main window.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    EXPECT_TRUE(paused.wait(20000));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    // QSignalSpy::wait sees only signals that arrive while it waits. The count covers a playing
    // signal that came before.
    EXPECT_TRUE(playing.count() > 0 || playing.wait(20000));

    // Minimised, the bars go at once, not after their hide delay.
    surface->showTitleBar(true);
    surface->showControlBar(true);
    window->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_FALSE(surface->titleBar()->isVisible());
    EXPECT_FALSE(surface->controlBar()->isVisible());
}

struct BadFileCase {
    const char* label;
    const char* name;
    QByteArray content;
};

class UnplayableTest : public PlayerTest, public ::testing::WithParamInterface<BadFileCase> { };

TEST_P(UnplayableTest, SaysSoInTheWindow)
{
    const BadFileCase& c = GetParam();
    const QString file = home.filePath(QLatin1String(c.name));
    {
        // The inner scope closes the file, so its content is complete on disk before the player
        // opens it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
    }
    window->show();
    // Connected before openStartup, because a message may be sent during that call.
    QSignalSpy shown(window.get(), &SimplePlayer::messageShown);
    window->openStartup(home.path(), file);
    const QString expected = QStringLiteral("无法播放：") + QLatin1String(c.name);
    EXPECT_TRUE(waitUntil([&] {
        // Other messages may come before the expected one, so the whole list is searched. The
        // first argument is the text, and the second is the kind, 0 for a failure.
        for (const QList<QVariant>& m : shown)
            if (m.at(0).toString() == expected && m.at(1).toInt() == 0)
                return true;
        return false;
    }));
    EXPECT_EQ(video()->videoWindow()->titleBar()->findChild<QLabel*>("label_title")->text(),
              expected);
}

QByteArray randomBytes()
{
    // The bytes differ from run to run, as the global generator seeds itself, and the size stays
    // at 20000. bounded(256) yields 0 to 255, which covers each byte value.
    QByteArray b(20000, '\0');
    for (char& ch : b)
        ch = char(QRandomGenerator::global()->bounded(256));
    return b;
}

INSTANTIATE_TEST_SUITE_P(Files, UnplayableTest,
                         ::testing::Values(BadFileCase {"text", "note.mp4", "just some words\n"},
                                           BadFileCase {"random", "noise.mkv", randomBytes()}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlayerTest, DroppedSubtitleIsAttachedToTheVideo)
{
    writeClipPlaylist();
    window->show();
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(reachPlaying());
    const QString srt = home.filePath(QStringLiteral("字幕 a.srt"));
    {
        QFile f(srt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One cue over the first 30 seconds is enough for a valid subtitle file.
        f.write("1\n00:00:00,000 --> 00:00:30,000\nextra\n\n");
    }
    QSignalSpy shown(window.get(), &SimplePlayer::messageShown);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(srt)});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(video(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(video(), &drop);

    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown.first().at(0).toString(), QStringLiteral("字幕切换成功"));
    // A subtitle must not be treated as something to play: the clip stays the current media and
    // only gains a track.
    EXPECT_EQ(Probe::mediaLocation(*window), clip("a.mkv"));
    const QStringList slaves = Probe::media(*window)->slaveUris();
    ASSERT_EQ(slaves.size(), 1);
    // The space and the Chinese letters may be percent-encoded in the URI, so it is turned back
    // into a local path before the comparison.
    EXPECT_EQ(QUrl(slaves.first()).toLocalFile(), srt);
}

TEST_F(PlayerTest, SeveralFilesBecomeThePlaylistAndCommonKeysMoveThrough)
{
    window->show();
    const QString a = media->filePath(QStringLiteral("a.mkv"));
    const QString b = media->filePath(QStringLiteral("b.mkv"));
    const QString c = media->filePath(QStringLiteral("c.mkv"));
    // Given out of alphabetical order on purpose of the check below: the playlist keeps the order
    // of the request, and its first file plays.
    window->openFiles(home.path(), {c, a, b});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(Probe::names(*window), (QStringList {"c.mkv", "a.mkv", "b.mkv"}));
    EXPECT_EQ(Probe::mediaLocation(*window), clip("c.mkv"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("c.mkv - Kiv播放器"));
    ASSERT_TRUE(reachPlaying(100));

    KivWidgetVideo* area = video();
    // The steps run on from one another. The index goes 0, 1, 2, wraps to 0, wraps back to 2 and
    // ends at 1, and the rate then moves through 1.25 and 1.5 and back to 1.25. Moving between
    // entries leaves the rate at 1.
    const struct {
        const char* label;
        int key;
        int index;
        float rate;
    } steps[] = {
        {"N", Qt::Key_N, 1, 1.0f},
        {"PageDown", Qt::Key_PageDown, 2, 1.0f},
        {"N wraps", Qt::Key_N, 0, 1.0f},
        {"P wraps", Qt::Key_P, 2, 1.0f},
        {"PageUp", Qt::Key_PageUp, 1, 1.0f},
        {"] faster", Qt::Key_BracketRight, 1, 1.25f},
        {"] faster again", Qt::Key_BracketRight, 1, 1.5f},
        {"[ slower", Qt::Key_BracketLeft, 1, 1.25f},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        QTest::keyClick(area, Qt::Key(s.key));
        EXPECT_EQ(Probe::currentIndex(*window), s.index);
        // The rate is a float that is passed through libVLC, so a small tolerance is allowed.
        EXPECT_TRUE(waitUntil([&] { return qAbs(player()->playbackRate() - s.rate) < 0.01f; }))
            << player()->playbackRate();
    }
    // Index 1 is a.mkv because the list was opened as c, a, b. The title has to follow the moves
    // made by key.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("a.mkv - Kiv播放器"));
}

TEST_F(PlayerTest, OpenDialogWhenNothingPlaysAndPlayAfterTheEnd)
{
    window->show();
    QSignalSpy shown(window.get(), &SimplePlayer::messageShown);
    window->openStartup(home.path(), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // No playlist was written and no path given, so the window has nothing to play and must tell
    // the user how to open a file.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first().at(0).toString(),
              QStringLiteral("没有可播放的文件，请按 Ctrl+O 或右键打开文件"));

    // The event is handled inside this call, so the dialog must be opened without blocking. One
    // run with exec would not let the test go on to the lines below.
    QTest::keyClick(video(), Qt::Key_O, Qt::ControlModifier);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Searched again on each poll, since the dialog may not exist yet when the key has been
        // handled.
        dialog = window->findChild<QFileDialog*>(QStringLiteral("openDialog"));
        return dialog && dialog->isVisible();
    }));
    dialog->setDirectory(media->path());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    saveScreenshot(window.get(), "open-dialog");
    // As the dialog reports a choice.
    emit dialog->filesSelected({media->filePath(QStringLiteral("b.mkv"))});
    dialog->close();
    EXPECT_EQ(Probe::mediaLocation(*window), clip("b.mkv"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("b.mkv - Kiv播放器"));
    ASSERT_TRUE(reachPlaying(100));
    QSettings ini(Probe::settingsDir(*window) + QStringLiteral("/playercfg.ini"),
                  QSettings::IniFormat);
    // The newest file comes first in the stored list. value(0) gives an empty string for an empty
    // list, which fails the comparison without reading out of range.
    EXPECT_EQ(ini.value(QStringLiteral("Recent/Files")).toStringList().value(0), clip("b.mkv"));

    // The only entry ends; space starts it again.
    player()->setTime(player()->length() - 300);
    // With a single entry there is nothing to advance to, so the player stays in the ended state.
    // Space then has to start the file afresh, as there is no pause to lift.
    ASSERT_TRUE(waitUntil([&] { return player()->state() == Vlc::Ended; }, 30000));
    QTest::keyClick(video(), Qt::Key_Space);
    EXPECT_TRUE(reachPlaying(100));
}

}  // namespace
