#pragma once

#include <QString>

// What a path from the command line, a drop or a playlist directory names on
// this machine. Server entries are locations with a scheme ("scheme://host/...");
// everything else names the local file system.
namespace medialocation {

// True for "scheme://..." of any scheme but file.
bool isRemote(const QString& location);

// The absolute, clean local path that path names: a file:// URI, "~" or
// "~/...", an absolute path, or a path relative to workingDir. Empty for a
// remote location or an empty path.
QString localPath(const QString& path, const QString& homeDir, const QString& workingDir);

// The location form of a local path, as playlist directories write it.
QString fileLocation(const QString& absolutePath);
// Whether a file is a subtitle by its suffix (srt, ass, ssa, sub, vtt, smi),
// which goes with a video instead of replacing it.
bool isSubtitleFile(const QString& path);

}  // namespace medialocation
