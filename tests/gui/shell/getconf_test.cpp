/*
 * Writes small playlist files into a temporary directory, has GetConf parse them and compares the
 * two lists it returns. Each table row gives the raw bytes and the expected lists, in which equal
 * positions belong to the same line. A separate test covers a path with no file behind it.
 */
#include "getconf.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ConfCase {
    const char* label;
    QByteArray content;
    QStringList names;
    QStringList values;
};

class GetConfTest : public ::testing::TestWithParam<ConfCase> { };

TEST_P(GetConfTest, ParsesNamesAndValuesByLine)
{
    const ConfCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("playlist.conf"));
    QFile f(path);
    // Opened without the Text flag, so the bytes, line endings included, reach the disk as the
    // case gives them.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.content);
    // Closing flushes the data; GetConf opens the path on its own and would otherwise miss it.
    f.close();

    GetConf conf(path);
    EXPECT_EQ(conf.names(), c.names);
    EXPECT_EQ(conf.values(), c.values);
    // The parser must not keep the file open once it is constructed.
    EXPECT_FALSE(conf.isOpen());
}

const QString kDir = QStringLiteral("smb://10.0.0.2:445/share");

// Lines of up to four bytes, newline included, are dropped: "a,b" goes, "a,,b" stays. A CRLF
// counts as one byte here. A line with a single field gets an empty value, so later names keep
// their own folders.
INSTANTIATE_TEST_SUITE_P(
    Lines, GetConfTest,
    ::testing::Values(
        ConfCase {"plain",
                  "a.mkv,smb://10.0.0.2:445/share\nb.mp4,smb://h/x\n",
                  {"a.mkv", "b.mp4"},
                  {kDir, "smb://h/x"}},
        ConfCase {"crlf",
                  "a.mkv,smb://10.0.0.2:445/share\r\nb.mp4,smb://h/x\r\n",
                  {"a.mkv", "b.mp4"},
                  {kDir, "smb://h/x"}},
        ConfCase {"double_comma", "a,,b\n", {"a"}, {"b"}},
        ConfCase {"four_bytes_skipped", "a,b\nxy\n\nc.mkv,d\n", {"c.mkv"}, {"d"}},
        ConfCase {"four_bytes_crlf_skipped", "a,b\r\nc.mkv,d\r\n", {"c.mkv"}, {"d"}},
        ConfCase {"extra_fields_ignored", "a.mkv,dir,more,stuff\n", {"a.mkv"}, {"dir"}},
        ConfCase {"no_final_newline",
                  "a.mkv,dir\nlast.mkv,dir2",
                  {"a.mkv", "last.mkv"},
                  {"dir", "dir2"}},
        ConfCase {"single_field_keeps_pairing",
                  "lonely.mkv\nb.mkv,dir\n",
                  {"lonely.mkv", "b.mkv"},
                  {"", "dir"}},
        ConfCase {"utf8", "影片 一.mkv,smb://nas/电影\n", {"影片 一.mkv"}, {"smb://nas/电影"}},
        ConfCase {"empty_file", "", {}, {}}),
    [](const ::testing::TestParamInfo<ConfCase>& i) { return std::string(i.param.label); });

TEST(GetConf, MissingFileGivesEmptyListsAndAppendsInMemoryOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing.conf"));
    GetConf conf(path);
    EXPECT_TRUE(conf.names().isEmpty());
    EXPECT_TRUE(conf.values().isEmpty());
    conf.appendName(QStringLiteral("x.mkv"));
    conf.appendValue(QStringLiteral("smb://h/d"));
    EXPECT_EQ(conf.names(), QStringList {QStringLiteral("x.mkv")});
    EXPECT_EQ(conf.values(), QStringList {QStringLiteral("smb://h/d")});
    // Appending changed the lists but must not have created the file.
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
