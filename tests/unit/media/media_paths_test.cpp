// Where requested paths lead in the library folders, and which are refused.
#include "paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace media;
namespace fs = std::filesystem;

namespace {

// The tables below name libraries by their position here, 0 for the unnamed one and 1 for
// "series", so reordering this list breaks them.
const std::vector<Library> kLibs = {{"", "/srv/films"}, {"series", "/data/series"}};

// The sign of library decides how the last field is read: from 0 up it is the whole relative path,
// at -1 it is a part of the error text.
struct MapCase {
    const char* path;
    int library;  // -1: refused
    const char* rel_or_error;
};

TEST(MediaPaths, ServerPaths)
{
    // Under /mnt the first folder selects a library if it is the name of one and is then dropped
    // from the relative path; otherwise the whole rest belongs to the unnamed library. A path
    // starting with a library's real folder is accepted as well, but the match must end at a
    // slash, which is why /srv/filmsX is outside.
    const MapCase cases[] = {
        {"/mnt/media/a.mkv", 0, "media/a.mkv"},
        {"/mnt/series/s1/e1.mkv", 1, "s1/e1.mkv"},
        {"/mnt/series", 0, "series"},  // a file of that name in the unnamed folder
        {"/mnt//media/./a b.mkv", 0, "media/a b.mkv"},
        {"/mnt/电影/夜 景.mkv", 0, "电影/夜 景.mkv"},
        {"/srv/films/media/a.mkv", 0, "media/a.mkv"},
        {"/data/series/s1/e1.mkv", 1, "s1/e1.mkv"},
        {"/mnt/../etc/passwd", -1, "climbs out"},
        {"/mnt/media/../../etc/passwd", -1, "climbs out"},
        {"/mnt/media/..", -1, "climbs out"},
        {"/mnt/%2e%2e/etc/passwd", -1, "climbs out"},
        {"/mnt/%2E%2e%2fetc%2fpasswd", -1, "climbs out"},
        {"/mnt/%252e%252e/etc/passwd", -1, "climbs out"},
        {"/mnt/media/a%2fb.mkv", -1, "climbs out"},
        {"/srv/films/../secret", -1, "climbs out"},
        {"/srv/filmsX/a.mkv", -1, "outside the library"},
        {"/etc/passwd", -1, "outside the library"},
        {"relative/a.mkv", -1, "outside the library"},
        {"", -1, "missing"},
        {"/mnt/", -1, "names no file"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.path);
        const LibraryPath r = map_server_path(kLibs, c.path);
        EXPECT_EQ(r.library, c.library);
        if (c.library >= 0)
            EXPECT_EQ(r.rel, c.rel_or_error);
        else
            EXPECT_NE(r.error.find(c.rel_or_error), std::string::npos) << r.error;
    }
    // The explicit length 12 keeps the zero byte and the five characters after it (6 + 1 + 5);
    // without it the string would end at "/mnt/a", an ordinary path.
    EXPECT_EQ(map_server_path(kLibs, std::string("/mnt/a\0/../b", 12)).library, -1);
}

TEST(MediaPaths, FilePortPathsAndBack)
{
    // These paths carry no /mnt in front, and here a missing leading slash has its own error.
    const MapCase cases[] = {
        {"/media/a.eng.srt", 0, "media/a.eng.srt"},
        {"/series/s1/e1.srt", 1, "s1/e1.srt"},
        {"/../etc/passwd", -1, "climbs out"},
        {"/media/%2e%2e/%2e%2e/etc/passwd", -1, "climbs out"},
        {"/", -1, "names no file"},
        {"media/a.srt", -1, "not absolute"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.path);
        const LibraryPath r = map_url_path(kLibs, c.path);
        EXPECT_EQ(r.library, c.library);
        if (c.library >= 0)
            EXPECT_EQ(r.rel, c.rel_or_error);
        else
            EXPECT_NE(r.error.find(c.rel_or_error), std::string::npos) << r.error;
    }
    EXPECT_EQ(server_path_of(kLibs, 0, "media/a.srt"), "/mnt/media/a.srt");
    EXPECT_EQ(server_path_of(kLibs, 1, "s1/e1.srt"), "/mnt/series/s1/e1.srt");
    // Mapping there and back must return the same library and relative path, so the prefix one
    // function adds is the one the other removes.
    const LibraryPath back = map_server_path(kLibs, server_path_of(kLibs, 1, "s1/e1.srt"));
    EXPECT_EQ(back.library, 1);
    EXPECT_EQ(back.rel, "s1/e1.srt");
}

// Symbolic links inside the library are followed; those leading out are refused.
TEST(MediaPaths, OnDisk)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/media-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = fs::path(tmpl) / "lib";
    const fs::path outside = fs::path(tmpl) / "secret.txt";
    fs::create_directories(root / "media");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // anything is resolved.
    std::ofstream(root / "media" / "a.mkv") << "film";
    std::ofstream(outside) << "secret";
    fs::create_symlink(root / "media" / "a.mkv", root / "inside.mkv");
    fs::create_symlink(outside, root / "media" / "out.mkv");
    // This link leads to the folder that holds the library, so "up/secret.txt" leaves through a
    // folder in the middle of the path, while "out.mkv" leaves through its last part.
    fs::create_directory_symlink(fs::path(tmpl), root / "up");
    // A refused path has both flags false; missing is set for a name that does not exist and also
    // for a folder.
    const struct {
        const char* rel;
        bool found;
        bool missing;
    } cases[] = {
        {"media/a.mkv", true, false},    {"inside.mkv", true, false},
        {"media/out.mkv", false, false}, {"up/secret.txt", false, false},
        {"media/none.mkv", false, true}, {"media", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const DiskFile d = resolve_on_disk(root.string(), c.rel);
        EXPECT_EQ(!d.path.empty(), c.found) << d.error;
        EXPECT_EQ(d.missing, c.missing) << d.error;
        if (c.found) {
            // Both found rows end at the same film, and the result must be the link's target, not
            // the link. The expected side is made canonical too, as the temporary folder may
            // itself lie behind a link.
            EXPECT_EQ(fs::path(d.path), fs::canonical(root / "media" / "a.mkv"));
        }
    }
    // remove_all deletes links without following them, so "up" does not lead it round in a circle.
    fs::remove_all(tmpl);
}

}  // namespace
