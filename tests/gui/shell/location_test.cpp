// What a path names on this machine, and the store of resume positions.
#include "medialocation.h"
#include "resumestore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char* label;
    const char* path;
    const char* local;  // expected; "" for a remote location
};

class LocalPathCases : public ::testing::TestWithParam<PathCase> { };

TEST_P(LocalPathCases, NamesTheLocalFileOrNothing)
{
    const PathCase& c = GetParam();
    // The home and working directories are passed in, so the results do not depend on who runs the
    // test or where.
    const QString got = medialocation::localPath(
        QString::fromUtf8(c.path), QStringLiteral("/home/me"), QStringLiteral("/work/dir"));
    EXPECT_EQ(got.toStdString(), std::string(c.local));
    // A path is remote when it is not empty and yet names no local file. The empty path is
    // therefore neither: it gives no local path and isRemote is false.
    EXPECT_EQ(medialocation::isRemote(QString::fromUtf8(c.path)),
              *c.local == '\0' && *c.path != '\0');
}

// A tilde stands for the home directory only when alone or before a slash, so "~other" is an
// ordinary name. Likewise a colon without "://" does not make a scheme, and "a:b.mkv" stays local.
INSTANTIATE_TEST_SUITE_P(
    Forms, LocalPathCases,
    ::testing::Values(PathCase {"absolute", "/films/a.mkv", "/films/a.mkv"},
                      PathCase {"relative", "sub/a.mkv", "/work/dir/sub/a.mkv"},
                      PathCase {"relative_up", "../a.mkv", "/work/a.mkv"},
                      PathCase {"tilde", "~/影片/第一 集.mkv", "/home/me/影片/第一 集.mkv"},
                      PathCase {"tilde_alone", "~", "/home/me"},
                      PathCase {"tilde_user_is_a_name", "~other/a.mkv", "/work/dir/~other/a.mkv"},
                      PathCase {"file_uri_encoded", "file:///films/%E5%BD%B1%20%E7%89%87.mkv",
                                "/films/影 片.mkv"},
                      PathCase {"file_uri_raw", "file:///films/影 片.mkv", "/films/影 片.mkv"},
                      PathCase {"file_uri_localhost", "file://localhost/films/a.mkv",
                                "/films/a.mkv"},
                      PathCase {"server_entry", "http://127.0.0.1:8080/share/a.mkv", ""},
                      PathCase {"other_scheme", "dzt://host/share/a.mkv", ""},
                      PathCase {"colon_in_a_name", "a:b.mkv", "/work/dir/a:b.mkv"},
                      PathCase {"empty", "", ""}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.label); });

// One minute in milliseconds, the unit of all times here.
constexpr qint64 kMin = 60 * 1000;

// An expected 0 means that nothing was kept, as positionFor gives 0 for a file it does not know.
struct ResumeCase {
    const char* label;
    qint64 timeMs;
    qint64 lengthMs;
    qint64 expected;  // positionFor afterwards
};

class ResumeCases : public ::testing::TestWithParam<ResumeCase> { };

TEST_P(ResumeCases, RemembersOnlyWhatIsWorthResuming)
{
    const ResumeCase& c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("resume.json"));
    {
        // The inner block ends this store before another one reads the file, so the value has to
        // come from the disk.
        ResumeStore store(file);
        store.remember(QStringLiteral("file:///x.mkv"), c.timeMs, c.lengthMs);
    }
    // What counts is what the next start reads.
    EXPECT_EQ(ResumeStore(file).positionFor(QStringLiteral("file:///x.mkv")), c.expected);
}

// The cases sit on both sides of each limit. A length of 300000 ms is not kept, 301000 is. In a
// film of 90 minutes the last minute starts at 5340000: 5339999 is kept and 5340001 is not.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResumeCases,
    ::testing::Values(ResumeCase {"long_file", 2 * kMin, 90 * kMin, 2 * kMin},
                      ResumeCase {"five_minutes_is_not_longer", 2 * kMin, 5 * kMin, 0},
                      ResumeCase {"just_over_five_minutes", 2 * kMin, 5 * kMin + 1000, 2 * kMin},
                      ResumeCase {"in_the_last_minute", 89 * kMin + 1, 90 * kMin, 0},
                      ResumeCase {"just_before_the_last_minute", 89 * kMin - 1, 90 * kMin,
                                  89 * kMin - 1},
                      ResumeCase {"not_started", 0, 90 * kMin, 0}),
    [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.label); });

TEST(ResumeStore, KeepsTheLast200AndForgetsAFileWatchedToItsEnd)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("resume.json"));
    auto name = [](int i) { return QStringLiteral("file:///f%1.mkv").arg(i); };
    {
        ResumeStore store(file);
        // Runs up to and including kCapacity, one file more than fits, so name(0) is pushed out.
        for (int i = 0; i <= ResumeStore::kCapacity; ++i)
            store.remember(name(i), 1000 + i, 60 * kMin);
        // Seen again: the most recent, so not the next to go.
        store.remember(name(1), 5000, 60 * kMin);
        // The store is full again, so one more must go. As name(1) was just refreshed, the oldest
        // is now name(2).
        store.remember(name(ResumeStore::kCapacity + 1), 7000, 60 * kMin);
    }
    ResumeStore reread(file);
    EXPECT_EQ(reread.size(), ResumeStore::kCapacity);
    EXPECT_EQ(reread.positionFor(name(0)), 0);
    EXPECT_EQ(reread.positionFor(name(2)), 0);
    EXPECT_EQ(reread.positionFor(name(1)), 5000);
    // Stored as 1000 + 3 by the loop, and untouched by the two removals.
    EXPECT_EQ(reread.positionFor(name(3)), 1003);
    EXPECT_EQ(reread.positionFor(name(ResumeStore::kCapacity + 1)), 7000);

    // Back at a time of 0 (a media that had not started yet) changes nothing.
    reread.remember(name(3), 0, 60 * kMin);
    EXPECT_EQ(ResumeStore(file).positionFor(name(3)), 1003);
    // 3570000 of 3600000 ms leaves 30 seconds, inside the last minute, so the file counts as
    // watched and its entry is removed.
    reread.remember(name(3), 59 * kMin + 30000, 60 * kMin);
    // reread is still alive, so the removal must have been written by remember itself and not by a
    // destructor.
    EXPECT_EQ(ResumeStore(file).positionFor(name(3)), 0);
}

TEST(ResumeStore, AnUnreadableFileIsAnEmptyStore)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("resume.json"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Starts like an object but does not parse as JSON.
    f.write("{not json");
    f.close();
    ResumeStore store(file);
    EXPECT_EQ(store.size(), 0);
    // A damaged file must not block later saves: the next position replaces it, and a new store
    // can read it back.
    store.remember(QStringLiteral("file:///a.mkv"), 60000, 60 * kMin);
    EXPECT_EQ(ResumeStore(file).positionFor(QStringLiteral("file:///a.mkv")), 60000);
}

}  // namespace
