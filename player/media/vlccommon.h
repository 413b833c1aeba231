#pragma once

#include <QString>
#include <QStringList>

// Playback states, in the order libVLC numbers them.
namespace Vlc {
enum State { Idle, Opening, Buffering, Playing, Paused, Stopped, Ended, Error };
}

namespace VlcCommon {
// Points libVLC at a private plugin directory; ignored when the directory
// does not exist so that the system's plugins stay in use.
bool setPluginPath(const QString& path);

// Extra arguments for every instance, taken from DZ_VLC_EXTRA_ARGS
// (whitespace-separated). Tests use it for a dummy audio output.
QStringList extraArgs();
}  // namespace VlcCommon
