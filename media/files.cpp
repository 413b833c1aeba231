/*
 * Answers a request for a library file in two steps before any byte is sent: the URL path is
 * mapped to a library and a relative path, then that is resolved on disk. A failure in either step
 * ends the request with a status and a short text. Otherwise the body is read piece by piece while
 * httplib sends it, at whatever offsets the client's range asks for.
 */
#include "files.h"

#include "paths.h"
#include "service.h"

#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace media {

namespace {

constexpr size_t kChunk = 64 * 1024;

const char* content_type_of(const std::string& name)
{
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext == "srt")
        return "application/x-subrip; charset=utf-8";
    if (ext == "ass" || ext == "ssa")
        return "text/x-ssa; charset=utf-8";
    if (ext == "vtt")
        return "text/vtt; charset=utf-8";
    if (ext == "mkv")
        return "video/x-matroska";
    if (ext == "mp4" || ext == "m4v")
        return "video/mp4";
    if (ext == "ts")
        return "video/mp2t";
    return "application/octet-stream";
}

}  // namespace

void serve_library_file(const std::vector<Library>& libs, const std::string& url_path,
                        const httplib::Request& req, httplib::Response& res)
{
    const LibraryPath where = map_url_path(libs, url_path);
    if (where.library < 0) {
        log_line("refused " + req.remote_addr + " path " + url_path + ": " + where.error);
        res.status = 403;
        res.set_content("refused: " + where.error + "\n", "text/plain; charset=utf-8");
        return;
    }
    const DiskFile disk = resolve_on_disk(libs[size_t(where.library)].root, where.rel);
    // A file that is merely missing gives 404 and no log line; other failures are logged and give
    // 403.
    if (disk.path.empty()) {
        if (!disk.missing)
            log_line("refused " + req.remote_addr + " path " + url_path + ": " + disk.error);
        res.status = disk.missing ? 404 : 403;
        res.set_content((disk.missing ? "not found: " : "refused: ") + disk.error + "\n",
                        "text/plain; charset=utf-8");
        return;
    }
    struct stat st;
    // The body is sent after this function has returned. The callback's copy of the pointer keeps
    // the file open until httplib drops the callback.
    auto file = std::make_shared<std::ifstream>(disk.path, std::ios::binary);
    if (stat(disk.path.c_str(), &st) != 0 || !*file) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(size_t(st.st_size), content_type_of(disk.path),
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[kChunk];
                                 // A read that hits the end of the file leaves error flags set,
                                 // and seekg() would fail on the next call without this.
                                 file->clear();
                                 file->seekg(std::streamoff(offset));
                                 const size_t want = std::min(length, sizeof buf);
                                 file->read(buf, std::streamsize(want));
                                 const std::streamsize got = file->gcount();
                                 // Nothing read, for instance because the file shrank after
                                 // stat(), ends the response instead of being asked for again and
                                 // again.
                                 if (got <= 0)
                                     return false;
                                 return sink.write(buf, size_t(got));
                             });
}

}  // namespace media
