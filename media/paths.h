// Where a requested path lies in the library folders, and why it may not.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace media {

// A path that names a place inside one library, decided from the text alone.
struct LibraryPath {
    int library = -1;   // index into the libraries; -1 when refused
    std::string rel;    // normalised, no leading '/', never holds ".."
    std::string error;  // why it was refused
};

// "/mnt/<rel>" of the player, or an absolute path inside a library folder.
LibraryPath map_server_path(const std::vector<Library>& libs, const std::string& path);
// Path of the file port (already percent-decoded once by the HTTP layer): "/<rel>".
LibraryPath map_url_path(const std::vector<Library>& libs, const std::string& path);
// "/mnt/..." for a file inside a library, the inverse of map_server_path.
std::string server_path_of(const std::vector<Library>& libs, int library, const std::string& rel);

// The file on disk: the real path of root/rel when it is a regular file
// whose real path stays inside the real root (symlinks may not lead out).
struct DiskFile {
    std::string path;
    std::string error;
    bool missing = false;  // refused because it is not there, not because it is outside
};
DiskFile resolve_on_disk(const std::string& root, const std::string& rel);

}  // namespace media
