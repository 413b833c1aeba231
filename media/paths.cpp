/*
 * Maps requested paths onto library folders in two stages. The first works on the text alone:
 * map_server_path and map_url_path strip their prefix and pass the rest through split_relative,
 * which drops harmless parts and refuses climbing ones. The second, resolve_on_disk, asks the file
 * system, because symbolic links cannot be seen in the text. A caller needs both stages, in that
 * order, before opening a file. Refusals come back in the error field, with the library left at -1
 * or the disk path left empty.
 */
#include "paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace media {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Malformed or cut-off escapes stay as typed: "%2e" becomes ".", while "%2" and "%zz" come
        // out unchanged. The i + 2 bound keeps both digit reads inside the string.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a relative path into its parts, refusing anything that could climb
// out: "..", a NUL byte, or a part that still decodes to a climb (a client
// that encoded its traversal twice).
bool split_relative(const std::string& rel, std::vector<std::string>* parts, std::string* error)
{
    if (rel.find('\0') != std::string::npos) {
        *error = "path holds a NUL byte";
        return false;
    }
    size_t at = 0;
    // With <= an empty path still makes one pass, over one empty part, and succeeds with no parts.
    // Callers therefore check for an empty list themselves.
    while (at <= rel.size()) {
        size_t end = rel.find('/', at);
        if (end == std::string::npos)
            end = rel.size();
        const std::string part = rel.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        // The decoded copy serves only the check; the part is stored as given, since a file name
        // may really contain '%'. Three rounds unwrap "%25252e" to "%252e", "%2e" and then ".".
        std::string decoded = part;
        for (int round = 0; round < 3; ++round)
            decoded = percent_decode(decoded);
        if (part == ".." || decoded == ".." || decoded.find('/') != std::string::npos ||
            decoded.find('\0') != std::string::npos) {
            *error = "path climbs out of the library (..)";
            return false;
        }
        parts->push_back(part);
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, size_t from)
{
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// A path under the folders by their names: "<name>/<rel>" or, for the
// unnamed folder, "<rel>".
LibraryPath map_relative(const std::vector<Library>& libs, const std::string& rel)
{
    LibraryPath r;
    std::vector<std::string> parts;
    if (!split_relative(rel, &parts, &r.error))
        return r;
    if (parts.empty()) {
        r.error = "path names no file";
        return r;
    }
    // A named folder matches only when something follows its name. With folders "films" and
    // unnamed, "films/a.mkv" gives "a.mkv" in the first, while "other/a.mkv" falls to the second
    // loop and keeps its whole path.
    for (size_t i = 0; i < libs.size(); ++i) {
        if (!libs[i].name.empty() && parts[0] == libs[i].name && parts.size() > 1) {
            r.library = int(i);
            r.rel = join(parts, 1);
            return r;
        }
    }
    for (size_t i = 0; i < libs.size(); ++i) {
        if (libs[i].name.empty()) {
            r.library = int(i);
            r.rel = join(parts, 0);
            return r;
        }
    }
    r.error = "no library folder is named " + parts[0];
    return r;
}

}  // namespace

LibraryPath map_server_path(const std::vector<Library>& libs, const std::string& path)
{
    static const std::string mnt = "/mnt/";
    if (path.rfind(mnt, 0) == 0)
        return map_relative(libs, path.substr(mnt.size()));
    // An absolute path is good only when it is written under a library folder.
    for (size_t i = 0; i < libs.size(); ++i) {
        const std::string& root = libs[i].root;
        // The character after the root must be '/', or root "/srv/films" would also claim
        // "/srv/films2/a.mkv".
        if (!root.empty() && root[0] == '/' && path.size() > root.size() + 1 &&
            path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
            LibraryPath r;
            std::vector<std::string> parts;
            if (!split_relative(path.substr(root.size() + 1), &parts, &r.error))
                return r;
            if (parts.empty()) {
                r.error = "path names no file";
                return r;
            }
            r.library = int(i);
            r.rel = join(parts, 0);
            return r;
        }
    }
    LibraryPath r;
    r.error = path.empty() ? "file_path is missing" : "path is outside the library folders";
    return r;
}

LibraryPath map_url_path(const std::vector<Library>& libs, const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        LibraryPath r;
        r.error = "path is not absolute";
        return r;
    }
    return map_relative(libs, path.substr(1));
}

// The index is used unchecked, so it must come from a successful mapping, not the -1 of a refusal.
std::string server_path_of(const std::vector<Library>& libs, int library, const std::string& rel)
{
    const std::string& name = libs[size_t(library)].name;
    return name.empty() ? "/mnt/" + rel : "/mnt/" + name + "/" + rel;
}

DiskFile resolve_on_disk(const std::string& root, const std::string& rel)
{
    DiskFile r;
    char buf[PATH_MAX];
    if (!realpath(root.c_str(), buf)) {
        r.error = "library folder is not there";
        r.missing = true;
        return r;
    }
    // Copied out because the next realpath call overwrites buf.
    const std::string real_root = buf;
    const std::string joined = real_root + "/" + rel;
    if (!realpath(joined.c_str(), buf)) {
        r.error = "no such file";
        r.missing = true;
        return r;
    }
    const std::string real = buf;
    // Same boundary test as for text paths, now on real paths. Root "/" is exempt because it
    // already ends in the slash: in "/films/a.mkv" the character at position 1 is 'f'.
    if (real.compare(0, real_root.size(), real_root) != 0 ||
        (real.size() > real_root.size() && real[real_root.size()] != '/' && real_root != "/")) {
        r.error = "path leads out of the library (symbolic link)";
        return r;
    }
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = "not a file";
        r.missing = true;
        return r;
    }
    r.path = real;
    return r;
}

}  // namespace media
